/*
 * Builds tunnel configurations from small server configurations and checks the JSON that comes
 * out. A server goes in as a profile, mostly through buildTun, which hands the parsed result back
 * to the test; strategyOf and tags then pick out the parts to compare. The first test compares the
 * whole tree, and the later ones each vary one input: the host map, the outbounds, the dns section
 * or the text encoding. The host map matters most, since it decides both the dns hosts entries and
 * which outbounds get the UseIPv4 strategy.
 */
#include <gtest/gtest.h>

#include "coreconfig/cfg.h"
#include "coreconfig/fixtures.h"
#include "storage/paths.h"
#include "support/temp_home.h"

using fixtures::json;

namespace {

class CfgTun : public TempHomeTest {};

// Text that does not parse to an object is reported with the text itself, then replaced by an
// empty object, because EXPECT_TRUE does not stop the test.
Json buildTun(const Json& config, const TunHosts::HostMap& hosts, bool ruDirect = false) {
    std::string text = Cfg::buildForTun(*fixtures::profile(config), 10808, 10809, ruDirect, hosts);
    auto v = J::parse(text);
    EXPECT_TRUE(v && v->is_object()) << text;
    return v.value_or(Json::object());
}

// Keeps one entry for each object in list order, so a comparison also catches rules or outbounds
// that moved.
std::vector<std::string> tags(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const Json& o : list) out.push_back(S(J::get(o, key)));
    return out;
}

// An absent level reads as an empty string at the caller, which is how the case table writes "no
// strategy". The result is a reference, so the configuration it came from has to stay alive while
// it is used.
const Json& strategyOf(const Json& outbound) {
    return J::get(J::get(J::get(outbound, "streamSettings"), "sockopt"), "domainStrategy");
}

}  // namespace

TEST_F(CfgTun, LinkServerWithHostMapIsTheWholeTree) {
    auto p = fixtures::profile(fixtures::linkConfig("vpn.example.org"));
    // A copy taken before the build, to show at the end that building left the profile's own
    // configuration alone.
    const Json original = p->config();
    TunHosts::HostMap hosts = {{"vpn.example.org", {"192.0.2.10", "192.0.2.11"}}};
    Json out = json(Cfg::buildForTun(*p, 10808, 10809, true, hosts));

    // Starts from the same fixture as the input, so whatever is not edited below must come through
    // unchanged.
    Json expected = fixtures::linkConfig("vpn.example.org");
    // JSON arrays compare in order: the rules name tun-in first, although the inbounds list has it
    // last.
    Json allIn = json(R"(["tun-in","socks-in","http-in"])");
    expected["log"] = {
        {"loglevel", "warning"}, {"error", Paths::xrayLog().string()}, {"access", "none"}};
    expected["inbounds"] = Cfg::inbounds(10808, 10809);
    expected["inbounds"].push_back(json(R"({"tag":"tun-in","protocol":"tun",
        "settings":{"name":"utun","mtu":1500,"autoOutboundsInterface":"auto"},
        "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}})"));
    // The first outbound's server name is a key of the host map, so it is resolved to IPv4 through
    // the core's own DNS, where the hosts entries answer.
    expected["outbounds"][0]["streamSettings"]["sockopt"] = {{"domainStrategy", "UseIPv4"}};
    for (const char* o :
         {R"({"tag":"ru-direct","protocol":"freedom"})", R"({"tag":"kv-dns-out","protocol":"dns"})",
          R"({"tag":"kv-block","protocol":"blackhole"})"})
        expected["outbounds"].push_back(json(o));
    Json own = expected["routing"]["rules"];
    Json blocked = Json::array();
    for (const auto& d : Cfg::ruBlocked()) blocked.push_back(d);
    Json rules = Json::array({
        {{"type", "field"}, {"inboundTag", allIn}, {"port", "53"}, {"outboundTag", "kv-dns-out"}},
        {{"type", "field"},
         {"inboundTag", allIn},
         {"ip", json(R"(["::/0"])")},
         {"outboundTag", "kv-block"}},
        json(R"({"type":"field","inboundTag":["tun-in"],"ip":["geoip:private"],
                 "outboundTag":"direct"})"),
        {{"type", "field"}, {"domain", blocked}, {"outboundTag", "proxy"}},
        json(R"({"type":"field","domain":["geosite:category-ru"],"outboundTag":"ru-direct"})"),
    });
    // The server's own rules follow the client's, so they decide only what none of those matched.
    for (const Json& r : own) rules.push_back(r);
    expected["routing"]["rules"] = rules;
    expected["dns"] = json(R"({"servers":["1.1.1.1","8.8.8.8"],
        "hosts":{"full:vpn.example.org":["192.0.2.10","192.0.2.11"]},"queryStrategy":"UseIPv4"})");

    EXPECT_EQ(out, expected);
    EXPECT_EQ(p->config(), original);
}

TEST_F(CfgTun, EmptyHostMapPinsNothingAndAddsNoHosts) {
    Json config = fixtures::linkConfig();
    config["dns"] = json(R"({"servers":["8.8.4.4"]})");
    Json out = buildTun(config, {});
    EXPECT_EQ(tags(out["inbounds"], "tag"),
              (std::vector<std::string>{"socks-in", "http-in", "tun-in"}));
    // Three client rules, then the fixture's own two. With ruDirect false the two rules for
    // Russian domains are absent.
    EXPECT_EQ(tags(out["routing"]["rules"], "outboundTag"),
              (std::vector<std::string>{"kv-dns-out", "kv-block", "direct", "direct", "proxy"}));
    EXPECT_EQ(out["dns"], json(R"({"servers":["8.8.4.4"],"queryStrategy":"UseIPv4"})"));
    EXPECT_FALSE(out["outbounds"][0]["streamSettings"].contains("sockopt"));
}

