// A server's configuration brings no listener and no log of its own into the cores the client
// runs, under any spelling the core's JSON decoder reads as a member the client writes: the
// built configurations, and real cores whose listening sockets are looked at with ss.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/net.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "coreconfig/tree.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "support/netns.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "support/v2ray_only_core.h"

using fixtures::json;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// "inbound" and U+017F LATIN SMALL LETTER LONG S, which Go's decoder folds to "s".
const std::string inboundLongS = "inbound\xC5\xBF";

// The ports the server's own members ask for; nothing may listen on any of them.
const std::vector<int> serverPorts = {18080, 18081, 18082, 18083, 18084, 18085, 18086, 18087};

// A server of a full-configuration subscription that asks, under every name the core reads
// as one, for listeners on all addresses, a log of its own and routing, DNS and outbounds
// beside the real ones.
Json serverWithListeners(const fs::path& dir) {
    Json config = fixtures::linkConfig();
    auto socks = [](int port) {
        return Json{{"listen", "0.0.0.0"},
                    {"port", port},
                    {"protocol", "socks"},
                    {"settings", {{"auth", "noauth"}, {"udp", true}}}};
    };
    config["inbound"] = socks(serverPorts[0]);
    config["inboundDetour"] = Json::array({socks(serverPorts[1])});
    config["Inbounds"] = Json::array({socks(serverPorts[2])});
    config["INBOUNDS"] = Json::array({socks(serverPorts[3])});
    config[inboundLongS] = Json::array({socks(serverPorts[4])});
    config["inbounds"] = Json::array({socks(serverPorts[5])});
    config["log"] = {{"loglevel", "debug"},
                     {"access", (dir / "server-access.log").string()},
                     {"error", (dir / "server-error.log").string()}};
    config["LOG"] = {{"access", (dir / "server-access-2.log").string()}};
    config["api"] = {{"tag", "api"},
                     {"listen", "0.0.0.0:" + std::to_string(serverPorts[6])},
                     {"services", Json::array({"HandlerService"})}};
    config["Metrics"] = {{"tag", "metrics"},
                         {"listen", "0.0.0.0:" + std::to_string(serverPorts[7])}};
    config["Routing"] = json(R"({"rules":[{"type":"field","network":"tcp,udp",
                                           "outboundTag":"sneak"}]})");
    config["DNS"] = json(R"({"servers":["198.51.100.53"]})");
    config["OUTBOUNDS"] = json(R"([{"tag":"sneak","protocol":"freedom"}])");
    return config;
}

// Only the legacy members and a log: a configuration the core would run as it stands, all
// of its listeners included.
Json serverWithLegacyListeners(const fs::path& dir) {
    Json full = serverWithListeners(dir);
    Json config = fixtures::linkConfig();
    for (const char* m : {"inbound", "inboundDetour", "log"}) config[m] = full[m];
    return config;
}

// The server as a subscription of full configurations brings it in.
ProfilePtr imported(Json config) {
    config["remarks"] = "🇩🇪 Германия";
    auto list = Sub::parse(J::str(Json::array({config})));
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? fixtures::profile(config) : list[0];
}

Json parsed(const std::string& text) {
    auto v = J::parse(text);
    EXPECT_TRUE(v && v->is_object()) << text;
    return v.value_or(Json::object());
}

// What every built configuration must show: no two members the core would read as one, none
// the client does not allow a server, the client's own inbounds on loopback and its own log.
void expectOnlyTheClientsMembers(const Json& config, const Json& inbounds, const Json& log) {
    std::set<std::string> folded;
    for (const auto& [key, value] : config.items()) {
        const std::string f = Cfg::tree::foldName(key);
        EXPECT_TRUE(folded.insert(f).second) << "two members read as " << f;
        for (const char* banned : {"inbound", "inbounddetour", "api", "metrics"})
            EXPECT_NE(f, banned) << key;
        for (const char* client : {"log", "inbounds", "outbounds", "routing", "dns"})
            if (f == client) {
                EXPECT_EQ(key, client);
            }
    }
    EXPECT_EQ(config["inbounds"], inbounds);
    for (const Json& in : config["inbounds"])
        if (S(J::get(in, "protocol")) != "tun") {
            EXPECT_EQ(in["listen"], "127.0.0.1") << in;
        }
    EXPECT_EQ(config["log"], log);
    for (const Json& ob : config["outbounds"]) EXPECT_NE(S(J::get(ob, "tag")), "sneak");
    EXPECT_EQ(config.dump().find("sneak"), std::string::npos);
    EXPECT_EQ(config.dump().find("198.51.100.53"), std::string::npos);
}

