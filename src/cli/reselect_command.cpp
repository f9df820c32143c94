// kavelo-cli reselect: the selection kept when a subscription is refreshed.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "subscription/reselect.h"

namespace {
int run(Cli::Args args) {
    std::string selected;
    if (!Cli::takeOption(args, "--selected", selected))
        throw Cli::UsageError("--selected is required");
    Cli::rejectOptions(args);
    if (args.size() != 2) throw Cli::UsageError("expected the OLD and NEW subscription files");
    if ((args[0] == "-") && (args[1] == "-"))
        throw Cli::UsageError("only one of OLD and NEW can be standard input");
    auto old = Cli::loadProfiles(args[0]);
    auto fresh = Cli::loadProfiles(args[1]);
    Cli::printJson(Sub::reselect(selected, old, fresh));
    return 0;
}

const Cli::Registrar reg({"reselect",
                          "reselect --selected VALUE OLD NEW  the selection after a refresh", run});
}  // namespace
