#pragma once
// Subcommands of kavelo-cli register themselves here; each lives in a file of its own.
#include <stdexcept>
#include <string>
#include <vector>

namespace Cli {

// Bad arguments or unreadable input: main prints the message and exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;      // one line shown by --help, without the program name
    int (*run)(Args args);  // arguments after the subcommand name; returns the exit status
};

struct Registrar {
    explicit Registrar(Command c);
};

const std::vector<Command>& commands();

// The whole of FILE, or of standard input when `path` is empty or "-".
std::string readInput(const std::string& path);
// Takes "--name VALUE" out of args; false when absent. A missing value is a UsageError.
bool takeOption(Args& args, const std::string& name, std::string& value);
// Takes the flag "--name" out of args.
bool takeFlag(Args& args, const std::string& name);
// A decimal integer argument, or a UsageError naming the option.
long long toInteger(const std::string& text, const std::string& what);

}  // namespace Cli
