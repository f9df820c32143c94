#pragma once
// Runs the built kavelo-cli as a user would: real files, its own HOME and XDG directories.
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

struct CliResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// A private temporary directory, removed with the object; HOME and XDG_* of the runs point
// inside it.
class CliSandbox {
  public:
    CliSandbox();
    ~CliSandbox();
    CliSandbox(const CliSandbox&) = delete;
    CliSandbox& operator=(const CliSandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // Writes `text` to a file of that name in the sandbox and returns its path.
    std::string file(const std::string& name, const std::string& text) const;
    // Runs KAVELO_BUILD_DIR/bin/kavelo-cli (or the program chosen) with `args`, `input` on standard
    // input. A run that takes longer than a minute is killed and reported with status -1.
    CliResult run(const std::vector<std::string>& args, const std::string& input = "") const;
    // Adds "NAME=value" to the environment of later runs (for example KAVELO_DEPLOYMENT).
    void addEnv(const std::string& nameValue) { extraEnv_.push_back(nameValue); }
    // Leaves the variable NAME of this process out of later runs.
    void dropEnv(const std::string& name) { dropped_.push_back(name + "="); }
    // Runs this program of the build's bin/ instead of kavelo-cli.
    void useProgram(const std::string& name) { program_ = name; }

  private:
    std::filesystem::path dir_;
    std::vector<std::string> extraEnv_;
    std::vector<std::string> dropped_;
    std::string program_ = "kavelo-cli";
};

}  // namespace TestSupport
