// The core in the build tree as the core runner uses it: configuration on standard input or in a
// file, the asset directory in XRAY_LOCATION_ASSET, and refusals before anything is started.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "storage/json.h"
#include "support/dns_udp.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"
#include "support/v2ray_only_core.h"

namespace {

std::string core() {
    return tool::buildPath("lib/kavelo/kavelo-core");
}
std::string assets() {
    return tool::buildPath("share/kavelo/xray");
}
bool v2rayBehindLauncher() {
    return std::filesystem::is_symlink(core()) &&
           std::filesystem::read_symlink(core()) == "kavelo-core-launcher";
}

const tool::Env withAssets = {{"XRAY_LOCATION_ASSET", assets()},
                              {"V2RAY_LOCATION_ASSET", tool::unset}};

// A client configuration of the usual shape; the port is where the SOCKS inbound listens.
Json clientConfig(int port = 10808) {
    auto v = J::parse(R"({
      "log": {"loglevel": "none", "access": "none"},
      "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks",
                    "settings": {"udp": true},
                    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}}],
      "outbounds": [
        {"tag": "proxy", "protocol": "vless",
         "settings": {"vnext": [{"address": "127.0.0.1", "port": 9,
                                 "users": [{"id": "6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11",
                                            "encryption": "none", "flow": ""}]}]},
         "streamSettings": {"network": "ws", "security": "tls",
                            "tlsSettings": {"serverName": "vpn.example.org"},
                            "wsSettings": {"path": "/ws"}}},
        {"tag": "direct", "protocol": "freedom"}],
      "routing": {"rules": [
        {"type": "field", "domain": ["geosite:category-ru"], "outboundTag": "direct"},
        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}})");
    Json c = *v;
    c["inbounds"][0]["port"] = port;
    return c;
}

tool::Result check(const Json& config, const tool::Env& env = withAssets,
                   const std::string& exe = core()) {
    return tool::run({exe, "run", "-test", "-format", "json", "-c", "stdin:"}, J::str(config), env);
}

// No tun device is handed over: a tun inbound that reaches the tun core fails there.
const tool::Env withoutTun = {{"XRAY_LOCATION_ASSET", assets()},
                              {"V2RAY_LOCATION_ASSET", tool::unset},
                              {"xray.tun.fd", tool::unset},
                              {"XRAY_TUN_FD", tool::unset}};
// What the tun core says of a tun inbound it was given without its device.
const char* const tunCoreWantsItsDevice =
    "needs its device's descriptor in xray.tun.fd or XRAY_TUN_FD";
// The tun core's status for a configuration it cannot run.
const int tunCoreConfigError = 23;

tool::Result checkText(const std::string& text) {
    return tool::run({core(), "run", "-test", "-format", "json", "-c", "stdin:"}, text, withAssets);
}

// The client configuration with `stream` (JSON text, verbatim) as the proxy's stream settings.
std::string withStream(const std::string& stream) {
    Json c = clientConfig();
    c["outbounds"][0]["streamSettings"] = "@STREAM@";
    std::string text = J::str(c);
    text.replace(text.find("\"@STREAM@\""), 10, stream);
    return text;
}

void expectRefused(const tool::Result& r, const std::string& message) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "v2ray must not have been started";
}

// Sends one proxied HTTP request to the core's HTTP inbound; the answer does not matter.
void requestThrough(int httpPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(httpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    close(fd);
}

class CoreLauncher : public TempHomeTest {
  protected:
    void SetUp() override {
        if (!v2rayBehindLauncher())
            GTEST_SKIP() << "the build tree's core is a real Xray executable, not the launcher";
    }

    struct Backend {
        const char* name;
        std::string core;
        bool tunCore;
    };
    // The launcher in front of each core it may have behind it: v2ray alone, and the tun core
    // when the tree has it.
    std::vector<Backend> backends() {
        std::vector<Backend> all = {
            {"v2ray", v2rayOnlyCore(tempHome_.root() / "v2ray-only"), false}};
        if (tunCoreBuilt()) all.push_back({"tun core", core(), true});
        return all;
    }
};

}  // namespace

TEST_F(CoreLauncher, StdinConfigurationPassesWithQuicRemovedAndANote) {
    tool::Result r = check(clientConfig());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Configuration OK"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("removed the sniffing value \"quic\" from inbound \"socks-in\""),
              std::string::npos)
        << r.err;

    Json noQuic = clientConfig();
    noQuic["inbounds"][0]["sniffing"]["destOverride"] = Json::array({"http", "tls"});
    r = check(noQuic);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("quic"), std::string::npos) << "no note when nothing was removed";
}

