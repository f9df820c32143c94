#include "cli/subscription_input.h"

#include "cli/command.h"
#include "cli/json_output.h"
#include "subscription/parse.h"

namespace Cli {

std::vector<ProfilePtr> loadProfiles(const std::string& path) {
    return Sub::parse(Sub::maybeBase64(readInput(path)));
}

ProfilePtr findByTag(const std::vector<ProfilePtr>& profiles, const std::string& tag) {
    for (const auto& p : profiles) {
        if (p->tag == tag) return p;
    }
    throw UsageError("no server with tag " + tag);
}

ProfilePtr takeServer(Args& args) {
    std::string tag;
    if (!takeOption(args, "--server", tag)) throw UsageError("--server is required");
    std::string file = fileArgument(args);
    return findByTag(loadProfiles(file), tag);
}

}  // namespace Cli
