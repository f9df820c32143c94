// The texts of /proc/net/route and /proc/net/ipv6_route, and the choice among default routes.
#include <climits>
#include <sstream>

#include "platform/routes.h"

namespace Platform {

namespace {

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

long hexField(const std::string& s) {
    try {
        size_t used = 0;
        long v = std::stol(s, &used, 16);
        return used == s.size() ? v : -1;
    } catch (...) {
        return -1;
    }
}

constexpr long routeUp = 0x0001;      // RTF_UP
constexpr long routeReject = 0x0200;  // RTF_REJECT

bool usable(long flags) {
    return (flags & routeUp) != 0 && (flags & routeReject) == 0;
}

std::optional<std::string> lowestMetric(const std::vector<DefaultRoute>& routes,
                                        std::string_view refused) {
    const DefaultRoute* best = nullptr;
    for (const auto& r : routes) {
        if (!r.usable || r.iface.empty() || r.iface == refused) continue;
        if (!best || r.metric < best->metric) best = &r;
    }
    if (!best) return std::nullopt;
    return best->iface;
}

}  // namespace

std::vector<DefaultRoute> defaultRoutes4FromProc(std::string_view text) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; "*" for no device.
    std::vector<DefaultRoute> out;
    eachLine(text, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return;
        long flags = hexField(f[3]);
        if (flags < 0) return;
        long metric = 0;
        try {
            metric = std::stol(f[6]);
        } catch (...) {
            return;
        }
        out.push_back({f[0] == "*" ? std::string() : f[0], metric, usable(flags)});
    });
    return out;
}

std::vector<DefaultRoute> defaultRoutes6FromProc(std::string_view text) {
    // dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface
    std::vector<DefaultRoute> out;
    eachLine(text, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00") return;
        long flags = hexField(f[8]);
        long metric = hexField(f[5]);
        if (flags < 0 || metric < 0) return;
        out.push_back({f[9], metric, usable(flags)});
    });
    return out;
}

std::optional<std::string> primaryInterface(const DefaultRoutes& routes) {
    if (auto v4 = lowestMetric(routes.v4, {})) return v4;
    // Rejecting IPv6 routes hang on lo.
    return lowestMetric(routes.v6, "lo");
}

}  // namespace Platform
