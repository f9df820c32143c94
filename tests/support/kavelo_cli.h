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
    // Runs KAVELO_BUILD_DIR/bin/kavelo-cli with `args`, `input` on standard input. A run that
    // takes longer than a minute is killed and reported with status -1.
    CliResult run(const std::vector<std::string>& args, const std::string& input = "") const;

  private:
    std::filesystem::path dir_;
};

}  // namespace TestSupport
