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
#include <string_view>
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
// Every core's environment names the data directory and the process that started it.
inline constexpr std::string_view dataDirVariable = "KAVELO_CORE_DATA_DIR";
inline constexpr std::string_view parentVariable = "KAVELO_CORE_PARENT";
// Ends (SIGTERM) the cores an earlier run of this data directory left behind: this user's
// processes named "kavelo-core" whose environment names this data directory and whose starter
// is no longer their parent. Cores of other data directories and of running programs stay.
void killStray();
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
