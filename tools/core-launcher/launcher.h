#pragma once
// What the launcher does to a configuration before v2ray 4 gets it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Launcher {

struct Review {
    // What v2ray 4 cannot do the way the configuration asks, one readable line each; when any,
    // the configuration must not run.
    std::vector<std::string> refused;
    // What was translated to v2ray 4's own terms or dropped as harmless, one line each.
    std::vector<std::string> notes;
};

// What the core behind the launcher adds to v2ray 4.
struct Backend {
    // The tun core: a "tun" inbound, and outbounds bound to an interface or resolving their
    // server by sockopt.domainStrategy, which its own dialer honours.
    bool tunCore = false;
};

// Checks `config` (as read by readConfig) member by member, matching names as the core does,
// and rewrites in place what v2ray 4 has under another name or may safely go without.
Review review(nlohmann::json& config, const Backend& backend = {});

}  // namespace Launcher
