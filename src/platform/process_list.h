#pragma once
// The processes of this machine as /proc lists them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

struct ListedProcess {
    pid_t pid = 0;
    uid_t uid = 0;  // the real user id
};

// The real user id on the "Uid:" line of the text of a /proc/PID/status file.
std::optional<uid_t> realUidFromStatus(std::string_view status);

// The processes whose command name (/proc/PID/comm) is `name`, with their real user ids; those
// whose owner cannot be read are left out. `proc` is where the proc file system is mounted.
std::vector<ListedProcess> processesNamed(std::string_view name,
                                          const std::filesystem::path& proc = "/proc");

}  // namespace Platform
