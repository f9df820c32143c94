#include <gtest/gtest.h>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"

using fixtures::json;

namespace {

struct TargetCase {
    const char* what;
    const char* config;
    const char* main;    // "" for nothing
    const char* target;  // JSON text, "" for nothing
};

// Outbounds de-1 and de-2 behind balancer b, with the selector(s) given.
std::string balanced(const char* selector) {
    return std::string(R"({"outbounds":[{"tag":"de-1","protocol":"vless"},)"
                       R"({"tag":"de-2","protocol":"vless"}],"routing":{"balancers":[)"
                       R"({"tag":"b","selector":)") +
           selector + R"(}],"rules":[{"type":"field","network":"tcp,udp","balancerTag":"b"}]}})";
}

const std::string prefixSel = balanced(R"(["de-"])");
const std::string exactSel = balanced(R"(["de-2"])");
const std::string secondSel = balanced(R"(["xx","de-2"])");

const TargetCase targetCases[] = {
    {"link configuration", nullptr, "proxy", R"({"outboundTag":"proxy"})"},
    {"balancer selector matches by prefix, first candidate", prefixSel.c_str(), "de-1",
     R"({"balancerTag":"b"})"},
    {"balancer selector matches exactly", exactSel.c_str(), "de-2", R"({"balancerTag":"b"})"},
    {"second selector matches exactly", secondSel.c_str(), "de-2", R"({"balancerTag":"b"})"},
    {"last catch-all to a blackhole is passed over",
     R"({"outbounds":[{"tag":"nl","protocol":"vless"},{"tag":"block","protocol":"blackhole"}],
        "routing":{"rules":[{"network":"tcp,udp","outboundTag":"nl"},
                            {"network":"tcp,udp","outboundTag":"block"}]}})",
     "nl", R"({"outboundTag":"nl"})"},
    {"no rule decides: main wins over the first candidate; the first outbound is no proxy",
     R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"x","protocol":"trojan"},
                      {"tag":"main","protocol":"vless"}],
        "routing":{"rules":[{"ip":["geoip:private"],"outboundTag":"direct"}]}})",
     "main", ""},
    {"no rule decides: the first outbound is a proxy",
     R"({"outbounds":[{"tag":"x","protocol":"trojan"},{"tag":"main","protocol":"vless"}]})", "main",
     R"({"outboundTag":"x"})"},
    {"unknown balancer: both go on to the same rule's outboundTag",
     R"({"outbounds":[{"tag":"a","protocol":"vless"},{"tag":"z","protocol":"vless"}],
        "routing":{"rules":[{"balancerTag":"missing","outboundTag":"z"}]}})",
     "z", R"({"outboundTag":"z"})"},
    {"an outbound without protocol is a proxy for the target but no candidate",
     R"({"outbounds":[{"tag":"odd"},{"tag":"p","protocol":"vless"}],
        "routing":{"rules":[{"outboundTag":"odd"}]}})",
     "p", R"({"outboundTag":"odd"})"},
    {"a tag shared by a freedom and a proxy outbound is a proxy",
     R"({"outbounds":[{"tag":"t","protocol":"freedom"},{"tag":"t","protocol":"vless"}],
        "routing":{"rules":[{"outboundTag":"t"}]}})",
     "t", R"({"outboundTag":"t"})"},
    {"only freedom and blackhole", R"({"outbounds":[{"tag":"d","protocol":"freedom"},
        {"tag":"b","protocol":"blackhole"}],"routing":{"rules":[{"outboundTag":"d"}]}})",
     "", ""},
    {"wrongly typed members are absent",
     R"({"outbounds":{"tag":"x"},"routing":{"rules":"all","balancers":5}})", "", ""},
    {"non-object elements are skipped",
     R"({"outbounds":[7,"s",{"tag":"p","protocol":"vless"}],"routing":{"rules":[null,
        {"outboundTag":"p"}],"balancers":[1]}})",
     "p", R"({"outboundTag":"p"})"},
};

}  // namespace

TEST(CfgTargets, MainOutboundAndVpnTarget) {
    for (const auto& c : targetCases) {
        SCOPED_TRACE(c.what);
        Json config = c.config ? json(c.config) : fixtures::linkConfig();
        Json before = config;
        auto target = Cfg::vpnTarget(config);
        EXPECT_EQ(config, before) << "vpnTarget changes nothing";
        EXPECT_EQ(target ? J::str(*target) : "", std::string(c.target));
        auto main = Cfg::mainOutbound(config);
        EXPECT_EQ(main.value_or(""), std::string(c.main));
    }
}

