// Which outbound carries the traffic, where the catch-all rule points, and interface binding.
#include <algorithm>
#include <map>

#include "coreconfig/cfg.h"
#include "coreconfig/tree.h"

namespace Cfg {

using namespace tree;

// Rules are read from last to first, because a catch-all stands at the end, and their conditions
// are not looked at: the first rule found that leads to a candidate decides. With candidates "a-1"
// and "b-1" and a last rule whose balancer selects "b", the result is "b-1". When no rule helps, a
// candidate tagged "main" is taken, then the first one.
std::optional<std::string> mainOutbound(Json& config) {
    if (config.is_null()) config = Json::object();
    if (!config.is_object()) return std::nullopt;

    Json& outbounds = arrayAt(config, "outbounds");
    std::vector<std::string> candidates;
    for (size_t i = 0; i < outbounds.size(); ++i) {
        Json& ob = outbounds[i];
        if (!ob.is_object() || excluded(protocolOf(ob), Exclusion::candidate)) continue;
        std::string tag = tagOf(ob);
        if (tag.empty()) {
            // The position counts excluded outbounds too: after a freedom outbound at 0, an
            // untagged proxy at 1 becomes "ping-main-1". The tag goes into the tree so that
            // pingRoutes() and the rules built from it can name this outbound.
            tag = "ping-main-" + std::to_string(i);
            ob["tag"] = tag;
        }
        candidates.push_back(tag);
    }
    if (candidates.empty()) return std::nullopt;

    auto isCandidate = [&](const std::string& t) {
        return std::find(candidates.begin(), candidates.end(), t) != candidates.end();
    };

    std::map<std::string, std::vector<std::string>> balancers;
    for (const Json& b : balancersOf(config)) {
        if (b.is_object()) balancers[tagOf(b)] = selectorsOf(b);
    }

    const Json& rules = rulesOf(config);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (!it->is_object()) continue;
        std::string balancerTag = S(J::get(*it, "balancerTag"));
        if (!balancerTag.empty()) {
            auto b = balancers.find(balancerTag);
            if (b != balancers.end()) {
                for (const auto& s : b->second) {
                    // A selector is a tag prefix, but an exact match wins: "de" picks a candidate
                    // "de" even when "de-2" stands before it.
                    if (isCandidate(s)) return s;
                    for (const auto& c : candidates)
                        if (c.starts_with(s)) return c;
                }
            }
        }
        // Also reached when the rule's balancer is unknown or selects no candidate.
        std::string outboundTag = S(J::get(*it, "outboundTag"));
        if (isCandidate(outboundTag)) return outboundTag;
    }
    if (isCandidate("main")) return "main";
    return candidates.front();
}

// Unlike mainOutbound(), this changes nothing in the tree and returns the balancer itself, not one
// of its members, so a rule built from the result keeps balancing.
std::optional<Json> vpnTarget(const Json& config) {
    std::vector<const Json*> outbounds;
    for (const Json& ob : arrayOf(config, "outbounds"))
        if (ob.is_object()) outbounds.push_back(&ob);

    std::vector<std::string> balancerTags;
    for (const Json& b : balancersOf(config)) balancerTags.push_back(tagOf(b));

    auto isProxy = [&](const std::string& tag) {
        if (tag.empty()) return false;
        for (const Json* ob : outbounds)
            if (tagOf(*ob) == tag && !excluded(protocolOf(*ob), Exclusion::proxy)) return true;
        return false;
    };

    const Json& rules = rulesOf(config);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (!it->is_object()) continue;
        std::string balancerTag = S(J::get(*it, "balancerTag"));
        if (!balancerTag.empty() &&
            std::find(balancerTags.begin(), balancerTags.end(), balancerTag) != balancerTags.end())
            return Json{{"balancerTag", balancerTag}};
        std::string outboundTag = S(J::get(*it, "outboundTag"));
        if (isProxy(outboundTag)) return Json{{"outboundTag", outboundTag}};
    }
    // The core sends traffic that no rule matches to its first outbound, so only that one is
    // tried. If it is untagged or a freedom outbound, there is no target and addRuDirect() adds
    // nothing.
    if (!outbounds.empty()) {
        std::string first = tagOf(*outbounds.front());
        if (isProxy(first)) return Json{{"outboundTag", first}};
    }
    return std::nullopt;
}

// Freedom outbounds are bound as well, so direct traffic also leaves through `interfaceName`. An
// interface already set is overwritten.
std::string bindOutbounds(const std::string& json, const std::string& interfaceName) {
    auto parsed = J::parse(json);
    if (!parsed || !parsed->is_object()) return json;
    Json& config = *parsed;
    auto it = config.find("outbounds");
    if (it == config.end() || !it->is_array()) return json;

    for (Json& ob : *it) {
        if (!ob.is_object() || excluded(protocolOf(ob), Exclusion::binding)) continue;
        Json& stream = objectAt(ob, "streamSettings");
        Json& sockopt = objectAt(stream, "sockopt");
        // A chained outbound leaves through the outbound it names, which is bound itself.
        if (!sockopt.contains("dialerProxy")) sockopt["interface"] = interfaceName;
    }
    return J::str(config);
}

}  // namespace Cfg