TEST_F(CoreLauncher, AssetDirectoryComesFromXrayLocationAsset) {
    tool::Result r = check(clientConfig(), {{"XRAY_LOCATION_ASSET", tool::unset},
                                            {"V2RAY_LOCATION_ASSET", tool::unset}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("geosite.dat"), std::string::npos) << r.out << r.err;
}

TEST_F(CoreLauncher, ConfigurationFileForm) {
    std::string path = (tempHome_.root() / "launch.json").string();
    std::ofstream(path) << J::str(clientConfig());
    tool::Result r = tool::run({core(), "run", "-test", "-c", path}, "", withAssets);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    r = tool::run({core(), "run", "-test", "-c", path + ".missing"}, "", withAssets);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the configuration file"), std::string::npos) << r.err;
}

TEST_F(CoreLauncher, RefusesWhatV2rayWouldQuietlyGetWrong) {
    struct {
        const char* what;
        const char* pointer;  // member to set
        const char* value;    // JSON
        const char* message;
        // The tun core serves it: the launcher lets it through and the tun core says this.
        const char* tunCoreSays = nullptr;
    } cases[] = {
        {"REALITY", "/outbounds/0/streamSettings/security", R"("reality")",
         R"(outbound "proxy" asks for security "reality")"},
        {"XTLS", "/outbounds/0/streamSettings/security", R"("xtls")", R"(security "xtls")"},
        {"gRPC", "/outbounds/0/streamSettings/network", R"("grpc")",
         R"(outbound "proxy" asks for the transport "grpc")"},
        {"XHTTP", "/outbounds/0/streamSettings/network", R"("xhttp")", R"(the transport "xhttp")"},
        {"flow", "/outbounds/0/settings/vnext/0/users/0/flow", R"("xtls-rprx-vision")",
         R"(outbound "proxy" asks for the flow "xtls-rprx-vision")"},
        {"server side REALITY", "/inbounds/0/streamSettings",
         R"({"network":"tcp","security":"reality"})", R"(inbound "socks-in" asks for security)"},
        {"chained outbound", "/outbounds/0/streamSettings/sockopt", R"({"dialerProxy":"front"})",
         R"(outbound "proxy" asks to be chained through "front")"},
        {"server side flow", "/inbounds/0/settings/clients",
         R"([{"id":"x","flow":"xtls-rprx-vision"}])", R"(inbound "socks-in" asks for the flow)"},
        {"h2, gone from current Xray", "/outbounds/0/streamSettings/network", R"("h2")",
         R"(the transport "h2", which current Xray releases no longer have)"},
        {"http, the other name of h2", "/outbounds/0/streamSettings/network", R"("HTTP")",
         R"(the transport "HTTP", which current Xray releases no longer have)"},
        {"tun in capitals", "/inbounds/0/protocol", R"("TUN")", R"(is a "tun" inbound)",
         tunCoreWantsItsDevice},
    };
    for (const auto& backend : backends())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(backend.name) + ": " + c.what);
            Json config = clientConfig();
            config[Json::json_pointer(c.pointer)] = *J::parse(c.value);
            bool served = backend.tunCore && c.tunCoreSays;
            for (bool test : {true, false}) {
                std::vector<std::string> argv = {backend.core, "run", "-format",
                                                 "json",       "-c",  "stdin:"};
                if (test) argv.insert(argv.begin() + 2, "-test");
                tool::Result r = tool::run(argv, J::str(config), withoutTun);
                EXPECT_EQ(r.status, served ? tunCoreConfigError : 1);
                EXPECT_NE(r.err.find(served ? c.tunCoreSays : c.message), std::string::npos)
                    << r.err;
                EXPECT_EQ(r.err.find("refusing the configuration") != std::string::npos, !served)
                    << r.err;
                EXPECT_EQ(r.out, "") << "no core may have run it";
            }
        }
}

