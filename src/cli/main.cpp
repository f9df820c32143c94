// kavelo-cli: what the client makes of a subscription, as JSON on standard output.
#include <algorithm>
#include <clocale>
#include <iostream>

#include "cli/command.h"
#include "platform/shutdown.h"
#include "storage/deployment.h"

namespace {
void printHelp(std::ostream& out) {
    std::vector<Cli::Command> list = Cli::commands();
    std::sort(list.begin(), list.end(), [](const Cli::Command& a, const Cli::Command& b) {
        return std::string(a.name) < b.name;
    });
    out << "Usage: kavelo-cli COMMAND [ARGUMENTS]\n\nCommands (FILE absent means standard "
           "input):\n";
    for (const auto& c : list) out << "  kavelo-cli " << c.usage << "\n";
    out << "  kavelo-cli --help\n";
}

int dispatch(const Cli::Args& args) {
    if (args.empty()) {
        printHelp(std::cerr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        printHelp(std::cout);
        return 0;
    }
    std::string error;
    if (!Deployment::loadFromEnvironment(error)) {
        std::cerr << "kavelo-cli: " << error << "\n";
        return 2;
    }
    for (const auto& c : Cli::commands()) {
        if (args[0] != c.name) continue;
        try {
            return c.run(Cli::Args(args.begin() + 1, args.end()));
        } catch (const Cli::UsageError& e) {
            std::cerr << "kavelo-cli " << c.name << ": " << e.what() << "\n";
            return 2;
        }
    }
    std::cerr << "kavelo-cli: unknown command \"" << args[0] << "\" (see kavelo-cli --help)\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    Shutdown::guardStandardDescriptors();
    std::ios::sync_with_stdio(false);
    // Only the collation of the user's locale (names listed for the page sort as the user reads
    // them); numbers and texts keep the C locale.
    std::setlocale(LC_COLLATE, "");
    // Background work (requests, probes) may still run when a command returns: it is stopped
    // and the process ends without destroying what that work still uses.
    Shutdown::exitProcess(dispatch(Cli::Args(argv + 1, argv + argc)));
}
