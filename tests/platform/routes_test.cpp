// Default routes: the /proc/net texts, the choice of the primary interface, and the kernel's own
// answer over netlink in a network namespace of the test.
#include "platform/routes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "support/netns.h"

using Platform::DefaultRoute;
using Platform::DefaultRoutes;

namespace Platform {
void PrintTo(const DefaultRoute& r, std::ostream* os) {
    *os << "{\"" << r.iface << "\", " << r.metric << (r.usable ? "}" : ", unusable}");
}
void PrintTo(const DefaultRoutes& r, std::ostream* os) {
    *os << "v4 " << testing::PrintToString(r.v4) << " v6 " << testing::PrintToString(r.v6);
}
}  // namespace Platform

TEST(Routes, ProcTextsListDefaultRoutesWithTheirDevice) {
    const std::string v4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "*\t00000000\t00000000\t0001\t0\t0\t1\t00000000\t0\t0\t0\n"
        "*\t00000000\t00000000\t0201\t0\t0\t5\t00000000\t0\t0\t0\n"
        "d0\t00000000\t0100010A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
        "d0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "d1\t00000000\t00000000\tzz\t0\t0\t20\t00000000\t0\t0\t0\n";
    EXPECT_EQ(Platform::defaultRoutes4FromProc(v4),
              (std::vector<DefaultRoute>{{"", 1, true}, {"", 5, false}, {"d0", 10, true}}));
    const std::string v6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000064 00000001 00000000 00200200       lo\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 0000012c 00000001 00000000 00000001       d1\n"
        "20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001       d1\n";
    EXPECT_EQ(Platform::defaultRoutes6FromProc(v6),
              (std::vector<DefaultRoute>{{"lo", 100, false}, {"d1", 300, true}}));
}

TEST(Routes, PrimaryInterfaceIsTheUsableDefaultRouteWithTheLowestMetric) {
    struct Case {
        const char* what;
        DefaultRoutes routes;
        std::optional<std::string> primary;
    };
    const std::vector<Case> cases = {
        {"lowest metric, the first among equals",
         {{{"b", 20, true}, {"a", 10, true}, {"c", 10, true}}, {}},
         "a"},
        {"a blackhole names no device, an unreachable route rejects",
         {{{"", 1, true}, {"x", 2, false}, {"eth0", 600, true}}, {}},
         "eth0"},
        {"IPv6 only without a usable IPv4 route, never lo",
         {{{"x", 0, false}}, {{"lo", 1, true}, {"wwan0", 1024, true}, {"eth1", 900, false}}},
         "wwan0"},
        {"IPv4 wins whatever the metrics", {{{"eth0", 900, true}}, {{"eth1", 1, true}}}, "eth0"},
        {"nothing usable", {{{"", 0, true}}, {{"lo", 0, true}}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::primaryInterface(c.routes), c.primary) << c.what;
}

namespace {

void run(const char* command) {
    ASSERT_EQ(std::system(command), 0) << command;
}

// The namespace's /proc/net (/proc/net itself follows the process, not this thread), without
// the rejecting entry each IPv6 table starts with, which netlink does not list.
DefaultRoutes fromProc() {
    auto routes = *Platform::procRoutes("/proc/thread-self/net")->defaultRoutes();
    std::erase(routes.v6, DefaultRoute{"lo", 0xffffffff, false});
    return routes;
}

}  // namespace

TEST(Routes, NetlinkListsWhatProcListsAndFindsThePrimary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    bool ran = inNewNetworkNamespace([] {
        run("ip link add d0 type veth peer name p0 && ip link add d1 type veth peer name p1 && "
            "for i in d0 p0 d1 p1; do ip link set $i up; done && "
            "ip addr add 10.1.0.2/24 dev d0 && ip addr add 10.2.0.2/24 dev d1");
        auto netlink = Platform::netlinkRoutes();
        ASSERT_TRUE(netlink->defaultRoutes());
        EXPECT_EQ(*netlink->defaultRoutes(), DefaultRoutes{});

        // Other tables than the main one do not count for IPv4; IPv6 lists every table.
        run("ip route add default dev d1 metric 50 && "
            "ip route add default via 10.1.0.1 dev d0 metric 10 && "
            "ip route add unreachable default metric 5 && ip route add blackhole default metric 1 "
            "&& "
            "ip route add default dev d1 table 100 && "
            "ip route add default metric 20 nexthop dev d1 nexthop dev d0 && "
            "ip -6 route add default dev d1 metric 300 && "
            "ip -6 route add unreachable default metric 100 && "
            "ip -6 route add default dev d0 table 100 metric 200");
        auto routes = netlink->defaultRoutes();
        ASSERT_TRUE(routes);
        EXPECT_EQ(*routes, fromProc());
        EXPECT_EQ(routes->v4.size(), 5u);
        EXPECT_EQ(Platform::primaryInterface(*routes), "d0");
        EXPECT_EQ(Platform::defaultRoutes(), *routes);

        run("ip route del default via 10.1.0.1 dev d0 metric 10 && "
            "ip route del default metric 20 && ip route del default dev d1 metric 50");
        routes = netlink->defaultRoutes();
        ASSERT_TRUE(routes);
        EXPECT_EQ(*routes, fromProc());
        EXPECT_EQ(Platform::primaryInterface(*routes), "d0");  // table 100's IPv6 route
        run("ip -6 route del default dev d0 table 100 metric 200");
        EXPECT_EQ(Platform::primaryInterface(*netlink->defaultRoutes()), "d1");

        // A route over a nexthop object names its device only in the compatible dump; without
        // it netlink has no complete answer and /proc/net is read instead.
        run("ip nexthop add id 7 dev d0 && ip route add default nhid 7 metric 30");
        routes = netlink->defaultRoutes();
        ASSERT_TRUE(routes);
        EXPECT_EQ(*routes, fromProc());
        EXPECT_EQ(Platform::primaryInterface(*routes), "d0");
        run("echo 0 > /proc/sys/net/ipv4/nexthop_compat_mode");
        EXPECT_FALSE(netlink->defaultRoutes());
    });
    if (!ran) GTEST_SKIP() << "no network namespace";
}
