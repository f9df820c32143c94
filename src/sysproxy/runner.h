#pragma once
// How the system proxy reaches the desktop's settings tools: each command is an argument vector
// (the tool's name first) run without a shell. One runner serves the whole process; tests may put
// their own in front of the real one.
#include <memory>
#include <string>
#include <vector>

namespace SysProxy {

using Command = std::vector<std::string>;

struct RunResult {
    int status = -1;     // exit status; -1 when the tool could not be started
    std::string output;  // standard output and error together, "" when not UTF-8
};

class Runner {
  public:
    virtual ~Runner() = default;
    // Runs the command to its end. When the tool cannot be started: status -1 and the reason.
    virtual RunResult run(const Command& command) = 0;
    // Whether a tool of that name can be run here.
    virtual bool available(const std::string& tool) = 0;
};

// The runner over the real tools: looked up on PATH, run with this process's environment.
std::shared_ptr<Runner> systemRunner();
// The runner in use: the system runner unless one was installed.
std::shared_ptr<Runner> runner();
// Installs `r` as the runner in use; nullptr goes back to the system runner.
void setRunner(std::shared_ptr<Runner> r);

}  // namespace SysProxy
