/*
 * Collects what /proc tells about one user's processes and decides which program files can
 * identify an application. Both give resolved paths, so appProcesses can compare `exe` and
 * `executable` as plain strings. Programs that run others give no signature, which leaves the
 * cgroup as the only way to recognise their applications.
 */
#include <unistd.h>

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
    // Matched as prefixes so that versioned names count too: "python3.11" and "nodejs" both match.
    static const char* const families[] = {"python", "perl", "ruby", "node", "java", "lua"};
    for (const char* f : families)
        if (name.starts_with(f)) return true;
    return false;
}

}  // namespace

std::vector<ProcessFacts> processesOf(uid_t uid, const std::filesystem::path& proc) {
    std::vector<ProcessFacts> out;
    forEachProcessDir(proc, [&](pid_t pid, const std::filesystem::path& dir) {
        std::string ignored;
        auto owner = realUidFromStatus(FileIO::readAll(dir / "status", ignored).value_or(""));
        if (!owner || *owner != uid) return;
        auto start = startFromStat(FileIO::readAll(dir / "stat", ignored).value_or(""));
        auto cgroup = FileIO::readAll(dir / "cgroup", ignored);
        // The files are read one after another, so a process can end in between; it is then
        // dropped rather than listed with half its facts.
        if (!start || !cgroup) return;
        ProcessFacts facts{pid, *owner, *start, std::move(*cgroup), {}};
        std::error_code linkError;
        // A link that cannot be read leaves `exe` empty but keeps the process, which its cgroup
        // may still identify.
        facts.exe = std::filesystem::read_symlink(dir / "exe", linkError).string();
        out.push_back(std::move(facts));
    });
    return out;
}

std::string signatureExecutable(const std::filesystem::path& program) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(program, ec);
    if (ec || !std::filesystem::is_regular_file(resolved, ec)) return "";
    // Either name may give a runner away: a link "tool" to "python3.11" by its target, a link "sh"
    // to "busybox" by its own name.
    if (sharedRunner(resolved.filename().string()) || sharedRunner(program.filename().string()))
        return "";
    std::ifstream in(resolved, std::ios::binary);
    char head[2] = {};
    if (!in.read(head, 2) || (head[0] == '#' && head[1] == '!')) return "";
    return resolved.string();
}

}  // namespace Platform
