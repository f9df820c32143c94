#include "core/net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/netns.h"
#include "support/test_server.h"

namespace {

// A socket listening on 127.0.0.1 with a port of the system's choice.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(bool listening = true) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        if (listening) listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd); }
};

uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING;

}  // namespace

TEST(NetMedian, NeedsTwoValues) {
    struct Case {
        std::vector<int> values;
        int median;
    };
    for (const auto& c : std::vector<Case>{{{}, -1},
                                           {{7}, -1},
                                           {{30, 10}, 20},
                                           {{5, 1, 3}, 3},
                                           {{1, 2}, 1},
                                           {{4, 9, 1, 6}, 5},
                                           {{2147483647, 2147483647}, 2147483647}}) {
        EXPECT_EQ(Net::median(c.values), c.median) << ::testing::PrintToString(c.values);
    }
}

TEST(NetAttempts, CountsOnlyWhenTwoOfThreeSucceed) {
    struct Case {
        std::vector<int> results;
        int calls;
        int value;
    };
    for (const auto& c : std::vector<Case>{{{-1, -1, 99}, 2, -1},
                                           {{-1, 40, 50}, 3, 45},
                                           {{40, -1, -1}, 3, -1},
                                           {{40, -1, 60}, 3, 50},
                                           {{10, 30, 20}, 3, 20},
                                           {{0, 0, -1}, 3, 0}}) {
        int calls = 0;
        int v = Net::attempts([&] { return c.results[size_t(calls++)]; });
        EXPECT_EQ(v, c.value) << ::testing::PrintToString(c.results);
        EXPECT_EQ(calls, c.calls) << ::testing::PrintToString(c.results);
    }
}

