// Removal of what earlier runs left behind: stray core processes and ping files.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/xray.h"
#include "platform/file_io.h"
#include "platform/process_list.h"
#include "storage/paths.h"

namespace Xray {

namespace {

constexpr const char* coreName = "kavelo-core";

// The process that launched core `pid` still runs it: the core's environment names its launcher
// and that is still the core's parent. A core whose launcher has gone was handed to another
// parent; one without the name comes from a version that did not set it. Both are strays.
bool launcherRuns(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::string ignored;
    const std::string env = FileIO::readAll(proc / "environ", ignored).value_or("");
    const std::string key = std::string(ownerVariable) + "=";
    long owner = 0;
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0) {
            const char* first = env.data() + at + key.size();
            auto [p, err] = std::from_chars(first, env.data() + end, owner);
            if (err != std::errc() || p != env.data() + end) owner = 0;
        }
        at = end + 1;
    }
    if (owner <= 0) return false;
    // The parent is the fourth field of stat, after the command name in parentheses.
    const std::string stat = FileIO::readAll(proc / "stat", ignored).value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    return (rest >> state >> parent) && parent == owner;
}

}  // namespace

void killStray() {
    const uid_t me = getuid();
    const pid_t self = getpid();
    for (const auto& p : Platform::processesNamed(coreName))
        if (p.pid != self && p.uid == me && !launcherRuns(p.pid)) ::kill(p.pid, SIGTERM);
}

void removePingFiles() {
    std::error_code ec;
    std::filesystem::path dir = Paths::configJson().parent_path();
    try {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const auto file = entry.path().filename();
            if (file.string().rfind("ping-", 0) == 0 && file.extension() == ".json") {
                std::error_code ignored;
                std::filesystem::remove(entry.path(), ignored);
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace Xray
