// kavelo-cli pick: which server the automatic selection takes, and whether a running
// connection would move.
#include <limits>

#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "selection/autopick.h"

namespace {
Pings readPings(const std::string& path) {
    auto doc = J::parse(Cli::readInput(path));
    if (!doc || !doc->is_object())
        throw Cli::UsageError(path + " is not a JSON object of server key to milliseconds");
    Pings pings;
    for (const auto& [key, value] : doc->items()) {
        if (!value.is_number_integer())
            throw Cli::UsageError(path + ": the figure for \"" + key + "\" is not an integer");
        // An unsigned figure beyond the signed range would wrap to a negative one (no answer).
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            throw Cli::UsageError(path + ": the figure for \"" + key + "\" is out of range");
        pings[key] = value.get<int64_t>();
    }
    return pings;
}

int smallInteger(const std::string& text, const std::string& what) {
    long long v = Cli::toInteger(text, what);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw Cli::UsageError(what + " is out of range");
    return int(v);
}

int run(Cli::Args args) {
    std::string pingsPath, onlyText, currentTag, failsText;
    if (!Cli::takeOption(args, "--pings", pingsPath)) throw Cli::UsageError("--pings is required");
    if (pingsPath.empty() || pingsPath == "-")
        throw Cli::UsageError("--pings needs a file; standard input is the subscription");
    int only = AutoPick::none;
    if (Cli::takeOption(args, "--only", onlyText)) {
        only = smallInteger(onlyText, "--only");
        if (only < -1 || only > 1) throw Cli::UsageError("--only must be -1, 0 or 1");
    }
    bool hasCurrent = Cli::takeOption(args, "--current", currentTag);
    int fails = 0;
    if (Cli::takeOption(args, "--fails", failsText)) {
        if (!hasCurrent) throw Cli::UsageError("--fails needs --current");
        fails = smallInteger(failsText, "--fails");
    }
    std::string file = Cli::fileArgument(args);
    Pings pings = readPings(pingsPath);
    auto profiles = Cli::loadProfiles(file);

    auto b = AutoPick::best(profiles, pings, only);
    Json out = {{"best", b.profile ? b.profile->tag : ""},
                {"bestTier", b.tier},
                {"reason", nullptr},
                {"target", nullptr}};
    if (hasCurrent) {
        ProfilePtr current = currentTag == "none" ? nullptr : Cli::findByTag(profiles, currentTag);
        auto s = AutoPick::switchReason(profiles, pings, current, fails, only);
        if (s.reason) out["reason"] = *s.reason;
        if (s.target) out["target"] = s.target->tag;
    }
    Cli::printJson(out);
    return 0;
}

const Cli::Registrar reg({"pick",
                          "pick --pings PINGS.json [--only N] [--current TAG --fails N] [FILE]  "
                          "automatic choice and switch reason",
                          run});
}  // namespace
