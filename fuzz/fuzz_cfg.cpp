// Any server configuration through every builder: no crash, always a configuration back, and the
// stored profile never changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "coreconfig/cfg.h"
#include "coreconfig/tree.h"
#include "storage/paths.h"
#include "tun/tun_hosts.h"

namespace {
// Subscriptions are parsed with a nesting limit; the builders never see deeper trees.
bool tooDeep(std::string_view t) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : t) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > 64) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A built configuration: an object where no two top-level members are one to the core, and
// none is a listener or log the server brought under another name.
Json parsedObject(const std::string& text) {
    auto v = J::parse(text);
    if (!v || !v->is_object()) std::abort();
    std::set<std::string> seen;
    for (const auto& [key, value] : v->items()) {
        const std::string folded = Cfg::tree::foldName(key);
        if (!seen.insert(folded).second) std::abort();
        if (folded == "inbound" || folded == "inbounddetour" || folded == "api" ||
            folded == "metrics")
            std::abort();
        if ((folded == "log" || folded == "inbounds") && key != folded) std::abort();
    }
    return *v;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log path names the data directory: keep it out of the real home.
    static std::string dir = (std::filesystem::temp_directory_path() / "kavelo-fuzz-cfg").string();
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (tooDeep(text)) return 0;
    auto config = J::parse(text);
    if (!config) return 0;
    Profile p;
    p.name = std::string(text.substr(0, 24));
    p.setConfig(*config);
    const Json original = p.config();

    parsedObject(Cfg::buildFromProfile(p, 10808, 10809, true));
    parsedObject(Cfg::buildFromProfile(p, 10808, 10809, false, true));
    TunHosts::HostMap hosts;
    for (const auto& name : TunHosts::domains(p.config())) hosts[name] = {"192.0.2.1"};
    hosts["vpn.example.org"] = {"192.0.2.2"};
    parsedObject(Cfg::buildForTun(p, 10808, 10809, true, hosts));
    std::string ping = Cfg::buildForPing(p, {1, 2, 3});
    parsedObject(ping);
    parsedObject(Cfg::bindOutbounds(ping, "eth0"));
    (void)Cfg::bindOutbounds(std::string(text), "eth0");
    if (Cfg::pingRouteCount(p) < 1) std::abort();
    if (p.config() != original) std::abort();
    return 0;
}
