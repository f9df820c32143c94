// Removal of what earlier runs left behind: stray core processes and ping files.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/xray.h"
#include "storage/paths.h"

namespace Xray {

namespace {

constexpr const char* coreName = "kavelo-core";

std::string firstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// The real user id of a process, from the "Uid:" line of its status file.
std::optional<uid_t> ownerOf(const std::filesystem::path& dir) {
    std::ifstream in(dir / "status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        size_t i = 4;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        unsigned long v = 0;
        auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
        if (ec != std::errc() || p == line.data() + i) return std::nullopt;
        return uid_t(v);
    }
    return std::nullopt;
}

}  // namespace

void killStray() {
    std::error_code ec;
    const uid_t me = getuid();
    const pid_t self = getpid();
    try {
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            pid_t pid = 0;
            auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (err != std::errc() || p != name.data() + name.size() || pid <= 0 || pid == self)
                continue;
            if (firstLine(entry.path() / "comm") != coreName) continue;
            auto owner = ownerOf(entry.path());
            if (!owner || *owner != me) continue;
            ::kill(pid, SIGTERM);
        }
    } catch (const std::exception&) {
    }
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