TEST(CfgTargets, MainOutboundTagsUntaggedCandidatesByPosition) {
    Json config = json(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},
        {"protocol":"vless"},{"protocol":"freedom"},{"tag":"","protocol":"trojan"},"x"]})");
    EXPECT_EQ(Cfg::mainOutbound(config).value_or(""), "ping-main-1");
    EXPECT_EQ(config["outbounds"], json(R"([{"tag":"direct","protocol":"freedom"},
        {"tag":"ping-main-1","protocol":"vless"},{"protocol":"freedom"},
        {"tag":"ping-main-3","protocol":"trojan"},"x"])"));
}

TEST(CfgTargets, MainOutboundAlwaysWritesOutboundsBack) {
    Json none = json(R"({"routing":{}})");
    EXPECT_FALSE(Cfg::mainOutbound(none));
    EXPECT_EQ(none, json(R"({"routing":{},"outbounds":[]})"));
    Json wrong = json(R"({"outbounds":"proxy"})");
    EXPECT_FALSE(Cfg::mainOutbound(wrong));
    EXPECT_EQ(wrong, json(R"({"outbounds":[]})"));
    Json notObject = json("[1,2]");
    EXPECT_FALSE(Cfg::mainOutbound(notObject));
    EXPECT_EQ(notObject, json("[1,2]"));
}

TEST(CfgBind, BindsEveryOutboundButBlackholeDnsLoopbackAndChained) {
    std::string in = R"({"outbounds":[
        {"tag":"proxy","protocol":"vless","streamSettings":{"network":"ws","sockopt":{"mark":3}}},
        {"tag":"direct","protocol":"freedom"},
        {"tag":"block","protocol":"blackhole"},
        {"tag":"dns","protocol":"dns"},
        {"tag":"lo","protocol":"loopback"},
        {"tag":"hop","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"proxy"}}},
        {"tag":"bad","protocol":"vless","streamSettings":"x"},
        42],"routing":{"rules":[]}})";
    auto out = J::parse(Cfg::bindOutbounds(in, "eth0"));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["outbounds"], json(R"([
        {"tag":"proxy","protocol":"vless",
         "streamSettings":{"network":"ws","sockopt":{"mark":3,"interface":"eth0"}}},
        {"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"interface":"eth0"}}},
        {"tag":"block","protocol":"blackhole"},
        {"tag":"dns","protocol":"dns"},
        {"tag":"lo","protocol":"loopback"},
        {"tag":"hop","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"proxy"}}},
        {"tag":"bad","protocol":"vless","streamSettings":{"sockopt":{"interface":"eth0"}}},
        42])"));
    EXPECT_EQ((*out)["routing"], json(R"({"rules":[]})"));
}

TEST(CfgBind, TextThatIsNoConfigurationComesBackUnchanged) {
    for (std::string in : {"not json", "", "[1]", R"({"outbounds":{}})", R"({"log": {}})"})
        EXPECT_EQ(Cfg::bindOutbounds(in, "wlan0"), in);
    // A configuration is re-encoded compactly even when nothing is bound.
    EXPECT_EQ(Cfg::bindOutbounds("{\"outbounds\": [ ] , \"x\" :1}", "wlan0"),
              R"({"outbounds":[],"x":1})");
}

TEST(CfgBypass, Names) {
    struct {
        const char* name;
        bool bypass;
    } cases[] = {
        {"Обход белых списков", true},
        {"🇷🇺 ОБХОД", true},
        {"Прямой обход", false},
        {"ПРЯМОЕ подключение LTE", false},
        {"Россия T2", true},
        {"t2-fast", true},
        {"AT2X", false},
        {"Netherlands", false},
        {"Белый список", true},
        {"белые списки МТС", true},
        {"Whitelist DE", true},
        {"Мегафон", true},
        {"Beeline", true},
        {"Германия", false},
    };
    for (const auto& c : cases) {
        auto p = fixtures::profile(fixtures::linkConfig(), c.name);
        EXPECT_EQ(Cfg::bypass(*p), c.bypass) << c.name;
    }
}