TEST_F(CoreLauncher, AcceptsWhatV2rayServesFaithfully) {
    struct {
        const char* what;
        const char* stream;
    } cases[] = {
        {"tcp, no security", R"({"network":"tcp","security":"none"})"},
        {"no stream settings at all", "null"},
        {"ws with TLS", R"({"network":"ws","security":"tls","wsSettings":{"path":"/"}})"},
        {"TLS and WS as share links may write them",
         R"({"network":"WS","security":"TLS","wsSettings":{"path":"/"}})"},
        {"mixed case names", R"({"Network":"Tcp","Security":"None"})"},
        {"the long name of ws", R"({"network":"websocket"})"},
        {"empty dialerProxy and interface",
         R"({"network":"tcp","sockopt":{"dialerProxy":"","interface":"","domainStrategy":"AsIs"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json config = clientConfig();
        Json stream = *J::parse(c.stream);
        if (stream.is_null())
            config["outbounds"][0].erase("streamSettings");
        else
            config["outbounds"][0]["streamSettings"] = stream;
        tool::Result r = check(config);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST_F(CoreLauncher, OnlyTheCoreCommandLinesAreAccepted) {
    std::vector<std::vector<std::string>> bad = {
        {},
        {"version"},
        {"run"},
        {"run", "-c"},
        {"run", "-test"},
        {"run", "-format", "json", "-c", "file.json"},
        {"run", "-format", "pb", "-c", "stdin:"},
        {"run", "-c", "a.json", "-test"},
        {"-test", "run", "-c", "a.json"},
        {"run", "-config", "a.json"},
    };
    for (auto args : bad) {
        args.insert(args.begin(), core());
        tool::Result r = tool::run(args, "{}", withAssets);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    }
    tool::Result r = tool::run({core(), "run", "-test", "-format", "json", "-c", "stdin:"},
                               "not json", withAssets);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << r.err;
}

TEST_F(CoreLauncher, BecomesTheCoreProcessUnderItsOwnName) {
    int port = tool::freePort();
    tool::Child child({core(), "run", "-format", "json", "-c", "stdin:"},
                      J::str(clientConfig(port)), withAssets);
    ASSERT_TRUE(tool::waitForPort(port)) << "the core did not listen";

    std::string comm;
    std::ifstream("/proc/" + std::to_string(child.pid()) + "/comm") >> comm;
    EXPECT_EQ(comm, "kavelo-core") << "the runner finds stray cores by this name";
    // The core built with a tun inbound when the tree has it, else Debian's v2ray.
    std::string tunCore = tool::buildPath("lib/kavelo/tun-core/kavelo-core");
    EXPECT_EQ(
        std::filesystem::canonical("/proc/" + std::to_string(child.pid()) + "/exe"),
        std::filesystem::canonical(std::filesystem::exists(tunCore) ? tunCore : "/usr/bin/v2ray"))
        << "the launcher replaced itself with the core";

    int status = child.stop(10);
    EXPECT_NE(status, 128 + SIGKILL) << "SIGTERM reached the core and ended it";
    EXPECT_FALSE(child.running());
}

TEST_F(CoreLauncher, ReadsMemberNamesAsTheCoreDoes) {
    struct {
        const char* what;
        const char* stream;  // JSON text, verbatim
        const char* message;
    } cases[] = {
        {"Security", R"({"network":"tcp","Security":"reality"})", R"(asks for security "reality")"},
        {"Network", R"({"Network":"grpc"})", R"(the transport "grpc")"},
        {"SockOpt and DialerProxy", R"({"SockOpt":{"DialerProxy":"front"}})",
         R"(chained through "front")"},
        {"long s folds to s", "{\"\u017fecurity\":\"reality\"}", R"(security "reality")"},
        {"two spellings of one member", R"({"security":"tls","Security":"reality"})",
         R"(the member "Security" appears twice in one object)"},
        {"a repeated member", R"({"security":"reality","security":"tls"})",
         R"(the member "security" appears twice)"},
        {"two spellings deep inside", R"({"wsSettings":{"path":"/a","Path":"/b"}})",
         R"(the member "Path" appears twice)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(checkText(withStream(c.stream)), c.message);
    }

    Json config = clientConfig();
    Json stream = {{"security", "reality"}};
    config["outbounds"][0].erase("streamSettings");
    config["outbounds"][0]["StreamSettings"] = stream;
    expectRefused(check(config), R"(outbound "proxy" asks for security "reality")");
    config = clientConfig();
    config["outbounds"][0]["settings"]["vnext"][0]["users"][0].erase("flow");
    config["outbounds"][0]["settings"]["vnext"][0]["users"][0]["Flow"] = "xtls-rprx-vision";
    expectRefused(check(config), R"(the flow "xtls-rprx-vision")");
}

TEST_F(CoreLauncher, LegacyMembersAreCheckedLikeTheModernOnes) {
    Json reality = *J::parse(R"({"tag":"old","protocol":"vless",
        "settings":{"vnext":[{"address":"127.0.0.1","port":9,
                              "users":[{"id":"6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11",
                                        "encryption":"none"}]}]},
        "streamSettings":{"security":"reality"}})");
    Json tun = *J::parse(R"({"tag":"old-tun","protocol":"tun","settings":{}})");
    struct {
        const char* member;
        Json value;
        const char* message;
    } cases[] = {
        {"outbound", reality, R"(legacy member "outbound")"},
        {"outboundDetour", Json::array({reality}), R"(legacy member "outboundDetour")"},
        {"inbound", tun, R"(is a "tun" inbound)"},
        {"InboundDetour", Json::array({tun}), R"(is a "tun" inbound)"},
    };
    for (const auto& backend : backends())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(backend.name) + ": " + c.member);
            Json config = clientConfig();
            config[c.member] = c.value;
            tool::Result r = check(config, withoutTun, backend.core);
            // The tun core finds the tun inbound under the legacy names too.
            if (backend.tunCore && c.value.dump().find("\"tun\"") != std::string::npos) {
                EXPECT_EQ(r.status, tunCoreConfigError) << r.out << r.err;
                EXPECT_NE(r.err.find(tunCoreWantsItsDevice), std::string::npos) << r.err;
            } else {
                expectRefused(r, c.message);
            }
        }
}

// Each member v2ray 4 would silently ignore: translated, dropped with a note, or refused.
TEST_F(CoreLauncher, FieldsV2rayIgnoresAreTranslatedDroppedOrRefused) {
    struct Outcome {
        bool runs;
        const char* message;  // the note when it runs, the refusal otherwise
    };
    struct {
        const char* what;
        const char* pointer;
        const char* value;
        Outcome v2ray;
        std::optional<Outcome> tunCore = {};  // when not as with v2ray
    } cases[] = {
        {"ws host",
         "/outbounds/0/streamSettings/wsSettings/host",
         R"("cdn.example.org")",
         {true, R"(translated the WebSocket host "cdn.example.org" of outbound "proxy")"}},
        {"ws host of the wrong type",
         "/outbounds/0/streamSettings/wsSettings/host",
         "5",
         {false, "WebSocket host that is not a text"}},
        {"IPv4-only DNS",
         "/dns",
         R"({"servers":["1.1.1.1"],"queryStrategy":"UseIPv4"})",
         {true, "translated the DNS query strategy into expectIps"}},
        {"IPv4-only DNS, names in other cases",
         "/dns",
         R"({"Servers":null,"QueryStrategy":"useipv4","Hosts":{"a.example":"192.0.2.1"}})",
         {true, "translated the DNS query strategy into expectIps"}},
        {"ws host beside a null Headers",
         "/outbounds/0/streamSettings/wsSettings",
         R"({"path":"/ws","Host":"cdn.example.org","Headers":null})",
         {true, R"(translated the WebSocket host "cdn.example.org")"}},
        {"DNS strategy unknown",
         "/dns",
         R"({"queryStrategy":"UseIPv5"})",
         {false, R"(the query strategy "UseIPv5")"}},
        {"IPv4-only DNS with expectIps",
         "/dns",
         R"({"servers":[{"address":"1.1.1.1","expectIps":["geoip:private"]}],"queryStrategy":"UseIPv4"})",
         {false, "cannot combine"}},
        {"IPv4-only DNS with an IPv6 host",
         "/dns",
         R"({"hosts":{"a.example":"2001:db8::1"},"queryStrategy":"UseIPv4"})",
         {false, R"(the DNS host "a.example" maps to 2001:db8::1)"}},
        {"known fingerprint",
         "/outbounds/0/streamSettings/tlsSettings/fingerprint",
         R"("chrome")",
         {true, R"(dropped the TLS fingerprint "chrome" of outbound "proxy")"}},
        {"unknown fingerprint",
         "/outbounds/0/streamSettings/tlsSettings/fingerprint",
         R"("hellochrome_999")",
         {false, R"(the TLS fingerprint "hellochrome_999")"}},
        {"fingerprint of the wrong type",
         "/outbounds/0/streamSettings/tlsSettings/fingerprint",
         "[]",
         {false, "the TLS fingerprint \"[]\""}},
        {"sockopt domainStrategy",
         "/outbounds/0/streamSettings/sockopt",
         R"({"domainStrategy":"UseIPv4"})",
         {false, "sockopt.domainStrategy"},
         Outcome{true, ""}},
        {"sockopt domainStrategy in other cases",
         "/outbounds/0/streamSettings/sockopt",
         R"({"DomainStrategy":"useip"})",
         {false, "sockopt.domainStrategy"},
         Outcome{true, ""}},
        {"sockopt domainStrategy unknown",
         "/outbounds/0/streamSettings/sockopt",
         R"({"domainStrategy":"UseIPv5"})",
         {false, R"(resolve its server as "UseIPv5")"},
         Outcome{false, R"(resolve its server as "UseIPv5")"}},
        {"sockopt domainStrategy of the wrong type",
         "/outbounds/0/streamSettings/sockopt",
         R"({"domainStrategy":4})",
         {false, "sockopt.domainStrategy"},
         Outcome{false, "sockopt.domainStrategy"}},
        {"sockopt interface",
         "/outbounds/0/streamSettings/sockopt",
         R"({"interface":"eth0"})",
         {false, R"(leave by the interface "eth0")"},
         Outcome{true, ""}},
        {"sockopt interface of the wrong type",
         "/outbounds/0/streamSettings/sockopt",
         R"({"interface":["eth0"]})",
         {false, "sockopt.interface"},
         Outcome{false, "names its interface by something other than a text"}},
        {"chained outbound beside an interface",
         "/outbounds/0/streamSettings/sockopt",
         R"({"interface":"eth0","dialerProxy":"direct"})",
         {false, "(dialerProxy)"},
         Outcome{false, "(dialerProxy)"}},
        {"tun inbound naming its way out by a number",
         "/inbounds/0",
         R"({"tag":"tun-in","protocol":"tun","settings":{"autoOutboundsInterface":1}})",
         {false, R"(is a "tun" inbound)"},
         Outcome{false, "(autoOutboundsInterface)"}},
        {"freedom fragment",
         "/outbounds/1/settings",
         R"({"fragment":{"packets":"tlshello","length":"100-200","interval":"10-20"}})",
         {false, "freedom.fragment"}},
        {"random balancer",
         "/routing/balancers",
         R"([{"tag":"b","selector":["proxy"],"strategy":{"type":"Random"}}])",
         {true, R"(dropped the strategy of balancer "b")"}},
        {"leastPing balancer",
         "/routing/balancers",
         R"([{"tag":"b","selector":["proxy"],"strategy":{"type":"leastPing"}}])",
         {false, R"(balancer "b" asks for the strategy)"}},
        {"balancer fallback",
         "/routing/balancers",
         R"([{"tag":"b","selector":["proxy"],"fallbackTag":"direct"}])",
         {false, R"(the fallback "direct")"}},
        {"observatory",
         "/observatory",
         R"({"subjectSelector":["proxy"]})",
         {false, R"("observatory" (probing the outbounds))"}},
    };
    for (const auto& backend : backends())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(backend.name) + ": " + c.what);
            Json config = clientConfig();
            config[Json::json_pointer(c.pointer)] = *J::parse(c.value);
            tool::Result r = check(config, withAssets, backend.core);
            Outcome want = backend.tunCore && c.tunCore ? *c.tunCore : c.v2ray;
            if (want.runs) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_NE(r.out.find("Configuration OK"), std::string::npos) << r.out;
                EXPECT_NE(r.err.find(want.message), std::string::npos) << r.err;
            } else {
                expectRefused(r, want.message);
                EXPECT_NE(r.err.find("refusing the configuration"), std::string::npos) << r.err;
            }
        }
}

