#pragma once
// The cgroup v2 hierarchy and the facts of a process that the split group needs, read from
// /proc and the hierarchy's files.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TunHelper::Cgroup {

// Where the whole cgroup v2 hierarchy is mounted, from the text of /proc/self/mountinfo:
// /sys/fs/cgroup when it is there (a unified system), else the first other mount of its root
// (/sys/fs/cgroup/unified on a hybrid one); nothing when there is none.
std::optional<std::string> v2Mount(std::string_view mountinfo);
// The same for this process.
std::optional<std::string> v2Mount();

// The cgroup v2 path ("/..." under the hierarchy's root) of the "0::" line of /proc/PID/cgroup.
std::optional<std::string> v2Path(std::string_view procCgroup);
// A path as a group's place under the hierarchy's root: absolute, no "." or ".." parts, no
// empty parts; "/" is the root itself.
bool plainPath(std::string_view path);

// What /proc/PID/stat and /proc/PID/status tell of a process.
struct Process {
    char state = '?';
    pid_t ppid = 0;
    unsigned long long start = 0;  // clock ticks after boot; tells a reused id apart
    uid_t ruid = 0, euid = 0;
};
// From the texts of /proc/PID/stat and /proc/PID/status; nothing when they do not parse.
std::optional<Process> parseProcess(std::string_view stat, std::string_view status);
// The same read from /proc now.
std::optional<Process> process(pid_t pid);

// The processes in a group (`dir`, a directory of the hierarchy).
std::vector<pid_t> procs(const std::string& dir);
// Moves the process (its every thread) into the group; false with errno set on failure.
bool move(const std::string& dir, pid_t pid);
// Moves the process to `origin` under `mount`, or where that group is gone, to its nearest
// ancestor that takes it, the hierarchy's root at the latest.
bool moveBack(const std::string& mount, const std::string& origin, pid_t pid);
// Freezes or thaws a group; a process moved out of a frozen group runs on in its new one.
void freeze(const std::string& dir, bool frozen);

}  // namespace TunHelper::Cgroup
