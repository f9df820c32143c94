#pragma once
// Turns a subscription body into the ordered list of servers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "subscription/profile.h"

namespace Sub {
// Far beyond what a real service sends, so that a hostile or broken one cannot exhaust memory
// or stall the client: a download stops reading past `maxBodyBytes`, and a list keeps its
// first `maxServers` servers.
inline constexpr size_t maxBodyBytes = size_t(8) << 20;
inline constexpr size_t maxServers = 10000;

// The decoded list when `text` is a Base64 list (either alphabet, padding optional, wrapped
// over lines), else `text` trimmed.
std::string maybeBase64(std::string_view text);
// A JSON array of core configurations, else a list of vless:// links (plain or Base64), at
// most the first `maxServers` of them. Never fails: an unusable body gives an empty list.
std::vector<ProfilePtr> parse(std::string_view text);
// A JSON entry that is only a separator or a notice.
bool isSeparator(std::string_view name);
// Probe address, port and kind from the first VLESS outbound of the configuration that has an
// address; left at their defaults when there is none.
void fillMeta(Profile& profile);
}  // namespace Sub
