#pragma once
// The parts of the launcher that look at the configuration.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Launcher {

// What v2ray 4 cannot do the way the configuration asks, one readable line each; empty when it
// can serve the configuration faithfully.
std::vector<std::string> unsupported(const nlohmann::json& config);

// Removes the sniffing value "quic" (unknown to v2ray 4, harmless to drop); one note per inbound
// that had it.
std::vector<std::string> dropQuicSniffing(nlohmann::json& config);

}  // namespace Launcher
