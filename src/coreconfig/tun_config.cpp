// The TUN-mode configuration: the proxy-mode one with the tun inbound, private networks kept off
// the proxy, and the servers' own names answered from addresses resolved before the tunnel.
#include "coreconfig/cfg.h"
#include "coreconfig/tree.h"

namespace Cfg {

using namespace tree;

namespace {
Json tunInbound() {
    return {
        {"tag", tunInTag},
        {"protocol", "tun"},
        {"settings", {{"name", "utun"}, {"mtu", 1500}, {"autoOutboundsInterface", "auto"}}},
        {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls", "quic"})}}}};
}

// Lets the core resolve the outbound's server through its own DNS hosts, but only when every
// name it connects to is known: a partly known outbound would still need the system resolver.
void pinOutbound(Json& ob, const TunHosts::HostMap& hosts) {
    std::set<std::string> names = TunHosts::domains(Json{{"outbounds", Json::array({ob})}});
    if (names.empty()) return;
    for (const auto& n : names)
        if (!hosts.count(n)) return;
    Json& sockopt = objectAt(objectAt(ob, "streamSettings"), "sockopt");
    if (sockopt.contains("dialerProxy")) return;
    std::string strategy = S(J::get(sockopt, "domainStrategy"));
    if (strategy.empty() || strategy == "AsIs") sockopt["domainStrategy"] = "UseIPv4";
}

void addHosts(Json& config, const TunHosts::HostMap& hosts) {
    Json dns = J::get(config, "dns");
    if (!dns.is_object()) dns = {{"servers", Json::array({"localhost"})}};
    Json& entries = objectAt(dns, "hosts");
    for (const auto& [domain, addresses] : hosts) {
        if (entries.contains(domain)) continue;
        entries["full:" + domain] = strings(addresses);
    }
    config["dns"] = std::move(dns);
}
}  // namespace

std::string buildForTun(const Profile& profile, int socks, int http, bool ruDirect,
                        const TunHosts::HostMap& hosts) {
    auto parsed = J::parse(buildFromProfile(profile, socks, http, ruDirect, true));
    if (!parsed || !parsed->is_object()) return "";
    Json& config = *parsed;

    arrayAt(config, "inbounds").push_back(tunInbound());

    Json& outbounds = arrayAt(config, "outbounds");
    if (!hosts.empty()) {
        for (Json& ob : outbounds)
            if (ob.is_object() && !excluded(protocolOf(ob), Exclusion::proxy))
                pinOutbound(ob, hosts);
        addHosts(config, hosts);
    }

    std::string directTag;
    for (const Json& ob : outbounds) {
        if (ob.is_object() && protocolOf(ob) == "freedom" && !tagOf(ob).empty()) {
            directTag = tagOf(ob);
            break;
        }
    }
    if (directTag.empty()) {
        directTag = tunDirectTag;
        outbounds.push_back({{"tag", directTag}, {"protocol", "freedom"}});
    }

    Json& rules = arrayAt(objectAt(config, "routing"), "rules");
    rules.insert(rules.begin(), Json{{"type", "field"},
                                     {"inboundTag", Json::array({tunInTag})},
                                     {"ip", Json::array({"geoip:private"})},
                                     {"outboundTag", directTag}});

    ipv4Only(config, {std::string(tunInTag), std::string(socksInTag), std::string(httpInTag)});
    return J::str(config);
}

}  // namespace Cfg
