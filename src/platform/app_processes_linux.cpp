#include <unistd.h>

#include <charconv>
#include <fstream>

#include "platform/app_processes.h"
#include "platform/file_io.h"
#include "platform/process_list.h"

namespace Platform {

namespace {

// Programs that run other programs: every process of theirs is not one application's.
bool sharedRunner(const std::string& name) {
    static const char* const exact[] = {"sh",  "bash", "dash",    "zsh",   "fish",
                                        "ksh", "env",  "flatpak", "snap",  "bwrap",
                                        "gjs", "mono", "wine",    "nohup", "setsid"};
    for (const char* e : exact)
        if (name == e) return true;
    static const char* const families[] = {"python", "perl", "ruby", "node", "java", "lua"};
    for (const char* f : families)
        if (name.starts_with(f)) return true;
    return false;
}

}  // namespace

std::vector<ProcessFacts> processesOf(uid_t uid, const std::filesystem::path& proc) {
    std::vector<ProcessFacts> out;
    std::error_code ec;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
            const std::string dir = entry.path().filename().string();
            pid_t pid = 0;
            auto [p, err] = std::from_chars(dir.data(), dir.data() + dir.size(), pid);
            if (err != std::errc() || p != dir.data() + dir.size() || pid <= 0) continue;
            std::string ignored;
            auto owner =
                realUidFromStatus(FileIO::readAll(entry.path() / "status", ignored).value_or(""));
            if (!owner || *owner != uid) continue;
            auto start =
                startFromStat(FileIO::readAll(entry.path() / "stat", ignored).value_or(""));
            auto cgroup = FileIO::readAll(entry.path() / "cgroup", ignored);
            if (!start || !cgroup) continue;
            ProcessFacts facts{pid, *owner, *start, std::move(*cgroup), {}};
            std::error_code linkError;
            facts.exe = std::filesystem::read_symlink(entry.path() / "exe", linkError).string();
            out.push_back(std::move(facts));
        }
    } catch (const std::exception&) {
        // A process table that cannot be walked further: what was found so far.
    }
    return out;
}

std::string signatureExecutable(const std::filesystem::path& program) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(program, ec);
    if (ec || !std::filesystem::is_regular_file(resolved, ec)) return "";
    if (sharedRunner(resolved.filename().string()) || sharedRunner(program.filename().string()))
        return "";
    std::ifstream in(resolved, std::ios::binary);
    char head[2] = {};
    if (!in.read(head, 2) || (head[0] == '#' && head[1] == '!')) return "";
    return resolved.string();
}

}  // namespace Platform
