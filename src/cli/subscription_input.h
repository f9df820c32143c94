#pragma once
// Reading a subscription file the way the client reads a downloaded body.
#include <string>
#include <vector>

#include "cli/command.h"
#include "subscription/profile.h"

namespace Cli {
// The servers of subscription FILE (standard input when `path` is empty or "-"); a UsageError
// when the file cannot be read.
std::vector<ProfilePtr> loadProfiles(const std::string& path);
// The server with that tag, or a UsageError "no server with tag TAG".
ProfilePtr findByTag(const std::vector<ProfilePtr>& profiles, const std::string& tag);
// For commands about one server: takes the required "--server TAG" and the FILE argument (so
// every other option must have been taken already) and returns that server of the file.
ProfilePtr takeServer(Args& args);
}  // namespace Cli
