// The build tree's core in TUN mode, end to end: the client's own TUN configuration, a tun
// device in a namespace of the test's own whose routes cover every address, and a VLESS server
// core with the origins behind it in a second namespace across a veth pair. What the origins
// see shows the way each flow took.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/net.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "storage/json.h"
#include "support/netns.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "support/v2ray_core.h"

namespace {

using namespace std::chrono_literals;

// Addresses: the client's veth end is the physical interface; the VLESS server sits behind the
// client's default route on an address the tunnel's routes cover; the origins have public
// addresses (private ones go direct in TUN mode); the server's direct outbound leaves from an
// address only the server side has.
const char* const clientIf = "kvc0";
const char* const serverIf = "kvs0";
const char* const tunIf = "kvtun0";
const char* const clientAddr = "192.0.2.2";
const char* const gatewayAddr = "192.0.2.1";
const char* const vlessAddr = "203.0.113.1";
const int vlessPort = 8443;
const char* const originAddr = "93.184.216.34";
const char* const privateOriginAddr = "198.51.100.10";  // the same origin on a private address
const int originPort = 8080;
const int echoPort = 7007;
const char* const resolverAddr = "1.1.1.1";  // the configuration's fallback resolver
const char* const serverSideAddr = "10.77.0.1";
const char* const answerAddr = "93.184.216.77";
const char* const userId = "6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11";  // the link fixture's

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    tool::Result r = tool::run(argv);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + ": " + r.err);
    }
}

std::string peerOf(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

sockaddr_in addressOf(const char* addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A UDP server that records who sent it what and answers through `reply` (empty: no answer).
class UdpOrigin {
  public:
    using Reply = std::function<std::string(const std::string&)>;
    UdpOrigin(const char* addr, int port, Reply reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addressOf(addr, port);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("udp bind: ") + std::strerror(errno));
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpOrigin() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string lastPeer() {
        std::lock_guard l(m_);
        return peer_;
    }
    std::string lastQuery() {
        std::lock_guard l(m_);
        return query_;
    }

  private:
    void serve() {
        char buf[2048];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::string query(buf, size_t(n));
            {
                std::lock_guard l(m_);
                peer_ = peerOf(from);
                query_ = query;
            }
            std::string answer = reply_(query);
            if (!answer.empty())
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
        }
    }
    Reply reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string peer_, query_;
    std::thread thread_;
};

// Answers the question of a DNS query with one A record of `answerAddr`.
std::string dnsAnswer(const std::string& query) {
    const auto* q = reinterpret_cast<const unsigned char*>(query.data());
    if (query.size() < HFIXEDSZ) return "";
    int name = dn_skipname(q + HFIXEDSZ, q + query.size());
    if (name < 0 || HFIXEDSZ + size_t(name) + QFIXEDSZ > query.size()) return "";
    std::string out = query.substr(0, HFIXEDSZ + size_t(name) + QFIXEDSZ);
    out[2] = char(out[2] | 0x80);                       // a response
    out[3] = char(0x80);                                // recursion available, no error
    out.replace(6, 6, std::string("\0\1\0\0\0\0", 6));  // one answer, nothing else
    in_addr a{};
    inet_pton(AF_INET, answerAddr, &a);
    // The name by reference to the question, type A, class IN, TTL 60, four bytes.
    out += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
    out.append(reinterpret_cast<const char*>(&a), 4);
    return out;
}

// The name asked for in a DNS message, "" when it does not parse.
std::string questionOf(const std::string& message) {
    ns_msg msg;
    ns_rr rr;
    if (ns_initparse(reinterpret_cast<const unsigned char*>(message.data()), int(message.size()),
                     &msg) != 0 ||
        ns_parserr(&msg, ns_s_qd, 0, &rr) != 0)
        return "";
    return ns_rr_name(rr);
}

// Sends one datagram to addr:port and waits up to `limit` for an answer ("" when none).
std::string exchange(const char* addr, int port, const std::string& payload,
                     std::chrono::milliseconds limit = 5s) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = addressOf(addr, port);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The A record of a DNS answer, "" when there is none.
std::string firstAddress(const std::string& message) {
    ns_msg msg;
    ns_rr rr;
    if (ns_initparse(reinterpret_cast<const unsigned char*>(message.data()), int(message.size()),
                     &msg) != 0 ||
        ns_parserr(&msg, ns_s_an, 0, &rr) != 0 || ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof text);
    return text;
}

std::string dnsQuery(const char* name) {
    unsigned char buf[512];
    int n = res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : "";
}

// The far side: the VLESS server core and the origins, in a namespace of their own.
struct FarSide {
    std::unique_ptr<V2rayCore> vless;
    std::unique_ptr<httplib::Server> http;
    std::thread httpThread;
    std::unique_ptr<UdpOrigin> resolver, echo;
    ~FarSide() {
        if (http) http->stop();
        if (httpThread.joinable()) httpThread.join();
    }
};

// The client namespace's state, made and ended inside the namespace's thread.
struct ClientSide {
    int tunFd = -1;
    ~ClientSide() {
        if (tunFd >= 0) close(tunFd);
    }
};

// Sockets of the client namespace connected to addr:port, as `ss` shows their local ends.
std::vector<std::string> localEndsTo(const std::string& addr, int port) {
    tool::Result r = tool::run(
        {"/usr/bin/ss", "-tnH", "state", "established", "dst", addr + ":" + std::to_string(port)});
    std::vector<std::string> ends;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string recvQ, sendQ, local;
        if (words >> recvQ >> sendQ >> local) ends.push_back(local);
    }
    return ends;
}

