#pragma once
// Runs the project's programs the way their callers do: arguments, extra environment, text on
// standard input; collects standard output, standard error and the exit status. Every process
// started here is ended before the helper returns or the handle goes away.
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tool {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Extra environment: name -> value; the value `unset` removes the variable.
using Env = std::map<std::string, std::string>;
inline const std::string unset = "\x01unset";

// Runs `argv` to completion; kills it if it has not ended after `limitSeconds` (a hang guard).
Result run(const std::vector<std::string>& argv, const std::string& input = "", const Env& env = {},
           int limitSeconds = 60);

// A long-running child with standard input, output and error on /dev/null.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& input, const Env& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM, then SIGKILL if it is still there after `graceSeconds`; returns the status as
    // Result::status does.
    int stop(int graceSeconds = 5);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The build tree's programs.
std::string buildPath(const std::string& relative);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Waits until something accepts on 127.0.0.1:port, or `limitSeconds` pass.
bool waitForPort(int port, int limitSeconds = 10);

}  // namespace tool
