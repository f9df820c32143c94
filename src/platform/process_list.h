#pragma once
// The processes of this machine as /proc lists them.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

struct ListedProcess {
    pid_t pid = 0;
    uid_t uid = 0;     // the real user id
    pid_t parent = 0;  // the parent's process id; 0 when unknown
    // The environment the process was started with, "NAME=value" each; empty when it cannot
    // be read (another user's process).
    std::vector<std::string> environment;
};

// The real user id on the "Uid:" line of the text of a /proc/PID/status file.
std::optional<uid_t> realUidFromStatus(std::string_view status);
// The parent's process id on the "PPid:" line of the same text.
std::optional<pid_t> parentFromStatus(std::string_view status);
// The entries of a /proc/PID/environ text (NUL-separated).
std::vector<std::string> environmentEntries(std::string_view text);
// The value of `name` in an environment, or nothing when it has no such entry.
std::optional<std::string> environmentValue(const std::vector<std::string>& environment,
                                            std::string_view name);

// Calls `visit` with the pid and the directory of every process under `proc` (the numeric
// entries), in the order the directory lists them. A table that cannot be walked further ends
// the walk quietly: the processes visited so far are what there is.
void forEachProcessDir(const std::filesystem::path& proc,
                       const std::function<void(pid_t, const std::filesystem::path&)>& visit);

// The processes whose command name (/proc/PID/comm) is `name`, with their real user ids,
// parents and environments; those whose owner cannot be read are left out. `proc` is where
// the proc file system is mounted.
std::vector<ListedProcess> processesNamed(std::string_view name,
                                          const std::filesystem::path& proc = "/proc");

}  // namespace Platform