// GET / on the origin, directly or through an HTTP proxy on 127.0.0.1; the body is the
// address the origin saw the request come from ("" on failure).
std::string askOrigin(int proxyPort = 0, std::chrono::seconds limit = 10s,
                      const char* addr = originAddr) {
    httplib::Client c(addr, originPort);
    c.set_connection_timeout(limit);
    c.set_read_timeout(limit);
    if (proxyPort) c.set_proxy("127.0.0.1", proxyPort);
    auto res = c.Get("/");
    return res && res->status == 200 ? res->body : "";
}

class TunCore : public TempHomeTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and a tun device";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        if (!Xray::installed()) GTEST_SKIP() << "no core in the build tree";
    }

    // Brings up the far side, the veth pair and, in the calling (client) namespace, the tun
    // device with routes over every address and the default route by the veth.
    void wire(NamespaceThread& far, FarSide& side, ClientSide& client) {
        ip({"link", "add", clientIf, "type", "veth", "peer", "name", serverIf, "netns",
            std::to_string(far.tid())});
        ip({"addr", "add", std::string(clientAddr) + "/24", "dev", clientIf});
        ip({"link", "set", clientIf, "up"});
        ip({"route", "add", "default", "via", gatewayAddr, "dev", clientIf});
        far.run([&] {
            ip({"addr", "add", std::string(gatewayAddr) + "/24", "dev", serverIf});
            ip({"link", "set", serverIf, "up"});
            for (const char* a :
                 {vlessAddr, originAddr, privateOriginAddr, resolverAddr, serverSideAddr})
                ip({"addr", "add", std::string(a) + "/32", "dev", "lo"});
            Json server = V2rayCore::vlessServer(vlessPort, userId, serverSideAddr);
            server["inbounds"][0]["listen"] = "0.0.0.0";
            side.vless = std::make_unique<V2rayCore>(server, std::vector<int>{vlessPort});
            side.http = std::make_unique<httplib::Server>();
            side.http->Get("/", [](const httplib::Request& req, httplib::Response& res) {
                res.set_content(req.remote_addr, "text/plain");
            });
            if (!side.http->bind_to_port("0.0.0.0", originPort))
                throw std::runtime_error("origin bind");
            side.httpThread = std::thread([&] { side.http->listen_after_bind(); });
            side.resolver = std::make_unique<UdpOrigin>(resolverAddr, 53, dnsAnswer);
            side.echo = std::make_unique<UdpOrigin>(
                originAddr, echoPort, [](const std::string& s) { return "echo:" + s; });
        });
        client.tunFd = openTun(tunIf);
        if (client.tunFd < 0) throw std::runtime_error("tun device");
        ip({"addr", "add", "10.0.85.1/32", "dev", tunIf});
        ip({"link", "set", tunIf, "up"});
        ip({"route", "add", "0.0.0.0/1", "dev", tunIf});
        ip({"route", "add", "128.0.0.0/1", "dev", tunIf});
    }

    ProfilePtr server(const char* host = vlessAddr) const {
        return fixtures::profile(fixtures::linkConfig(host, vlessPort));
    }
};

}  // namespace

