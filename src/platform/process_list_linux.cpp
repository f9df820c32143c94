#include <charconv>
#include <fstream>

#include "platform/file_io.h"
#include "platform/process_list.h"

namespace Platform {

namespace {

std::string firstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

void forEachProcessDir(const std::filesystem::path& proc,
                       const std::function<void(pid_t, const std::filesystem::path&)>& visit) {
    std::error_code ec;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
            const std::string dir = entry.path().filename().string();
            pid_t pid = 0;
            auto [p, err] = std::from_chars(dir.data(), dir.data() + dir.size(), pid);
            if (err != std::errc() || p != dir.data() + dir.size() || pid <= 0) continue;
            visit(pid, entry.path());
        }
    } catch (const std::exception&) {
        // A process table that cannot be walked further: what was found so far.
    }
}

std::vector<ListedProcess> processesNamed(std::string_view name,
                                          const std::filesystem::path& proc) {
    std::vector<ListedProcess> out;
    forEachProcessDir(proc, [&](pid_t pid, const std::filesystem::path& dir) {
        if (firstLine(dir / "comm") != name) return;
        std::string ignored;
        const std::string status = FileIO::readAll(dir / "status", ignored).value_or("");
        auto uid = realUidFromStatus(status);
        if (!uid) return;
        ListedProcess listed{pid, *uid, parentFromStatus(status).value_or(0), {}};
        listed.environment =
            environmentEntries(FileIO::readAll(dir / "environ", ignored).value_or(""));
        out.push_back(std::move(listed));
    });
    return out;
}

}  // namespace Platform
