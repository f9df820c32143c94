#include <gtest/gtest.h>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"

using fixtures::json;

namespace {

// Outbounds de-1, nl-1, nl-2 behind a balancer "b" with the selectors nl- and de- and the
// given cost table; the catch-all rule names the balancer.
Json balanced(const Json& costs = Json(), const char* lastRule = nullptr) {
    Json config = json(R"({"outbounds":[{"tag":"de-1","protocol":"vless"},
        {"tag":"nl-1","protocol":"vless"},{"tag":"direct","protocol":"freedom"},
        {"tag":"nl-2","protocol":"trojan"},{"tag":"block","protocol":"blackhole"}],
        "routing":{"balancers":[{"tag":"b","selector":["nl-","de-"]}],
                   "rules":[{"ip":["geoip:private"],"outboundTag":"direct"},
                            {"network":"tcp,udp","balancerTag":"b"}]}})");
    if (!costs.is_null())
        config["routing"]["balancers"][0]["strategy"] = {{"type", "leastPing"},
                                                         {"settings", {{"costs", costs}}}};
    if (lastRule) config["routing"]["rules"].push_back(json(lastRule));
    return config;
}

using Routes = std::vector<std::string>;

}  // namespace

TEST(CfgPing, RoutesFollowSelectorsThenCosts) {
    struct {
        const char* what;
        Json config;
        Routes routes;
    } cases[] = {
        {"no cost table: selector order, then outbound order",
         balanced(),
         {"nl-1", "nl-2", "de-1"}},
        {"number and regexp costs",
         balanced(
             json(R"([{"match":"nl-2","value":1},{"regexp":true,"match":"^de","value":"5"}])")),
         {"nl-2", "de-1", "nl-1"}},
        {"regexp is searched, not anchored",
         balanced(json(R"([{"regexp":true,"match":"-1","value":2}])")),
         {"nl-1", "de-1", "nl-2"}},
        {"equal costs keep selector order",
         balanced(json(R"([{"regexp":true,"match":".","value":3}])")),
         {"nl-1", "nl-2", "de-1"}},
        {"texts that are not wholly numbers cost 1e9",
         balanced(json(R"([{"match":"de-1","value":" 5"},{"match":"nl-2","value":"abc"},
                           {"match":"nl-1","value":"7x"},{"match":"x","value":0}])")),
         {"nl-1", "nl-2", "de-1"}},
        {"infinities are no decimal numbers",
         balanced(json(R"([{"match":"de-1","value":"-inf"},{"match":"nl-1","value":"INF"},
                           {"match":"nl-2","value":"infinity"}])")),
         {"nl-1", "nl-2", "de-1"}},
        {"nor are their signed and long forms",
         balanced(json(R"([{"match":"nl-1","value":"+inf"},{"match":"de-1","value":"-Infinity"},
                           {"match":"nl-2","value":"nan"}])")),
         {"nl-1", "nl-2", "de-1"}},
        {"a numeric text and a negative number",
         balanced(json(R"([{"match":"de-1","value":"2.5"},{"match":"nl-2","value":-1}])")),
         {"nl-2", "de-1", "nl-1"}},
        {"regexp not true compares exactly; a bad expression matches nothing",
         balanced(json(R"([{"match":"^de","regexp":"true","value":1},{"match":"(","regexp":true,
                           "value":1},{"match":"nl-2","value":null}])")),
         {"nl-1", "nl-2", "de-1"}},
        {"the first matching entry decides",
         balanced(json(R"([7,{"match":"de-1","value":9},{"match":"de-1","value":0}])")),
         {"de-1", "nl-1", "nl-2"}},
        {"a last rule to a non-candidate is passed over",
         balanced(Json(), R"({"network":"tcp","outboundTag":"block"})"),
         {"nl-1", "nl-2", "de-1"}},
        {"a last rule to a candidate decides",
         balanced(Json(), R"({"outboundTag":"nl-2"})"),
         {"nl-2"}},
        {"a balancer that does not exist", balanced(Json(), R"({"balancerTag":"gone"})"), {"nl-1"}},
        {"no rules at all: the main tag",
         json(
             R"({"outbounds":[{"tag":"x","protocol":"vless"},{"tag":"main","protocol":"vless"}]})"),
         {"main"}},
        {"link configuration", fixtures::linkConfig(), {"proxy"}},
        {"only freedom and blackhole",
         json(
             R"({"outbounds":[{"tag":"d","protocol":"freedom"},{"tag":"b","protocol":"blackhole"}]})"),
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Cfg::pingRoutes(c.config), c.routes);
    }
}

TEST(CfgPing, SelectorsWithNoMemberFallBackToTheMainTag) {
    Json config = balanced();
    config["routing"]["balancers"][0]["selector"] = json(R"(["", "fr-", 5])");
    EXPECT_EQ(Cfg::pingRoutes(config), Routes{"de-1"});  // main: the first candidate
}

