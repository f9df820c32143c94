#include <gtest/gtest.h>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "storage/paths.h"
#include "support/temp_home.h"

using fixtures::json;

namespace {

Json build(const Profile& p, bool ruDirect = false, bool preparingTun = false) {
    std::string text = Cfg::buildFromProfile(p, 10808, 10809, ruDirect, preparingTun);
    auto v = J::parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(Json());
}

std::vector<std::string> ruleTargets(const Json& config) {
    std::vector<std::string> out;
    for (const Json& r : config["routing"]["rules"])
        out.push_back(S(J::get(r, "outboundTag")) + S(J::get(r, "balancerTag")));
    return out;
}

std::vector<std::string> outboundTags(const Json& config) {
    std::vector<std::string> out;
    for (const Json& o : config["outbounds"]) out.push_back(S(J::get(o, "tag")));
    return out;
}

class CfgProxy : public TempHomeTest {};

}  // namespace

TEST_F(CfgProxy, LinkServerWithRussianDirectIsTheWholeTree) {
    auto p = fixtures::profile(fixtures::linkConfig());
    const Json original = p->config();
    std::string text = Cfg::buildFromProfile(*p, 10808, 10809, true);

    Json expected = fixtures::linkConfig();
    Json socksHttp = json(R"(["socks-in","http-in"])");
    expected["log"] = {
        {"loglevel", "warning"}, {"error", Paths::xrayLog().string()}, {"access", "none"}};
    expected["inbounds"] = json(R"([
        {"tag":"socks-in","listen":"127.0.0.1","port":10808,"protocol":"socks",
         "settings":{"udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}},
        {"tag":"http-in","listen":"127.0.0.1","port":10809,"protocol":"http",
         "sniffing":{"enabled":true,"destOverride":["http","tls"]}}])");
    expected["outbounds"].push_back(json(R"({"tag":"ru-direct","protocol":"freedom"})"));
    expected["outbounds"].push_back(json(R"({"tag":"kv-dns-out","protocol":"dns"})"));
    expected["outbounds"].push_back(json(R"({"tag":"kv-block","protocol":"blackhole"})"));
    Json& rules = expected["routing"]["rules"];
    Json ownRules = rules;
    rules = Json::array();
    rules.push_back({{"type", "field"},
                     {"inboundTag", socksHttp},
                     {"port", "53"},
                     {"outboundTag", "kv-dns-out"}});
    rules.push_back({{"type", "field"},
                     {"inboundTag", socksHttp},
                     {"ip", json(R"(["::/0"])")},
                     {"outboundTag", "kv-block"}});
    Json blocked = Json::array();
    for (const auto& d : Cfg::ruBlocked()) blocked.push_back(d);
    rules.push_back({{"type", "field"}, {"domain", blocked}, {"outboundTag", "proxy"}});
    rules.push_back(
        json(R"({"type":"field","domain":["geosite:category-ru"],"outboundTag":"ru-direct"})"));
    for (const Json& r : ownRules) rules.push_back(r);
    expected["dns"] = json(R"({"servers":["1.1.1.1","8.8.8.8"],"queryStrategy":"UseIPv4"})");

    EXPECT_EQ(json(text), expected);
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes are not escaped";
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(p->config(), original) << "the stored profile is never changed";
}

TEST_F(CfgProxy, RussianDirectOnlyWhenAskedAllowedAndTargeted) {
    Json balancer = json(R"({"outbounds":[{"tag":"de-1","protocol":"vless"}],
        "routing":{"balancers":[{"tag":"b","selector":["de-"]}],
                   "rules":[{"network":"tcp,udp","balancerTag":"b"}]}})");
    Json noProxy = json(R"({"outbounds":[{"tag":"d","protocol":"freedom"},
        {"tag":"x","protocol":"blackhole"}],"routing":{"rules":[{"outboundTag":"d"}]}})");
    Json hasRuDirect = fixtures::linkConfig();
    hasRuDirect["outbounds"].push_back(json(R"({"tag":"ru-direct","protocol":"freedom","x":1})"));
    struct {
        const char* what;
        Json config;
        const char* name;
        bool ruDirect;
        std::vector<std::string> outbounds;
        std::vector<std::string> rules;
    } cases[] = {
        {"off",
         fixtures::linkConfig(),
         "NL",
         false,
         {"proxy", "direct", "block", "kv-dns-out", "kv-block"},
         {"kv-dns-out", "kv-block", "direct", "proxy"}},
        {"bypass server",
         fixtures::linkConfig(),
         "Обход белых списков",
         true,
         {"proxy", "direct", "block", "kv-dns-out", "kv-block"},
         {"kv-dns-out", "kv-block", "direct", "proxy"}},
        {"balancer target",
         balancer,
         "DE",
         true,
         {"de-1", "ru-direct", "kv-dns-out", "kv-block"},
         {"kv-dns-out", "kv-block", "b", "ru-direct", "b"}},
        {"no proxy outbound",
         noProxy,
         "DE",
         true,
         {"d", "x", "kv-dns-out", "kv-block"},
         {"kv-dns-out", "kv-block", "d"}},
        {"ru-direct already there",
         hasRuDirect,
         "DE",
         true,
         {"proxy", "direct", "block", "ru-direct", "kv-dns-out", "kv-block"},
         {"kv-dns-out", "kv-block", "proxy", "ru-direct", "direct", "proxy"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json out = build(*fixtures::profile(c.config, c.name), c.ruDirect);
        EXPECT_EQ(outboundTags(out), c.outbounds);
        EXPECT_EQ(ruleTargets(out), c.rules);
    }
    // The existing ru-direct outbound is kept as it is.
    Json out = build(*fixtures::profile(hasRuDirect), true);
    EXPECT_EQ(out["outbounds"][3], json(R"({"tag":"ru-direct","protocol":"freedom","x":1})"));
    // A balancer target is carried as balancerTag.
    out = build(*fixtures::profile(balancer), true);
    EXPECT_EQ(J::get(out["routing"]["rules"][2], "balancerTag"), "b");
    EXPECT_FALSE(out["routing"]["rules"][2].contains("outboundTag"));
}

TEST_F(CfgProxy, DnsServersArePrunedOfLocalResolvers) {
    struct {
        const char* what;
        const char* servers;
        const char* expected;
    } cases[] = {
        {"mixed", R"(["localhost",{"address":"::1"},
            {"address":"192.0.2.53","queryStrategy":"UseIP"},"192.0.2.54"])",
         R"([{"address":"192.0.2.53","queryStrategy":"UseIPv4"},"192.0.2.54"])"},
        {"only loopback", R"(["127.0.0.1"])", R"(["1.1.1.1","8.8.8.8"])"},
        {"case is folded", R"(["LocalHost",{"address":"LOCALHOST","port":53}])",
         R"(["1.1.1.1","8.8.8.8"])"},
        {"objects without address stay, untouched", R"([{"port":53},{"address":"9.9.9.9"}])",
         R"([{"port":53},{"address":"9.9.9.9"}])"},
        {"wrongly typed servers", R"("8.8.4.4")", R"(["1.1.1.1","8.8.8.8"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json config = fixtures::linkConfig();
        config["dns"] = {{"servers", json(c.servers)}, {"tag", "dns-in"}};
        Json out = build(*fixtures::profile(config));
        EXPECT_EQ(
            out["dns"],
            (Json{{"servers", json(c.expected)}, {"tag", "dns-in"}, {"queryStrategy", "UseIPv4"}}));
    }
}

