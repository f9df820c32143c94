// kavelo-cli userinfo HEADER: a "subscription-userinfo" header value as numbers.
#include "cli/command.h"
#include "cli/json_output.h"
#include "subscription/sub_info.h"

namespace {
int run(Cli::Args args) {
    if (args.size() != 1) throw Cli::UsageError("expected exactly one HEADER argument");
    auto info = SubInfo::parse(args[0]);
    if (!info) {
        Cli::printJson(nullptr);
        return 0;
    }
    Cli::printJson({{"up", info->up},
                    {"down", info->down},
                    {"total", info->total},
                    {"expire", info->expire},
                    {"used", info->used()}});
    return 0;
}

const Cli::Registrar reg({"userinfo", "userinfo HEADER  traffic and expiry from the header", run});
}  // namespace
