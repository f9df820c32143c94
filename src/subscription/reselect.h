#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "subscription/profile.h"

namespace Sub {
// The selection to use in `fresh` after a refresh replaced `old`: an automatic mode stays, a
// server is found again by key and name, by tag and name, by name, or by key alone unless its
// new name is a notice; otherwise "auto".
std::string reselect(std::string_view selected, const std::vector<ProfilePtr>& old,
                     const std::vector<ProfilePtr>& fresh);
}  // namespace Sub
