// Choice of the physical network interface that direct probes leave through.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

#include "core/net.h"

namespace Net {

namespace {

enum Kind { wired = 0, wireless = 1, mobile = 2 };

// The number after the prefix, or 50 when nothing or something else follows.
int numberAfter(const std::string& name, size_t prefix) {
    std::string_view rest = std::string_view(name).substr(prefix);
    int n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || n > 999) return 50;
    return n;
}

bool startsWith(const std::string& s, std::string_view p) {
    return s.rfind(p, 0) == 0;
}

std::optional<std::pair<Kind, size_t>> kindOf(const std::string& name) {
    if (startsWith(name, "eth")) return std::pair{wired, size_t(3)};
    if (startsWith(name, "en")) return std::pair{wired, size_t(2)};
    if (startsWith(name, "wlan")) return std::pair{wireless, size_t(4)};
    if (startsWith(name, "wl")) return std::pair{wireless, size_t(2)};
    if (startsWith(name, "wwan")) return std::pair{mobile, size_t(4)};
    if (startsWith(name, "ww")) return std::pair{mobile, size_t(2)};
    return std::nullopt;
}

}  // namespace

std::optional<int> ifRank(const std::string& name) {
    auto k = kindOf(name);
    if (!k) return std::nullopt;
    return int(k->first) * 1000 + numberAfter(name, k->second);
}

std::optional<std::string> choosePhysical(const std::vector<IfAddr>& addrs) {
    std::vector<std::pair<int, std::string>> kept;
    for (const auto& a : addrs) {
        if ((a.flags & IFF_UP) == 0 || (a.flags & IFF_RUNNING) == 0 ||
            (a.flags & IFF_LOOPBACK) != 0)
            continue;
        auto kind = kindOf(a.name);
        if (!kind) continue;
        // Tunnels are point-to-point; a mobile broadband modem may be as well and still be the
        // uplink.
        if ((a.flags & IFF_POINTOPOINT) != 0 && kind->first != mobile) continue;
        if ((ntohl(a.address) & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
        kept.emplace_back(*ifRank(a.name), a.name);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    if (kept.empty()) return std::nullopt;
    return kept.front().second;
}

std::optional<std::string> physicalIfName() {
    return choosePhysical(Platform::ipv4Addresses());
}

}  // namespace Net