TEST(CfgPing, RunawayCostExpressionMatchesNothing) {
    Json config = json(R"({"outbounds":[{"tag":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
        "protocol":"vless"},{"tag":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","protocol":"vless"}],
        "routing":{"balancers":[{"tag":"b","selector":["a"],"strategy":{"settings":{"costs":[
            {"regexp":true,"match":"^(a+)+$","value":1}]}}}],"rules":[{"balancerTag":"b"}]}})");
    EXPECT_EQ(Cfg::pingRoutes(config), (Routes{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"}));
}

TEST(CfgPing, RouteCountIsAtLeastOneAndLeavesTheProfileAlone) {
    auto balancedProfile = fixtures::profile(balanced());
    auto none = fixtures::profile(json(R"({"outbounds":[{"protocol":"freedom"}]})"));
    auto untagged = fixtures::profile(json(R"({"outbounds":[{"protocol":"vless"}]})"));
    const Json before = untagged->config();
    EXPECT_EQ(Cfg::pingRouteCount(*balancedProfile), 3);
    EXPECT_EQ(Cfg::pingRouteCount(*none), 1);
    EXPECT_EQ(Cfg::pingRouteCount(*untagged), 1);
    EXPECT_EQ(untagged->config(), before);
}

TEST(CfgPing, LinkServerWithOnePortIsTheWholeTree) {
    Json config = fixtures::linkConfig();
    config["remarks"] = "NL";
    config["dns"] = json(R"({"servers":["1.1.1.1"]})");
    config["observatory"] = json(R"({"subjectSelector":["proxy"]})");
    config["stats"] = Json::object();
    config["inbounds"] = json(R"([{"port":1080,"protocol":"socks"}])");
    auto p = fixtures::profile(config);
    Json out = json(Cfg::buildForPing(*p, {20123}));

    Json expected = {
        {"log", {{"loglevel", "none"}, {"access", "none"}}},
        {"inbounds", json(R"([{"tag":"ping-in-0","listen":"127.0.0.1","port":20123,
                               "protocol":"http"}])")},
        {"outbounds", fixtures::linkConfig()["outbounds"]},
        {"routing", json(R"({"domainStrategy":"AsIs","rules":[
            {"type":"field","inboundTag":["ping-in-0"],"outboundTag":"proxy"},
            {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]})")},
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(p->config(), config);
}

TEST(CfgPing, PortsMapToRoutesAndSurplusPortsToRouteZero) {
    Json many = json(R"({"outbounds":[],"routing":{"balancers":[{"tag":"b","selector":["s"]}],
                         "rules":[{"balancerTag":"b"}]}})");
    for (int i = 0; i < 10; ++i)
        many["outbounds"].push_back({{"tag", "s" + std::to_string(i)}, {"protocol", "vless"}});
    struct {
        const char* what;
        Json config;
        std::vector<int> ports;
        Routes inboundRoutes;
    } cases[] = {
        {"10 routes, 8 ports",
         many,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}},
        {"1 route, 3 ports", fixtures::linkConfig(), {1, 2, 3}, {"proxy", "proxy", "proxy"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json out = json(Cfg::buildForPing(*fixtures::profile(c.config), c.ports));
        const Json& rules = out["routing"]["rules"];
        ASSERT_EQ(rules.size(), c.ports.size() + 1);
        for (size_t i = 0; i < c.ports.size(); ++i) {
            std::string in = "ping-in-" + std::to_string(i);
            EXPECT_EQ(out["inbounds"][i]["tag"], in);
            EXPECT_EQ(out["inbounds"][i]["port"], c.ports[i]);
            EXPECT_EQ(rules[i]["inboundTag"], Json::array({in}));
            EXPECT_EQ(rules[i]["outboundTag"], c.inboundRoutes[i]);
        }
        EXPECT_EQ(rules.back()["outboundTag"], c.inboundRoutes[0]);
        EXPECT_EQ(rules.back()["network"], "tcp,udp");
    }
}

TEST(CfgPing, ServerMembersThatWouldDisturbAProbeAreRemovedOnlyWithRoutes) {
    const char* members[] = {"dns", "observatory", "burstObservatory", "stats",
                             "api", "metrics",     "reverse",          "fakedns"};
    Json withRoutes = balanced();
    Json withoutRoutes = json(R"({"outbounds":[{"tag":"d","protocol":"freedom"}],
        "routing":{"rules":[{"outboundTag":"d"}]}})");
    for (Json* c : {&withRoutes, &withoutRoutes})
        for (const char* m : members) (*c)[m] = {{"x", 1}};

    Json out = json(Cfg::buildForPing(*fixtures::profile(withRoutes), {1, 2}));
    for (const char* m : members) EXPECT_FALSE(out.contains(m)) << m;
    EXPECT_FALSE(out["routing"].contains("balancers"));

    // Without routes the server's members stay, but for the two that can listen on their own.
    out = json(Cfg::buildForPing(*fixtures::profile(withoutRoutes), {1}));
    for (const char* m : members)
        EXPECT_EQ(out.contains(m), std::string(m) != "api" && std::string(m) != "metrics") << m;
    EXPECT_EQ(out["routing"], withoutRoutes["routing"]);
    EXPECT_EQ(out["inbounds"][0]["tag"], "ping-in-0");
}

TEST(CfgPing, UntaggedOutboundIsMeasuredUnderItsPositionTag) {
    Json config = json(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},
        {"tag":"block","protocol":"blackhole"},{"protocol":"vless","settings":{}}]})");
    Json out = json(Cfg::buildForPing(*fixtures::profile(config), {5}));
    EXPECT_EQ(out["outbounds"][2]["tag"], "ping-main-2");
    EXPECT_EQ(out["routing"]["rules"][0]["outboundTag"], "ping-main-2");
}
