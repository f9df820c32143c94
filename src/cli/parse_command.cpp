// kavelo-cli parse [FILE]: the servers the client makes of a subscription body.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "selection/autopick.h"
#include "subscription/geo.h"

namespace {
int run(Cli::Args args) {  // NOLINT(performance-unnecessary-value-param): every command's type
    auto profiles = Cli::loadProfiles(Cli::fileArgument(args));
    Json out = Json::array();
    for (const auto& p : profiles) {
        out.push_back({{"tag", p->tag},
                       {"name", p->name},
                       {"clean", p->clean()},
                       {"kind", p->kind},
                       {"key", p->key()},
                       {"flag", Geo::code(p->name)},
                       {"tier", AutoPick::tier(*p)},
                       {"hidden", Geo::hidden(p->name)},
                       {"bypass", Geo::bypass(p->name)},
                       {"pingHost", p->pingHost},
                       {"pingPort", p->pingPort}});
    }
    Cli::printJson(out);
    return 0;
}

const Cli::Registrar reg({"parse", "parse [FILE]  servers of a subscription body", run});
}  // namespace
