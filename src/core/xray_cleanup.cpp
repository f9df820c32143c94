// Removal of what earlier runs left behind: stray core processes and ping files.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "core/xray.h"
#include "platform/process_list.h"
#include "storage/paths.h"

namespace Xray {

namespace {

constexpr const char* coreName = "kavelo-core";

}  // namespace

void killStray() {
    const uid_t me = getuid();
    const pid_t self = getpid();
    for (const auto& p : Platform::processesNamed(coreName))
        if (p.pid != self && p.uid == me) ::kill(p.pid, SIGTERM);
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