// The ping configuration of TUN mode, bound to an interface: served by the tun core, and only
// by that interface (v2ray 4 would leave by the routing table's choice whatever was named).
TEST_F(CoreLauncher, TunCoreLeavesOnlyByTheInterfaceAnOutboundIsBoundTo) {
    if (!tunCoreBuilt()) GTEST_SKIP() << "no tun core in the build tree";
    VlessServer vless;
    TestServer origin;
    origin.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("origin", "text/plain");
    });
    origin.start();
    auto profile = fixtures::profile(
        {{"outbounds", Json::array({V2rayCore::vlessOutbound("proxy", vless.port, vless.id)})}});
    ASSERT_TRUE(profile);

    struct {
        const char* iface;
        bool reaches;
    } cases[] = {{"lo", true}, {"kvnone0", false}};  // the second does not exist
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iface);
        int port = tool::freePort();
        std::string ping = Cfg::bindOutbounds(Cfg::buildForPing(*profile, {port}), c.iface);
        tool::Child child({core(), "run", "-format", "json", "-c", "stdin:"}, ping, withAssets);
        ASSERT_TRUE(tool::waitForPort(port)) << "the core did not listen";

        httplib::Client http("127.0.0.1", origin.port());
        http.set_proxy("127.0.0.1", port);
        http.set_connection_timeout(5);
        http.set_read_timeout(5);
        auto res = http.Get("/");
        EXPECT_EQ(res && res->status == 200 && res->body == "origin", c.reaches)
            << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
    }
}

