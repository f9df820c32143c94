#pragma once
// Reading a subscription file the way the client reads a downloaded body.
#include <string>
#include <vector>

#include "subscription/profile.h"

namespace Cli {
// The servers of subscription FILE (standard input when `path` is empty or "-"); a UsageError
// when the file cannot be read.
std::vector<ProfilePtr> loadProfiles(const std::string& path);
// The server with that tag, or a UsageError "no server with tag TAG".
ProfilePtr findByTag(const std::vector<ProfilePtr>& profiles, const std::string& tag);
}  // namespace Cli
