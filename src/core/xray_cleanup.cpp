// Removal of what earlier runs left behind: stray core processes and ping files.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "core/xray.h"
#include "platform/process_list.h"
#include "storage/paths.h"

namespace Xray {

namespace {

constexpr const char* coreName = "kavelo-core";

// A core started for this data directory whose starter has gone: once a parent ends, its
// children pass to another, so a parent other than the recorded starter means the starter is
// gone. A core without both marks, or whose parent cannot be seen from here (another PID
// namespace shows it as 0), is no core of ours to judge and stays.
bool leftBehind(const Platform::ListedProcess& p) {
    auto dir = Platform::environmentValue(p.environment, Xray::dataDirVariable);
    auto starter = Platform::environmentValue(p.environment, Xray::parentVariable);
    if (!dir || !starter || dir->empty()) return false;
    std::error_code ec;
    if (!std::filesystem::equivalent(*dir, Paths::dataDir(), ec) || ec) return false;
    pid_t started = 0;
    auto [end, err] = std::from_chars(starter->data(), starter->data() + starter->size(), started);
    if (err != std::errc() || end != starter->data() + starter->size() || started <= 0)
        return false;
    return p.parent > 0 && p.parent != started;
}

}  // namespace

void killStray() {
    const uid_t me = getuid();
    const pid_t self = getpid();
    for (const auto& p : Platform::processesNamed(coreName))
        if (p.pid != self && p.uid == me && leftBehind(p)) ::kill(p.pid, SIGTERM);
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
