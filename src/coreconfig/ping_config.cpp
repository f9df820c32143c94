// Configurations of the short-lived cores that measure a server: one local inbound per routing
// alternative, cheapest alternative first.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "coreconfig/cfg.h"
#include "coreconfig/tree.h"
#include "text/pattern.h"

namespace Cfg {

using namespace tree;

namespace {
// A cost: a JSON number, or a text that is wholly a decimal number; anything else the default.
// from_chars also reads "inf", "infinity" and "nan", which are no decimal numbers; a decimal
// text too large for a double fails on its own, so only those give a value that is not finite.
double costValue(const Json& v) {
    if (v.is_number()) return v.get<double>();
    std::string text = S(v);
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
    double d = 0;
    auto [p, ec] = std::from_chars(begin, end, d);
    if (text.empty() || ec != std::errc() || p != end || !std::isfinite(d)) return defaultCost;
    return d;
}

// Searches `pattern` anywhere in `tag`. A pattern that does not compile, or that runs away on
// this tag, matches nothing: the pattern comes from the subscription and must not stall a probe.
bool searchRegex(const std::string& pattern, const std::string& tag) {
    return Text::Pattern(pattern, 0, 500).find(tag);
}

double cost(const Json& balancer, const std::string& tag) {
    const Json& costs = arrayOf(J::get(J::get(balancer, "strategy"), "settings"), "costs");
    for (const Json& entry : costs) {
        if (!entry.is_object()) continue;
        std::string match = S(J::get(entry, "match"));
        const Json& regexp = J::get(entry, "regexp");
        bool applies =
            regexp.is_boolean() && regexp.get<bool>() ? searchRegex(match, tag) : match == tag;
        if (applies) return costValue(J::get(entry, "value"));
    }
    return defaultCost;
}

}  // namespace

std::vector<std::string> pingRoutes(Json& config) {
    std::optional<std::string> main = mainOutbound(config);
    if (!main) return {};

    std::vector<std::string> candidates;
    for (const Json& ob : arrayOf(config, "outbounds")) {
        if (!ob.is_object() || excluded(protocolOf(ob), Exclusion::candidate)) continue;
        std::string tag = tagOf(ob);
        if (!tag.empty()) candidates.push_back(std::move(tag));
    }

    std::string chosen;
    const Json& rules = rulesOf(config);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (!it->is_object()) continue;
        std::string balancerTag = S(J::get(*it, "balancerTag"));
        if (!balancerTag.empty()) {
            chosen = balancerTag;
            break;
        }
        std::string outboundTag = S(J::get(*it, "outboundTag"));
        if (std::find(candidates.begin(), candidates.end(), outboundTag) != candidates.end())
            return {*main};
    }
    if (chosen.empty()) return {*main};

    const Json* balancer = nullptr;
    for (const Json& b : balancersOf(config)) {
        if (b.is_object() && tagOf(b) == chosen) {
            balancer = &b;
            break;
        }
    }
    if (!balancer) return {*main};

    std::vector<std::string> routes;
    for (const auto& selector : selectorsOf(*balancer))
        for (const auto& c : candidates)
            if (c.starts_with(selector) &&
                std::find(routes.begin(), routes.end(), c) == routes.end())
                routes.push_back(c);
    if (routes.empty()) return {*main};

    std::vector<std::pair<double, std::string>> priced;
    for (auto& r : routes) priced.emplace_back(cost(*balancer, r), std::move(r));
    std::stable_sort(priced.begin(), priced.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    routes.clear();
    for (auto& [c, r] : priced) routes.push_back(std::move(r));
    return routes;
}

int pingRouteCount(const Profile& profile) {
    Json config = J::copy(profile.config());
    dropServerListeners(config);
    size_t n = pingRoutes(config).size();
    return n == 0 ? 1 : int(n);
}

std::string buildForPing(const Profile& profile, const std::vector<int>& ports) {
    Json config = J::copy(profile.config());
    if (!config.is_object()) config = Json::object();
    config.erase("remarks");
    dropServerListeners(config);
    config["log"] = {{"loglevel", "none"}, {"access", "none"}};
    Json in = Json::array();
    for (size_t i = 0; i < ports.size(); ++i)
        in.push_back({{"tag", "ping-in-" + std::to_string(i)},
                      {"listen", listenAddress},
                      {"port", ports[i]},
                      {"protocol", "http"}});
    config["inbounds"] = std::move(in);

    std::vector<std::string> routes = pingRoutes(config);
    if (!routes.empty()) {
        eraseAsRead(config,
                    {"dns", "observatory", "burstObservatory", "stats", "api", "metrics", "reverse",
                     "fakedns"},
                    false);
        Json rules = Json::array();
        for (size_t i = 0; i < ports.size(); ++i)
            rules.push_back({{"type", "field"},
                             {"inboundTag", Json::array({"ping-in-" + std::to_string(i)})},
                             {"outboundTag", i < routes.size() ? routes[i] : routes[0]}});
        rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", routes[0]}});
        config["routing"] = {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
    }
    return J::str(config);
}

}  // namespace Cfg