TEST_F(CfgProxy, ServerLogInboundsAndRemarksAreReplaced) {
    Json config = fixtures::linkConfig();
    config["remarks"] = "🇳🇱 NL";
    config["log"] = {{"loglevel", "debug"}};
    config["inbounds"] = json(R"([{"tag":"mine","port":1080,"protocol":"socks"}])");
    config["observatory"] = {{"subjectSelector", json(R"(["proxy"])")}};
    config["routing"]["balancers"] = json(R"([{"tag":"b","selector":["p"]}])");
    Json out = build(*fixtures::profile(config));
    EXPECT_FALSE(out.contains("remarks"));
    EXPECT_EQ(out["log"]["loglevel"], "warning");
    EXPECT_EQ(out["inbounds"], Cfg::inbounds(10808, 10809));
    EXPECT_EQ(out["observatory"], config["observatory"]);
    EXPECT_EQ(out["routing"]["balancers"], config["routing"]["balancers"]);
    EXPECT_EQ(out["routing"]["domainStrategy"], "IPIfNonMatch");
    // The DNS rule's port is a string while the inbound ports are integers.
    EXPECT_EQ(out["routing"]["rules"][0]["port"], "53");
    EXPECT_TRUE(out["inbounds"][0]["port"].is_number_integer());
}

TEST_F(CfgProxy, PreparingTunLeavesOutTheIpv4OnlyStep) {
    Json out = build(*fixtures::profile(fixtures::linkConfig()), true, true);
    EXPECT_EQ(outboundTags(out),
              (std::vector<std::string>{"proxy", "direct", "block", "ru-direct"}));
    EXPECT_EQ(ruleTargets(out),
              (std::vector<std::string>{"proxy", "ru-direct", "direct", "proxy"}));
    EXPECT_FALSE(out.contains("dns"));
}

TEST_F(CfgProxy, OddShapesAreRebuiltNotFailed) {
    struct {
        const char* what;
        const char* config;
    } cases[] = {
        {"empty", "{}"},
        {"not an object", "[1,2,3]"},
        {"wrong types", R"({"outbounds":"x","routing":[],"dns":"1.1.1.1","log":7})"},
        {"routing rules not an array", R"({"outbounds":[{"tag":"p","protocol":"vless"}],
            "routing":{"rules":{"a":1}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json out = build(*fixtures::profile(json(c.config)), true);
        ASSERT_TRUE(out.is_object());
        EXPECT_EQ(outboundTags(out).back(), "kv-block");
        EXPECT_EQ(ruleTargets(out).at(0), "kv-dns-out");
        EXPECT_EQ(out["dns"]["servers"], json(R"(["1.1.1.1","8.8.8.8"])"));
    }
}

TEST_F(CfgProxy, TextThatCannotBeEncodedGivesNull) {
    Json config = fixtures::linkConfig();
    config["outbounds"][0]["bad"] = std::string("\xff\xfe");
    auto p = fixtures::profile(config);
    EXPECT_EQ(Cfg::buildFromProfile(*p, 1, 2), "null");
}