TEST_F(CoreLauncher, WebSocketHostReachesTheServerAsTheHostHeader) {
    TestServer server;
    std::mutex m;
    std::string seen;
    server.routes().Get("/ws", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(m);
        seen = req.get_header_value("Host");
        res.status = 400;
    });
    server.start();

    int port = tool::freePort();
    Json config = *J::parse(R"({"log":{"loglevel":"none","access":"none"},
        "inbounds":[{"tag":"http-in","listen":"127.0.0.1","port":0,"protocol":"http"}],
        "outbounds":[{"tag":"proxy","protocol":"vless",
            "settings":{"vnext":[{"address":"127.0.0.1","port":0,
                "users":[{"id":"6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11","encryption":"none"}]}]},
            "streamSettings":{"network":"ws",
                "wsSettings":{"path":"/ws","host":"cdn.example.org",
                              "headers":{"host":"stale.example.org"}}}}]})");
    config["inbounds"][0]["port"] = port;
    config["outbounds"][0]["settings"]["vnext"][0]["port"] = server.port();
    tool::Child child({core(), "run", "-format", "json", "-c", "stdin:"}, J::str(config),
                      withAssets);
    ASSERT_TRUE(tool::waitForPort(port)) << "the core did not listen";

    requestThrough(port);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, "cdn.example.org");
}

