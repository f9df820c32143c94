#pragma once
// Reads a configuration the way the core's JSON decoder sees it, refusing what the two would
// read differently or what could not be handled safely afterwards.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Launcher {

// Deepest nesting accepted; encoding and copying recurse once per level.
inline constexpr size_t maxDepth = 512;

// A member name as the core matches it: without regard to ASCII case, with the Kelvin sign and
// the long s standing for "k" and "s" (Go's decoder folds them the same way).
std::string foldName(std::string_view name);

// The configuration text (comments allowed) as JSON. Nothing, and `error` says why, when it is
// not JSON, is nested deeper than maxDepth, or has an object with two member names that are
// equal once folded (the core would let one silently replace the other).
std::optional<nlohmann::json> readConfig(std::string_view text, std::string& error);

}  // namespace Launcher
