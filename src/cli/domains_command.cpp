// kavelo-cli domains: the server host names a TUN connection resolves before the tunnel is up.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "tun/tun_hosts.h"

namespace {

int run(Cli::Args args) {
    ProfilePtr profile = Cli::takeServer(args);
    Json names = Json::array();
    for (const auto& n : TunHosts::domains(profile->config())) names.push_back(n);  // sorted
    Cli::printJson(names);
    return 0;
}

const Cli::Registrar reg({"domains",
                          "domains --server TAG [FILE]  server host names of one server, sorted",
                          run});

}  // namespace
