#include "tun/tun_link.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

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

}  // namespace

std::shared_ptr<TunLink> TunLink::shared() {
    static auto link = std::make_shared<TunLink>();
    return link;
}

std::optional<std::string> TunLink::primaryIfFrom(std::string_view route4,
                                                  std::string_view route6) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the default route with the
    // lowest metric wins.
    std::optional<std::string> best;
    long bestMetric = LONG_MAX;
    eachLine(route4, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return;
        long flags = hexField(f[3]);
        if (flags < 0 || (flags & routeUp) == 0 || (flags & routeReject) != 0) return;
        long metric = 0;
        try {
            metric = std::stol(f[6]);
        } catch (...) {
            return;
        }
        if (metric < bestMetric) {
            bestMetric = metric;
            best = f[0];
        }
    });
    if (best) return best;
    // dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface
    eachLine(route6, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00" || f[9] == "lo") return;
        long flags = hexField(f[8]);
        long metric = hexField(f[5]);
        if (flags < 0 || metric < 0 || (flags & routeUp) == 0 || (flags & routeReject) != 0) return;
        if (metric < bestMetric) {
            bestMetric = metric;
            best = f[9];
        }
    });
    return best;
}

std::optional<std::string> TunLink::primaryIf() {
    return primaryIfFrom(readAll("/proc/net/route"), readAll("/proc/net/ipv6_route"));
}
