// The proxy-mode configuration: the server's own configuration with the client's inbounds and
// log, optional Russian-direct routing, and IPv4-only DNS and routing.
#include <algorithm>

#include "coreconfig/cfg.h"
#include "coreconfig/tree.h"
#include "storage/paths.h"
#include "text/unicode_text.h"

namespace Cfg {

using namespace tree;

// The first call removes the exact spelling too, since the builders write their own "log" and
// "inbounds" afterwards. The second removes only variants: "Routing" goes, while "routing" stays
// for the builders to extend.
void dropServerListeners(Json& config) {
    eraseAsRead(config, {"log", "inbounds", "inbound", "inboundDetour", "api", "metrics"}, false);
    eraseAsRead(config, {"outbounds", "routing", "dns"}, true);
}

// Only the SOCKS inbound carries UDP, so only it sniffs for QUIC.
Json inbounds(int socks, int http) {
    return Json::array({
        {{"tag", socksInTag},
         {"listen", listenAddress},
         {"port", socks},
         {"protocol", "socks"},
         {"settings", {{"udp", true}}},
         {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}}}},
        {{"tag", httpInTag},
         {"listen", listenAddress},
         {"port", http},
         {"protocol", "http"},
         {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls"})}}}},
    });
}

void addRuDirect(Json& config) {
    if (!config.is_object()) return;
    // Found before anything is added: without a target the blocked domains would have nowhere to
    // go, so the configuration is left as it was.
    std::optional<Json> target = vpnTarget(config);
    if (!target) return;

    Json& outbounds = arrayAt(config, "outbounds");
    bool have = std::any_of(outbounds.begin(), outbounds.end(), [](const Json& ob) {
        return ob.is_object() && tagOf(ob) == ruDirectTag;
    });
    if (!have) outbounds.push_back({{"tag", ruDirectTag}, {"protocol", "freedom"}});

    Json& routing = objectAt(config, "routing");
    Json& rules = arrayAt(routing, "rules");
    Json blocked = {{"type", "field"}, {"domain", strings(ruBlocked())}};
    // Adds the single member of the target, such as {"balancerTag": "b"}, to the rule.
    blocked.update(*target);
    Json direct = {
        {"type", "field"}, {"domain", Json::array({ruSiteList})}, {"outboundTag", ruDirectTag}};
    // The core takes the first matching rule. Each insertion goes to the front, so the order
    // becomes blocked, direct, then the server's own rules; the other way round, a blocked domain
    // that is also in the Russian list would go direct.
    rules.insert(rules.begin(), std::move(direct));
    rules.insert(rules.begin(), std::move(blocked));
}

// Call this after the other rules have been added: its two rules must stand before them to see DNS
// and IPv6 traffic first. Each call appends its two outbounds again, so it should run once per
// configuration.
void ipv4Only(Json& config, const std::vector<std::string>& inboundTags) {
    if (!config.is_object()) return;
    Json& dns = objectAt(config, "dns");
    Json servers = Json::array();
    for (const Json& server : arrayOf(dns, "servers")) {
        std::string address;
        if (server.is_object()) {
            if (!server.contains("address")) {
                servers.push_back(server);
                continue;
            }
            address = S(J::get(server, "address"));
        } else {
            address = S(server);
        }
        address = Text::lower(address);
        // Local resolvers are left out. This also removes the "localhost" that addHosts() enters
        // when the server has no dns object, and the fallback servers then take its place.
        if (address == "localhost" || address == "127.0.0.1" || address == "::1") continue;
        servers.push_back(server);
    }
    if (servers.empty()) servers = strings(fallbackDnsServers);
    // A server's own strategy is changed only where it is present.
    for (Json& server : servers)
        if (server.is_object() && server.contains("queryStrategy"))
            server["queryStrategy"] = "UseIPv4";
    dns["servers"] = std::move(servers);
    dns["queryStrategy"] = "UseIPv4";

    Json& outbounds = arrayAt(config, "outbounds");
    outbounds.push_back({{"tag", ipv6DnsTag}, {"protocol", "dns"}});
    outbounds.push_back({{"tag", ipv6BlockTag}, {"protocol", "blackhole"}});

    Json& routing = objectAt(config, "routing");
    Json& rules = arrayAt(routing, "rules");
    Json tags = strings(inboundTags);
    Json front = Json::array({
        {{"type", "field"}, {"inboundTag", tags}, {"port", "53"}, {"outboundTag", ipv6DnsTag}},
        {{"type", "field"},
         {"inboundTag", tags},
         {"ip", Json::array({"::/0"})},
         {"outboundTag", ipv6BlockTag}},
    });
    // Port 53 comes before ::/0, so a query sent to an IPv6 resolver is still answered by the core
    // instead of being dropped.
    rules.insert(rules.begin(), front.begin(), front.end());
}

std::string buildFromProfile(const Profile& profile, int socks, int http, bool ruDirect,
                             bool preparingTun) {
    Json config = J::copy(profile.config());
    // A profile without a usable tree still gives a configuration with the client's log and
    // inbounds.
    if (!config.is_object()) config = Json::object();
    config.erase("remarks");
    dropServerListeners(config);
    config["log"] = {
        {"loglevel", "warning"}, {"error", Paths::xrayLog().string()}, {"access", "none"}};
    config["inbounds"] = inbounds(socks, http);
    if (ruDirect && !bypass(profile)) addRuDirect(config);
    // When preparing for TUN, buildForTun() makes this call itself, after its private-network rule
    // and with the tun inbound's tag added.
    if (!preparingTun) ipv4Only(config, {std::string(socksInTag), std::string(httpInTag)});
    return J::str(config);
}

}  // namespace Cfg