TEST(NetConnect, ClosedLocalPortFailsAtOnceAndOpenOneGivesAtLeastOne) {
    int closed = closedPort();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Net::connectMs(Net::loopbackAddr(), closed, 5000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    Listener l;
    EXPECT_GE(Net::connectMs(Net::loopbackAddr(), l.port, 1000), 1);
    EXPECT_TRUE(Net::portOpen(l.port));
    EXPECT_FALSE(Net::portOpen(closed));
    for (int64_t bad : {int64_t(-1), int64_t(65536), int64_t(1) << 40})
        EXPECT_EQ(Net::connectMs(Net::loopbackAddr(), bad, 100), -1) << bad;
}

TEST(NetPorts, FreePortKeepsTheFreePreferredOneElseFindsAnother) {
    Listener taken;         // something accepts connections there
    Listener bound(false);  // bound but not listening: connect fails, bind fails
    int free = closedPort();
    EXPECT_EQ(Net::freePort(free), free);
    for (int busy : {taken.port, bound.port}) {
        int p = Net::freePort(busy);
        EXPECT_NE(p, busy);
        EXPECT_GT(p, 0);
        EXPECT_EQ(Net::bindPort(p), p);
    }
    int any = Net::freePort(0);
    EXPECT_GT(any, 0);
    EXPECT_FALSE(Net::bindPort(taken.port));
    EXPECT_FALSE(Net::bindPort(-1));
    EXPECT_FALSE(Net::bindPort(70000));
    auto chosen = Net::bindPort(0);
    ASSERT_TRUE(chosen);
    EXPECT_GT(*chosen, 0);
}

TEST(NetResolve, LoopbackNamesAndFailures) {
    EXPECT_EQ(Net::resolve4("127.0.0.1"), ip("127.0.0.1"));
    EXPECT_EQ(Net::resolve4("localhost"), ip("127.0.0.1"));
    EXPECT_FALSE(Net::resolve4(""));
    EXPECT_FALSE(Net::resolve4("bad host name"));
    // A NUL ends the name for the resolver; such a text names no host at all.
    EXPECT_FALSE(Net::resolve4(std::string("127.0.0.1\0.evil.example", 23)));
    EXPECT_FALSE(Net::resolve4(std::string("localhost\0", 10)));
}

TEST(NetInterfaces, RanksAndChoosesThePhysicalUplink) {
    struct Case {
        std::string what;
        std::vector<Net::IfAddr> addrs;
        std::optional<std::string> chosen;
    };
    auto a = [](std::string n, unsigned flags, const char* addr) {
        return Net::IfAddr{std::move(n), flags, ip(addr)};
    };
    const std::vector<Case> cases = {
        {"wired before wireless before mobile",
         {a("wwan0", upRunning, "10.1.0.2"), a("wlan0", upRunning, "192.168.1.5"),
          a("eth1", upRunning, "192.168.2.5")},
         "eth1"},
        {"lower number first",
         {a("eth2", upRunning, "10.0.0.2"), a("eth0", upRunning, "10.0.1.2")},
         "eth0"},
        {"a predictable name ranks after numbered ones of its kind",
         {a("enp3s0", upRunning, "10.0.0.2"), a("en7", upRunning, "10.0.1.2")},
         "en7"},
        {"equal ranks keep the listing order",
         {a("enp3s0", upRunning, "10.0.0.2"), a("eno1x", upRunning, "10.0.1.2")},
         "enp3s0"},
        {"tunnels, bridges, containers and loopback are never physical",
         {a("lo", upRunning | IFF_LOOPBACK, "127.0.0.1"),
          a("tun0", upRunning | IFF_POINTOPOINT, "10.8.0.1"), a("wg0", upRunning, "10.9.0.1"),
          a("docker0", upRunning, "172.17.0.1"), a("br0", upRunning, "192.168.0.1"),
          a("veth12", upRunning, "10.2.0.1"), a("wlp2s0", upRunning, "192.168.1.9")},
         "wlp2s0"},
        {"point-to-point wired is a tunnel, a mobile modem may be point-to-point",
         {a("eth0", upRunning | IFF_POINTOPOINT, "10.0.0.2"),
          a("wwan1", upRunning | IFF_POINTOPOINT, "10.1.0.2")},
         "wwan1"},
        {"link-local and down interfaces are skipped",
         {a("eth0", upRunning, "169.254.1.2"), a("eth1", IFF_UP, "10.0.0.2"),
          a("wwp0s20", upRunning, "10.3.0.2")},
         "wwp0s20"},
        {"nothing suitable",
         {a("lo", upRunning | IFF_LOOPBACK, "127.0.0.1"), a("tun0", upRunning, "10.8.0.1")},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Net::choosePhysical(c.addrs), c.chosen) << c.what;

    EXPECT_LT(*Net::ifRank("en49"), *Net::ifRank("en"));
    EXPECT_EQ(*Net::ifRank("en"), *Net::ifRank("enp0s31f6"));
    EXPECT_LT(*Net::ifRank("eth999"), *Net::ifRank("wlan0"));
    EXPECT_LT(*Net::ifRank("wl"), *Net::ifRank("ww0"));
    EXPECT_FALSE(Net::ifRank("tap0"));
}

TEST(NetTcpPing, OnlyLoopbackInANamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    bool ran = inNewNetworkNamespace([] {
        EXPECT_EQ(Net::physicalIfName(), std::nullopt);
        Listener l;
        EXPECT_GE(Net::tcpPing("127.0.0.1", l.port, 1500), 1);
        EXPECT_GE(Net::tcpPing("localhost", l.port, 1500), 1);
        EXPECT_EQ(Net::tcpPing("127.0.0.1", closedPort(), 1500), -1);
        EXPECT_EQ(Net::tcpPing("127.0.0.1", 70000, 1500), -1);
        EXPECT_EQ(Net::tcpPing("no-such-host.invalid", 443, 1500), -1);
        // Not the text before the NUL: such an address names no host.
        EXPECT_EQ(Net::tcpPing(std::string("127.0.0.1\0.evil.example", 23), l.port, 1500), -1);
    });
    if (!ran) GTEST_SKIP() << "no network namespace";
}

TEST(NetTcpPing, LeavesThroughThePhysicalInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    bool ran = inNewNetworkNamespace([] {
        ASSERT_EQ(std::system("ip link add eth0 type veth peer name eth1 && "
                              "ip addr add 10.9.0.1/24 dev eth0 && ip link set eth0 up && "
                              "ip link set eth1 up"),
                  0);
        // The veth carrier comes up a moment after the link.
        for (int i = 0; i < 500 && Net::physicalIfName() != "eth0"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Net::physicalIfName(), "eth0");
        Listener l;
        // Bound to eth0, the loopback listener is out of reach; unbound it answers.
        EXPECT_EQ(Net::tcpPing("127.0.0.1", l.port, 500), -1);
        EXPECT_GE(Net::connectMs(Net::loopbackAddr(), l.port, 500), 1);
        EXPECT_EQ(Net::connectMs(Net::loopbackAddr(), l.port, 500, if_nametoindex("eth0")), -1);
        // Nobody holds 10.9.0.2 on the namespace's own link: the connect runs into its limit.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Net::connectMs(ip("10.9.0.2"), 80, 300), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    });
    if (!ran) GTEST_SKIP() << "no network namespace";
}
