// kavelo-cli routes: the alternatives a latency probe of one server measures, preferred first.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "coreconfig/cfg.h"

namespace {

int run(Cli::Args args) {
    ProfilePtr profile = Cli::takeServer(args);
    Json config = J::copy(profile->config());
    Json routes = Json::array();
    for (const auto& r : Cfg::pingRoutes(config)) routes.push_back(r);
    Cli::printJson(routes);
    return 0;
}

const Cli::Registrar reg({"routes",
                          "routes --server TAG [FILE]  outbound tags a latency probe measures, "
                          "preferred first",
                          run});

}  // namespace