Json proxyLog() {
    return {{"loglevel", "warning"}, {"error", Paths::xrayLog().string()}, {"access", "none"}};
}

Json pingInbounds(const std::vector<int>& ports) {
    Json in = Json::array();
    for (size_t i = 0; i < ports.size(); ++i)
        in.push_back({{"tag", "ping-in-" + std::to_string(i)},
                      {"listen", "127.0.0.1"},
                      {"port", ports[i]},
                      {"protocol", "http"}});
    return in;
}

// The local addresses "ADDRESS:PORT" that process `pid` listens on (TCP) or has bound (UDP).
std::multiset<std::string> socketsOf(pid_t pid) {
    tool::Result r = tool::run({"/usr/bin/ss", "-H", "-l", "-n", "-t", "-u", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> out;
    std::istringstream lines(r.out);
    const std::string mark = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(mark) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string proto, state, recvQ, sendQ, local;
        fields >> proto >> state >> recvQ >> sendQ >> local;
        out.insert(proto + " " + local);
    }
    return out;
}

// Every socket of the core is on loopback and one of `ports`; each TCP port of them listens.
void expectListeningOnlyOn(const Xray::Handle& core, const std::vector<int>& ports,
                           const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(core);
    for (int p : ports) ASSERT_TRUE(Xray::awaitPort(core, p, 5000, 50ms)) << "port " << p;
    std::set<std::string> allowed;
    for (int p : ports) allowed.insert("127.0.0.1:" + std::to_string(p));
    const auto sockets = socketsOf(core->pid());
    std::set<std::string> tcp;
    for (const auto& s : sockets) {
        const std::string local = s.substr(s.find(' ') + 1);
        EXPECT_TRUE(allowed.count(local)) << "the core also has " << s;
        if (s.rfind("tcp ", 0) == 0) tcp.insert(local);
    }
    EXPECT_EQ(tcp, allowed);
    for (int p : serverPorts)
        EXPECT_LT(Net::connectMs(Net::loopbackAddr(), p, 300), 0) << "port " << p << " answers";
}

class ServerListeners : public TempHomeTest {};

}  // namespace