// Pinning needs every server name of an outbound to be in the map. One unknown name, even only the
// xhttp download host, leaves the whole outbound as it was, since UseIPv4 applies to all of its
// connections.
TEST_F(CfgTun, OutboundsArePinnedOnlyWhenEveryNameIsKnown) {
    // Each outbound is a proxy with the address(es) and sockopt given.
    struct {
        const char* what;
        const char* outbound;
        const char* strategy;  // "" for absent
    } cases[] = {
        {"known name", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]}})",
         "UseIPv4"},
        {"mixed-case name",
         R"({"protocol":"trojan","settings":{"servers":[{"address":"A.Example"}]}})", "UseIPv4"},
        {"IP literal", R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]}})",
         ""},
        {"one of two names unknown", R"({"protocol":"vless","settings":{"vnext":[
            {"address":"a.example"},{"address":"c.example"}]}})",
         ""},
        {"xhttp download host unknown", R"({"protocol":"vless",
            "settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"address":"d.example"}}}}})",
         ""},
        {"chained", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"sockopt":{"dialerProxy":"x"}}})",
         ""},
        {"own strategy kept", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"sockopt":{"domainStrategy":"UseIP"}}})",
         "UseIP"},
        {"AsIs replaced", R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"sockopt":{"domainStrategy":"AsIs"}}})",
         "UseIPv4"},
        {"empty strategy replaced",
         R"({"protocol":"vless","settings":{"vnext":[{"address":"a.example"}]},
            "streamSettings":{"sockopt":{"domainStrategy":""}}})",
         "UseIPv4"},
        {"no protocol counts as a proxy", R"({"settings":{"vnext":[{"address":"b.example"}]}})",
         "UseIPv4"},
        {"freedom is no proxy", R"({"protocol":"freedom","settings":{"address":"a.example"}})", ""},
    };
    TunHosts::HostMap hosts = {{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json ob = json(c.outbound);
        ob["tag"] = "x";
        Json out = buildTun({{"outbounds", Json::array({ob})}}, hosts);
        EXPECT_EQ(S(strategyOf(out["outbounds"][0])), c.strategy);
        // Compares the whole outbound, so an empty sockopt or streamSettings left behind would
        // fail too.
        if (!*c.strategy) {
            EXPECT_EQ(out["outbounds"][0], ob) << "an unpinned outbound is untouched";
        }
    }
}

TEST_F(CfgTun, HostEntriesKeepTheServersOwn) {
    Json config = fixtures::linkConfig("a.example");
    // The server's plain a.example entry wins and gets no full: twin, while its full:b.example has
    // the very key the client writes and so takes the known address.
    config["dns"] = json(R"({"servers":[{"address":"9.9.9.9"}],
        "hosts":{"a.example":"192.0.2.99","full:b.example":"old"}})");
    TunHosts::HostMap hosts = {{"a.example", {"192.0.2.1"}}, {"b.example", {"192.0.2.2"}}};
    Json out = buildTun(config, hosts);
    EXPECT_EQ(out["dns"], json(R"({"servers":[{"address":"9.9.9.9"}],
        "hosts":{"a.example":"192.0.2.99","full:b.example":["192.0.2.2"]},
        "queryStrategy":"UseIPv4"})"));
}

TEST_F(CfgTun, PrivateRuleGoesToTheFirstTaggedFreedomOrKvDirect) {
    struct {
        const char* what;
        const char* outbounds;
        const char* direct;
        // True when no outbound can serve as the direct one and the builder has to append
        // kv-direct itself.
        bool added;
    } cases[] = {
        {"no freedom", R"([{"tag":"p","protocol":"vless"}])", "kv-direct", true},
        {"untagged freedom does not count",
         R"([{"tag":"p","protocol":"vless"},{"protocol":"freedom"},{"tag":"out","protocol":"freedom"}])",
         "out", false},
        {"only an untagged freedom",
         R"([{"tag":"p","protocol":"vless"},{"protocol":"freedom","tag":""}])", "kv-direct", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json out = buildTun({{"outbounds", json(c.outbounds)}}, {});
        // Index 2, because the DNS and IPv6 rules come before it.
        const Json& rule = out["routing"]["rules"][2];
        EXPECT_EQ(rule, (Json{{"type", "field"},
                              {"inboundTag", json(R"(["tun-in"])")},
                              {"ip", json(R"(["geoip:private"])")},
                              {"outboundTag", c.direct}}));
        auto obTags = tags(out["outbounds"], "tag");
        // Counting catches a kv-direct added twice as well as one added without need.
        EXPECT_EQ(std::count(obTags.begin(), obTags.end(), "kv-direct"), c.added ? 1 : 0);
    }
}

TEST_F(CfgTun, NoDnsSectionStartsFromTheLocalResolverWhenHostsAreKnown) {
    Json out = buildTun(fixtures::linkConfig("a.example"), {{"a.example", {"192.0.2.1"}}});
    EXPECT_EQ(out["dns"]["servers"], json(R"(["1.1.1.1","8.8.8.8"])"));
    EXPECT_EQ(out["dns"]["hosts"], json(R"({"full:a.example":["192.0.2.1"]})"));
}

TEST_F(CfgTun, UnencodableIntermediateGivesEmptyText) {
    Json config = fixtures::linkConfig();
    // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so the tree cannot be written
    // as JSON. The builder is called directly, since buildTun would report the empty text as a
    // failure.
    config["outbounds"][0]["bad"] = std::string("\xc3");
    EXPECT_EQ(Cfg::buildForTun(*fixtures::profile(config), 1, 2, false, {}), "");
}