TEST_F(TunCore, FlowsThroughTheTunDeviceReachTheOriginsThroughTheVlessServer) {
    bool ran = inNewNetworkNamespace([&] {
        NamespaceThread far;
        ASSERT_TRUE(far.made());
        FarSide side;
        ClientSide client;
        ASSERT_NO_THROW(wire(far, side, client));

        // Nothing answers on the tun device yet: the routes send everything into it.
        EXPECT_EQ(askOrigin(0, 1s), "");

        // A server by address, and one by a name the configuration pins to the address the
        // client resolved before the tunnel came up (no resolver answers in this namespace).
        struct {
            const char* what;
            const char* host;
            TunHosts::HostMap hosts;
            const char* asked;  // a name of its own, so that what the resolver saw is fresh
        } cases[] = {{"server by address", vlessAddr, {}, "one.origin.test"},
                     {"server by a pinned name",
                      "vpn.kavelo.test",
                      {{"vpn.kavelo.test", {vlessAddr}}},
                      "two.origin.test"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            int socks = tool::freePort(), http = tool::freePort();
            std::string config = Cfg::buildForTun(*server(c.host), socks, http, false, c.hosts);
            Xray::Handle core = Xray::start(config, http, client.tunFd);
            ASSERT_TRUE(core);
            struct Stop {
                Xray::Handle h;
                ~Stop() { Xray::stop(h); }
            } stop{core};
            ASSERT_TRUE(Net::portOpen(http)) << "the core did not come up";

            // A plain TCP connection from the client namespace; to a private address it goes
            // direct by the rule for the tun inbound's tag, leaving by the physical interface.
            EXPECT_EQ(askOrigin(), serverSideAddr);
            EXPECT_EQ(askOrigin(0, 10s, privateOriginAddr), clientAddr);

            // While a flow is open, the core's own connection to the server is bound to the
            // physical interface (the tunnel's routes cover the server's address too).
            std::atomic<bool> hold{true};
            std::thread open([&] {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = addressOf(originAddr, originPort);
                if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    while (hold) std::this_thread::sleep_for(20ms);
                close(fd);
            });
            std::vector<std::string> ends;
            for (int i = 0; i < 100 && ends.empty(); ++i) {
                std::this_thread::sleep_for(30ms);
                ends = localEndsTo(vlessAddr, vlessPort);
            }
            hold = false;
            open.join();
            ASSERT_FALSE(ends.empty()) << "no connection to the VLESS server seen";
            for (const auto& e : ends)
                EXPECT_EQ(e.rfind(std::string(clientAddr) + "%" + clientIf + ":", 0), 0u) << e;

            // A DNS query: answered by the core's DNS, which asked the resolver through the server.
            std::string answer = exchange(resolverAddr, 53, dnsQuery(c.asked));
            EXPECT_EQ(firstAddress(answer), answerAddr);
            EXPECT_EQ(side.resolver->lastPeer(), serverSideAddr);
            EXPECT_EQ(questionOf(side.resolver->lastQuery()), c.asked);

            // Any other UDP datagram.
            EXPECT_EQ(exchange(originAddr, echoPort, "kavelo"), "echo:kavelo");
            EXPECT_EQ(side.echo->lastPeer(), serverSideAddr);
        }
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace";
}

TEST_F(TunCore, OutboundsBoundToAnInterfaceLeaveByItWhileTheTunnelRoutesCoverTheServer) {
    bool ran = inNewNetworkNamespace([&] {
        NamespaceThread far;
        ASSERT_TRUE(far.made());
        FarSide side;
        ClientSide client;
        ASSERT_NO_THROW(wire(far, side, client));

        // A proxy core whose server connection follows the routing table runs into the tun
        // device, where no core listens; bound to the physical interface it gets through.
        struct {
            const char* what;
            bool bound;
            std::string seen;
        } cases[] = {{"unbound", false, ""}, {"bound", true, serverSideAddr}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            int socks = tool::freePort(), http = tool::freePort();
            std::string config = Cfg::buildFromProfile(*server(), socks, http);
            if (c.bound) config = Cfg::bindOutbounds(config, clientIf);
            Xray::Handle core = Xray::start(config, 0);
            ASSERT_TRUE(core);
            struct Stop {
                Xray::Handle h;
                ~Stop() { Xray::stop(h); }
            } stop{core};
            ASSERT_TRUE(tool::waitForPort(http));
            EXPECT_EQ(askOrigin(http, c.bound ? 10s : 3s), c.seen);
        }
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace";
}

TEST_F(TunCore, TunInboundNeedsItsDescriptor) {
    if (!std::filesystem::exists(tool::buildPath("lib/kavelo/tun-core/kavelo-core")))
        GTEST_SKIP() << "the build tree's core is not the one built here";
    int socks = tool::freePort(), http = tool::freePort();
    std::string config = Cfg::buildForTun(*server(), socks, http, true, {});
    tool::Env env = {{"XRAY_LOCATION_ASSET", tool::buildPath("share/kavelo/xray")},
                     {"xray.tun.fd", tool::unset},
                     {"XRAY_TUN_FD", tool::unset}};
    std::vector<std::string> argv = {tool::buildPath("lib/kavelo/kavelo-core"),
                                     "run",
                                     "-test",
                                     "-format",
                                     "json",
                                     "-c",
                                     "stdin:"};
    tool::Result r = tool::run(argv, config, env);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("XRAY_TUN_FD"), std::string::npos) << r.err;

    for (const char* name : {"xray.tun.fd", "XRAY_TUN_FD"}) {
        SCOPED_TRACE(name);
        tool::Env with = env;
        with[name] = "0";
        r = tool::run(argv, config, with);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}
