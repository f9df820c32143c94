#include "core/xray.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "core/net.h"
#include "platform/file_io.h"
#include "platform/uuid.h"
#include "storage/paths.h"

extern char** environ;

namespace Xray {

namespace {

std::mutex lock;
// Never destroyed: core exits and pings still running while the process exits read them.
std::vector<Handle>& list = *new std::vector<Handle>;
bool closing = false;

std::mutex overrideLock;
std::optional<std::filesystem::path>& overrideExe = *new std::optional<std::filesystem::path>;

constexpr auto stopGrace = std::chrono::milliseconds(2500);

std::filesystem::path executable() {
    std::lock_guard g(overrideLock);
    return overrideExe ? *overrideExe : Paths::xray();
}

// Writes the launch file with owner-only permissions, replacing any file of that name.
bool writeLaunchFile(const std::filesystem::path& path, const std::string& json) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // whatever the umask
    bool ok = FileIO::writeAll(fd, json);
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::vector<std::string> environment(const std::filesystem::path& assets, bool tun, bool ping) {
    std::vector<std::string> env;
    std::string dataMark(dataDirVariable), parentMark(parentVariable);
    dataMark += '=';
    parentMark += '=';
    auto mine = [&](const std::string& e) {
        return e.rfind("XRAY_LOCATION_ASSET=", 0) == 0 || e.rfind("xray.tun.fd=", 0) == 0 ||
               e.rfind("XRAY_TUN_FD=", 0) == 0 || (ping && e.rfind("GOMAXPROCS=", 0) == 0) ||
               e.rfind(dataMark, 0) == 0 || e.rfind(parentMark, 0) == 0;
    };
    for (char** e = environ; e && *e; ++e)
        if (!mine(*e)) env.emplace_back(*e);
    env.push_back("XRAY_LOCATION_ASSET=" + assets.string());
    // Whose core this is, for the sweep of a later start (killStray).
    env.push_back(dataMark.append(Paths::dataDir().string()));
    env.push_back(parentMark.append(std::to_string(::getpid())));
    if (tun) {
        env.emplace_back("xray.tun.fd=0");
        env.emplace_back("XRAY_TUN_FD=0");
    }
    // A ping core carries a few short exchanges: one scheduler thread is plenty. Left alone, the
    // Go runtime sets up one per CPU at every start, which costs most when several pings run at
    // once on few CPUs. The connection core keeps the runtime's own choice.
    if (ping) env.emplace_back("GOMAXPROCS=1");
    return env;
}

// SIGTERM already sent: wait out the grace time, then SIGKILL.
void finish(const Handle& task) {
    if (task->waitFor(stopGrace)) return;
    task->kill();
    task->waitFor(std::chrono::seconds(5));
}

// The core log opened for appending, where a connection core's own output goes: the reason a
// core refuses its configuration is printed there, before its log section is read. -1 when the
// file cannot be opened; the core then writes to the null device.
int openCoreLog() {
    return ::open(Paths::xrayLog().c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
}

bool executableFile(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool installed() {
    return executableFile(executable());
}

namespace {

Handle launch(const std::string& json, int port, std::optional<int> tunFd, bool ping) {
    std::filesystem::path exe = executable();
    if (!executableFile(exe)) return nullptr;
    std::filesystem::path launchFile = Paths::core("launch-" + Platform::randomUuid() + ".json");

    Process::Options o;
    o.executable = exe;
    o.workingDir = exe.parent_path();
    if (tunFd) {
        if (!writeLaunchFile(launchFile, json)) {
            ::unlink(launchFile.c_str());
            return nullptr;
        }
        o.args = {"run", "-c", launchFile.string()};
        o.stdinFd = *tunFd;
    } else {
        o.args = {"run", "-format", "json", "-c", "stdin:"};
        o.stdinPipe = true;
    }
    o.env = environment(Paths::assets(), tunFd.has_value(), ping);
    // Not even kill -9 of this program leaves a core running.
    o.parentDeathSignal = SIGTERM;
    // A ping core's output stays out: it would repeat a broken server's complaint every cycle.
    const int output = ping ? -1 : openCoreLog();
    o.outputFd = output;

    Handle result;
    {
        std::lock_guard g(lock);
        if (!closing) {
            std::string error;
            Handle task = Process::spawn(o, error);
            if (!task) {
                Paths::log("[Xray] не запустился: " + error);
            } else if (!tunFd) {
                bool ok = task->writeStdin(json);
                ok = task->closeStdin() && ok;
                if (ok) {
                    result = task;
                } else {
                    task->terminate();
                }
            } else {
                // Counts as launched whether or not the port opened: the caller checks again.
                awaitPort(task, port, 4999, std::chrono::milliseconds(50));
                result = task;
            }
            if (result) {
                std::erase_if(list, [](const Handle& h) { return !h->running(); });
                list.push_back(result);
            }
        }
    }
    if (output >= 0) ::close(output);
    if (tunFd) ::unlink(launchFile.c_str());
    return result;
}

}  // namespace

Handle start(const std::string& json, int port, std::optional<int> tunFd) {
    return launch(json, port, tunFd, false);
}

Handle startPing(const std::string& json) {
    return launch(json, 0, std::nullopt, true);
}

void stop(const Handle& task) {
    if (!task || !task->running()) return;
    task->terminate();
    finish(task);
}

void stopAll() {
    std::vector<Handle> taken;
    {
        std::lock_guard g(lock);
        closing = true;
        for (auto& h : list)
            if (h->running()) taken.push_back(h);
        list.clear();
    }
    for (auto& h : taken) h->terminate();
    for (auto& h : taken) {
        if (!h->running()) continue;
        h->terminate();
        finish(h);
    }
    removePingFiles();
}

bool awaitPort(const Handle& task, int port, int64_t limitMs, std::chrono::milliseconds poll) {
    auto begin = HTTP::Clock::now();
    while (task && task->running() && HTTP::ms(begin) <= limitMs) {
        if (Net::connectMs(Net::loopbackAddr(), port, Net::localProbeMs) >= 0) return true;
        if (task->waitFor(poll)) return false;
    }
    return false;
}

std::vector<Handle> running() {
    std::lock_guard g(lock);
    return list;
}

void reopenForTesting() {
    std::lock_guard g(lock);
    closing = false;
}

void useExecutableForTesting(const std::filesystem::path& exe) {
    std::lock_guard g(overrideLock);
    overrideExe = exe;
}

}  // namespace Xray
