#pragma once
// Starting a program whose process must be prepared before the program runs (moved into a
// cgroup): the child exists but waits on a pipe until the preparation is done, then runs it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// Forks a child that waits, calls `prepare(child)` here, and only when it returns true lets the
// child exec `executable` with `argv` (argv[0] included) and this process's environment, in a
// session of its own, with standard input, output and error on the null device. The child is
// not reaped here. Nothing, with `error` set, when the fork, the preparation (which sets `error`
// itself) or the exec fails; the child is then gone.
std::optional<pid_t> launchHeld(const std::filesystem::path& executable,
                                const std::vector<std::string>& argv,
                                const std::function<bool(pid_t, std::string&)>& prepare,
                                std::string& error);

}  // namespace Platform
