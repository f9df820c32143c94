#pragma once
// The only place that starts and stops core processes: the connection core and the short-lived
// ping cores. Keeps every process it launched so that all can be stopped when the program
// quits, and refuses to launch once quitting has begun.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace Xray {

using Handle = std::shared_ptr<Process>;

// The core executable exists and is executable.
bool installed();

// Starts a core with the configuration `json`. Without `tunFd` the configuration goes through a
// pipe and the call returns once it is handed over; with `tunFd` (the tun descriptor, standard
// input of the core, left open here) it goes through a short-lived 0600 launch file and the call
// returns after waiting up to 5 s for `port` on 127.0.0.1. Nothing when nothing was started.
Handle start(const std::string& json, int port, std::optional<int> tunFd = std::nullopt);
// A ping core: started as start(json, 0) starts one, with the Go runtime held to one thread.
Handle startPing(const std::string& json);
// SIGTERM, then SIGKILL if the process still runs 2.5 s later. Returns when it has ended or
// was killed.
void stop(const Handle& task);
// Stops every launched core, forbids further launches and removes leftover ping files.
void stopAll();
// Ends this user's core processes left over from an earlier run: those whose launching process
// has gone. A core of a program still running (another data directory's application, a
// kavelo-cli beside it) is that program's, and stays.
void killStray();
// The variable of every core's environment that names the process which launched it.
inline constexpr const char* ownerVariable = "KAVELO_CORE_OWNER";
// Deletes ping configuration files left in the core directory.
void removePingFiles();

// Waits until something accepts connections on 127.0.0.1:port, trying every `poll`: true then;
// false once the process has ended or `limitMs` have passed.
bool awaitPort(const Handle& task, int port, int64_t limitMs, std::chrono::milliseconds poll);

// The handles not yet pruned, in launch order.
std::vector<Handle> running();

// Tests only: allow launches again after stopAll().
void reopenForTesting();
// Tests only: run `executable` instead of the installed core.
void useExecutableForTesting(const std::filesystem::path& executable);

}  // namespace Xray
