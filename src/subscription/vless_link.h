#pragma once
// "vless://" share links to server records.
#include <cstddef>
#include <memory>
#include <string_view>

#include "subscription/profile.h"

namespace Sub {
// One share link to a profile tagged "p" + index; nothing when the link does not parse as a URL
// with a host component. Never throws for bad input.
std::shared_ptr<Profile> fromVless(std::string_view link, size_t index);
}  // namespace Sub