// The proxy-mode configuration as the client builds it, for a server without a DNS of its own
// but a name server reached through the real VLESS server.
TEST_F(CoreLauncher, IPv4OnlyDnsOfProxyModeAnswersNoAAAA) {
    VlessServer vless;
    TestDnsServer dns("127.0.0.2");
    Json server = {
        {"outbounds", Json::array({V2rayCore::vlessOutbound("proxy", vless.port, vless.id)})},
        {"dns", {{"servers", Json::array({{{"address", "127.0.0.2"}, {"port", dns.port()}}})}}}};
    int socks = tool::freePort(), http = tool::freePort();
    std::string config = Cfg::buildFromProfile(*fixtures::profile(server), socks, http, false);
    tool::Child child({core(), "run", "-format", "json", "-c", "stdin:"}, config, withAssets);
    ASSERT_TRUE(tool::waitForPort(socks)) << "the core did not listen";

    auto a = socksDnsQuery(socks, "site.example", dnsTypeA, 10);
    ASSERT_TRUE(a) << "no answer to the A question";
    EXPECT_EQ(*a, std::vector<uint16_t>{dnsTypeA}) << "the DNS path works";

    auto aaaa = socksDnsQuery(socks, "site.example", dnsTypeAAAA, 5);
    if (aaaa) {
        EXPECT_TRUE(aaaa->empty()) << "an IPv6 address was answered";
    }
}

TEST_F(CoreLauncher, DeepNestingAndNonRegularFilesAreRefused) {
    std::string deep = "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    tool::Result r = checkText(deep);
    expectRefused(r, "nested more than 512 levels deep");
    std::string fine = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
    Json config = clientConfig();
    std::string text = J::str(config);
    text.insert(text.size() - 1, ",\"x\":" + fine.substr(5, fine.size() - 6));
    r = checkText(text);
    EXPECT_EQ(r.status, 0) << r.err;

    std::string fifo = (tempHome_.root() / "config.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = tool::run({core(), "run", "-test", "-c", fifo}, "", withAssets, 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    r = tool::run({core(), "run", "-test", "-c", tempHome_.root().string()}, "", withAssets, 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}