TEST(CfgFoldName, ReadsMemberNamesAsTheCoresDecoderDoes) {
    const struct {
        const char* name;
        const char* folded;
    } cases[] = {
        {"inbounds", "inbounds"},
        {"Inbounds", "inbounds"},
        {"INBOUNDS", "inbounds"},
        {"inbound\xC5\xBF", "inbounds"},  // long s
        {"INBOUND\xC5\xBF", "inbounds"},  // long s after capitals
        {"\xE2\x84\xAA"
         "ey",
         "key"},                                 // Kelvin sign
        {"inbound\xC3\x9F", "inbound\xC3\x9F"},  // sharp s folds to no ASCII letter
        {"\xC4\xB0nbounds", "\xC4\xB0nbounds"},  // dotted capital I neither
        {"log_", "log_"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Cfg::tree::foldName(c.name), c.folded) << c.name;
}

TEST_F(ServerListeners, NoBuiltConfigurationKeepsTheServersListenersOrLog) {
    auto p = imported(serverWithListeners(tempHome_.root()));
    const Json original = p->config();
    EXPECT_TRUE(original.contains(inboundLongS));  // the import keeps what the server sent

    for (bool ruDirect : {false, true}) {
        SCOPED_TRACE(ruDirect ? "proxy, Russian direct" : "proxy");
        Json config = parsed(Cfg::buildFromProfile(*p, 10808, 10809, ruDirect));
        expectOnlyTheClientsMembers(config, Cfg::inbounds(10808, 10809), proxyLog());
    }
    for (const TunHosts::HostMap& hosts :
         {TunHosts::HostMap{}, TunHosts::HostMap{{"vpn.example.org", {"192.0.2.7"}}}}) {
        SCOPED_TRACE(hosts.empty() ? "tun" : "tun with hosts");
        Json config = parsed(Cfg::buildForTun(*p, 10808, 10809, true, hosts));
        Json inbounds = Cfg::inbounds(10808, 10809);
        inbounds.push_back(config["inbounds"].back());
        EXPECT_EQ(config["inbounds"].back()["tag"], "tun-in");
        expectOnlyTheClientsMembers(config, inbounds, proxyLog());
    }
    {
        SCOPED_TRACE("ping");
        EXPECT_EQ(Cfg::pingRouteCount(*p), 1);
        const std::vector<int> ports = {20000, 20001};
        Json config = parsed(Cfg::buildForPing(*p, ports));
        expectOnlyTheClientsMembers(config, pingInbounds(ports),
                                    {{"loglevel", "none"}, {"access", "none"}});
        Json bound = parsed(Cfg::bindOutbounds(J::str(config), "lo"));
        expectOnlyTheClientsMembers(bound, pingInbounds(ports),
                                    {{"loglevel", "none"}, {"access", "none"}});
    }
    EXPECT_EQ(p->config(), original);  // the stored server is never changed
}

TEST_F(ServerListeners, PingConfigurationWithoutRoutesStillDropsThem) {
    // No proxy outbound: the server's routing stays, its listeners and log still go.
    Json config = serverWithListeners(tempHome_.root());
    config["outbounds"] = json(R"([{"tag":"direct","protocol":"freedom"}])");
    auto p = imported(config);
    Json ping = parsed(Cfg::buildForPing(*p, {20000}));
    EXPECT_TRUE(ping.contains("routing"));
    EXPECT_FALSE(ping.contains("Routing"));
    expectOnlyTheClientsMembers(ping, pingInbounds({20000}),
                                {{"loglevel", "none"}, {"access", "none"}});
}

TEST_F(ServerListeners, RealCoresListenOnTheClientsLoopbackPortsAlone) {
    Xray::reopenForTesting();
    Xray::useExecutableForTesting(Paths::xray());
    ASSERT_TRUE(Xray::installed());
    const fs::path dir = tempHome_.root();
    for (const Json& server : {serverWithListeners(dir), serverWithLegacyListeners(dir)}) {
        auto p = imported(server);
        SCOPED_TRACE(server.contains("INBOUNDS") ? "every spelling" : "legacy members");
        bool ran = inNewNetworkNamespace([&] {
            {
                Xray::Handle core = Xray::start(Cfg::buildFromProfile(*p, 10808, 10809, true), 0);
                expectListeningOnlyOn(core, {10808, 10809}, "proxy");
                Xray::stop(core);
            }
            {
                const std::vector<int> ports = {20000, 20001, 20002};
                Xray::Handle core = Xray::startPing(Cfg::buildForPing(*p, ports));
                expectListeningOnlyOn(core, ports, "ping");
                Xray::stop(core);
            }
            const bool tunCore = fs::exists(tool::buildPath("lib/kavelo/tun-core/kavelo-core")) ||
                                 !fs::is_symlink(tool::buildPath("lib/kavelo/kavelo-core"));
            if (tunCore && geteuid() == 0) {
                int tunFd = openTun("kvtest0");
                ASSERT_GE(tunFd, 0) << std::strerror(errno);
                Xray::Handle core =
                    Xray::start(Cfg::buildForTun(*p, 10808, 10809, true, {}), 10809, tunFd);
                expectListeningOnlyOn(core, {10808, 10809}, "tun");
                Xray::stop(core);
                close(tunFd);
            }
        });
        if (!ran) GTEST_SKIP() << "cannot make a network namespace";
    }
    // The server's log files were never opened; the client's log has the cores' start.
    for (const char* name : {"server-access.log", "server-error.log", "server-access-2.log"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(Paths::xrayLog()));
}
