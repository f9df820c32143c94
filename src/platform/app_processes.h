#pragma once
// Running processes that belong to a desktop application: what /proc tells of them, and how they
// are recognised (the systemd user unit a desktop starts an application in, or the program file).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

struct ProcessFacts {
    pid_t pid = 0;
    uid_t uid = 0;                 // the real user id
    unsigned long long start = 0;  // start time in clock ticks after boot: tells a reused pid
    std::string cgroup;            // the text of /proc/PID/cgroup
    std::string exe;               // where /proc/PID/exe points, "" when unreadable
};

// An application to recognise: its desktop-entry ID and its program file (resolved, "" when the
// program cannot tell its processes apart, such as a script run by a shared interpreter).
struct AppSignature {
    std::string desktopId;
    std::string executable;
};

// The ID a systemd unit name carries for a desktop entry: ".desktop" dropped, then escaped as
// systemd escapes unit names ('-' and anything but letters, digits, ':', '_' and '.' as \xNN).
std::string unitIdOf(std::string_view desktopId);
// Whether a /proc/PID/cgroup text puts the process in a unit started for the entry with that
// unit ID: app[-LAUNCHER]-ID-RANDOM.scope or app[-LAUNCHER]-ID[@RANDOM].service, at any level.
bool inAppUnit(std::string_view cgroupText, std::string_view unitId);
// The start time (field 22) of a /proc/PID/stat text.
std::optional<unsigned long long> startFromStat(std::string_view stat);
// The processes among `processes` that belong to one of `apps`, in the order listed.
std::vector<pid_t> appProcesses(const std::vector<ProcessFacts>& processes,
                                const std::vector<AppSignature>& apps);

// Every process of user `uid` with its facts; processes that end while being read are left out.
// `proc` is where the proc file system is mounted.
std::vector<ProcessFacts> processesOf(uid_t uid, const std::filesystem::path& proc = "/proc");
// The program file an application's processes run, for AppSignature::executable: the resolved
// path of `program`, "" when it is missing, a script ("#!", whose processes run the
// interpreter) or a program that runs others (a shell, env, an interpreter, flatpak).
std::string signatureExecutable(const std::filesystem::path& program);

}  // namespace Platform
