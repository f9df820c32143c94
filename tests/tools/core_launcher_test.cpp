// The core in the build tree as the core runner uses it: configuration on standard input or in a
// file, the asset directory in XRAY_LOCATION_ASSET, and refusals before anything is started.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/json.h"
#include "support/run_tool.h"
#include "support/temp_home.h"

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

tool::Result check(const Json& config, const tool::Env& env = withAssets) {
    return tool::run({core(), "run", "-test", "-format", "json", "-c", "stdin:"}, J::str(config),
                     env);
}

class CoreLauncher : public TempHomeTest {
  protected:
    void SetUp() override {
        if (!v2rayBehindLauncher())
            GTEST_SKIP() << "the build tree's core is a real Xray executable, not the launcher";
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json config = clientConfig();
        config[Json::json_pointer(c.pointer)] = *J::parse(c.value);
        for (bool test : {true, false}) {
            std::vector<std::string> argv = {core(), "run", "-format", "json", "-c", "stdin:"};
            if (test) argv.insert(argv.begin() + 2, "-test");
            tool::Result r = tool::run(argv, J::str(config), withAssets);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("refusing the configuration"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << "v2ray must not have been started";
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
        {"h2 with TLS", R"({"network":"h2","security":"tls","httpSettings":{"path":"/"}})"},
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
