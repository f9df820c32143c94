#include "tun/tun_cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/file_io.h"

namespace TunHelper::Cgroup {
namespace {

constexpr const char* unifiedRoot = "/sys/fs/cgroup";

std::optional<std::string> readText(const std::string& path) {
    std::string error;
    return FileIO::readAll(path, error);
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' &&
                           field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
                           field[i + 3] >= '0' && field[i + 3] <= '7';
        if (!octal) {
            out += field[i];
            continue;
        }
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
    }
    return out;
}

template <typename T>
bool number(std::string_view text, T& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool writeText(const std::string& file, const std::string& text) {
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    close(fd);
    errno = error;
    return ok;
}

}  // namespace

std::optional<std::string> v2Mount(std::string_view mountinfo) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) fields.push_back(word);
        if (fields.size() < 7) continue;
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
        // Only a mount of the hierarchy's root holds every group where its path says.
        if (fields[3] != "/") continue;
        std::string point = unescape(fields[4]);
        if (point == unifiedRoot) return point;
        if (!found) found = point;
    }
    return found;
}

std::optional<std::string> v2Mount() {
    auto text = readText("/proc/self/mountinfo");
    if (!text) return std::nullopt;
    return v2Mount(*text);
}

bool plainPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return path.find('\0') == std::string_view::npos && path.find('\n') == std::string_view::npos;
}

std::optional<std::string> v2Path(std::string_view procCgroup) {
    std::istringstream lines{std::string(procCgroup)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string path = line.substr(3);
        if (!plainPath(path)) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

std::optional<Process> parseProcess(std::string_view stat, std::string_view status) {
    Process p;
    // The name in parentheses may hold anything, parentheses too: the fields follow the last.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream rest{std::string(stat.substr(close + 1))};
    std::vector<std::string> fields;
    std::string word;
    while (rest >> word) fields.push_back(word);
    // State is field 3 of the file, the start time field 22: here 0 and 19.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    p.state = fields[0][0];
    if (!number(fields[1], p.ppid) || !number(fields[19], p.start)) return std::nullopt;
    bool uids = false;
    std::istringstream lines{std::string(status)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream values(line.substr(4));
        std::string real, effective;
        values >> real >> effective;
        uids = number(real, p.ruid) && number(effective, p.euid);
        break;
    }
    if (!uids) return std::nullopt;
    return p;
}

std::optional<Process> process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = readText(dir + "/stat");
    auto status = readText(dir + "/status");
    if (!stat || !status) return std::nullopt;
    return parseProcess(*stat, *status);
}

std::vector<pid_t> procs(const std::string& dir) {
    std::vector<pid_t> out;
    auto text = readText(dir + "/cgroup.procs");
    if (!text) return out;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        pid_t pid = 0;
        if (number(line, pid) && pid > 0) out.push_back(pid);
    }
    return out;
}

bool move(const std::string& dir, pid_t pid) {
    return writeText(dir + "/cgroup.procs", std::to_string(pid));
}

bool moveBack(const std::string& mount, const std::string& origin, pid_t pid) {
    std::string path = plainPath(origin) ? origin : "/";
    for (;;) {
        if (move(path == "/" ? mount : mount + path, pid)) return true;
        if (errno == ESRCH) return true;  // ended meanwhile: nothing to move
        if (path == "/") return false;
        auto slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

void freeze(const std::string& dir, bool frozen) {
    if (!writeText(dir + "/cgroup.freeze", frozen ? "1" : "0") || !frozen) return;
    // Freezing completes in the background; a process still forking would add a member after
    // the listing.
    for (int i = 0; i < 50; ++i) {
        auto events = readText(dir + "/cgroup.events");
        if (!events || events->find("frozen 1") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace TunHelper::Cgroup
