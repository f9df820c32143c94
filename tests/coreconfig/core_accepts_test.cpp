// The core in the build tree accepts what the builders make, assets included.
#include <gtest/gtest.h>

#include <filesystem>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "support/v2ray_only_core.h"

using fixtures::json;

namespace {

tool::Result coreTest(const std::string& config,
                      const std::string& core = tool::buildPath("lib/kavelo/kavelo-core")) {
    return tool::run({core, "run", "-test", "-format", "json", "-c", "stdin:"}, config,
                     {{"XRAY_LOCATION_ASSET", tool::buildPath("share/kavelo/xray")}});
}

bool behindLauncher() {
    std::string core = tool::buildPath("lib/kavelo/kavelo-core");
    return std::filesystem::is_symlink(core) &&
           std::filesystem::read_symlink(core) == "kavelo-core-launcher";
}

// A JSON-subscription server: two proxies behind a balancer with a cost table.
Json balancedServer() {
    Json config = fixtures::linkConfig("de1.example.org", 443, "ws", "tls");
    Json second = config["outbounds"][0];
    config["outbounds"][0]["tag"] = "de-1";
    second["tag"] = "de-2";
    second["settings"]["vnext"][0]["address"] = "de2.example.org";
    config["outbounds"].insert(config["outbounds"].begin() + 1, second);
    config["routing"]["balancers"] = json(R"([{"tag":"b","selector":["de-"],
        "strategy":{"type":"random","settings":{"costs":[{"match":"de-2","value":1}]}}}])");
    config["routing"]["rules"][1] =
        json(R"({"type":"field","network":"tcp,udp","balancerTag":"b"})");
    config["dns"] = json(R"({"servers":["localhost",{"address":"1.1.1.1","port":53}]})");
    config["remarks"] = "🇩🇪 Германия";
    return config;
}

class CoreAccepts : public TempHomeTest {};

}  // namespace

TEST_F(CoreAccepts, ProxyAndPingConfigurationsOfEveryServedTransport) {
    struct {
        const char* what;
        Json config;
    } servers[] = {
        {"tcp", fixtures::linkConfig("vpn.example.org", 443, "tcp", "none")},
        {"tcp+tls", fixtures::linkConfig("vpn.example.org", 443, "tcp", "tls")},
        {"ws", fixtures::linkConfig("vpn.example.org", 80, "ws", "none")},
        {"ws+tls", fixtures::linkConfig("vpn.example.org", 443, "ws", "tls")},
        {"balancer", balancedServer()},
    };
    for (auto& s : servers) {
        SCOPED_TRACE(s.what);
        auto p = fixtures::profile(s.config);
        for (bool ruDirect : {false, true}) {
            std::string text = Cfg::buildFromProfile(*p, 10808, 10809, ruDirect);
            EXPECT_EQ(text.find("geosite:category-ru") != std::string::npos, ruDirect);
            tool::Result r = coreTest(text);
            EXPECT_EQ(r.status, 0) << "ruDirect " << ruDirect << "\n" << r.out << r.err;
        }
        EXPECT_EQ(Cfg::pingRouteCount(*p), s.config.contains("remarks") ? 2 : 1);
        std::vector<int> ports(size_t(std::min(Cfg::pingRouteCount(*p), 8)), 0);
        for (size_t i = 0; i < ports.size(); ++i) ports[i] = 20000 + int(i);
        std::string ping = Cfg::buildForPing(*p, ports);
        tool::Result r = coreTest(ping);
        EXPECT_EQ(r.status, 0) << "ping\n" << r.out << r.err;
        // Bound to an interface: an Xray core and the tun core run it; v2ray 4 alone cannot,
        // and the launcher in front of it refuses.
        std::string bound = Cfg::bindOutbounds(ping, "lo");
        if (!behindLauncher() || tunCoreBuilt()) {
            r = coreTest(bound);
            EXPECT_EQ(r.status, 0) << "bound ping\n" << r.out << r.err;
        }
        if (behindLauncher()) {
            r = coreTest(bound, v2rayOnlyCore(tempHome_.root() / "v2ray-only"));
            EXPECT_EQ(r.status, 1) << "bound ping, v2ray alone\n" << r.out << r.err;
            EXPECT_NE(r.err.find("sockopt.interface"), std::string::npos) << r.err;
        }
    }
}
