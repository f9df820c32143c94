#include "tun/helper_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/process.h"

extern char** environ;

namespace {

constexpr size_t keptOutput = 4096;

// Reads what is there without blocking; false once the writers are gone.
bool drain(int fd, std::string& out) {
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() < keptOutput)
                out.append(buf, std::min(size_t(n), keptOutput - out.size()));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

namespace HelperLaunch {

std::vector<std::string> command(const std::filesystem::path& executable,
                                 const std::filesystem::path& socket, uid_t uid) {
    std::vector<std::string> argv;
    if (uid != 0) argv.push_back(pkexec);
    argv.insert(argv.end(), {executable.string(), socket.string(), std::to_string(uid)});
    return argv;
}

Outcome run(const std::filesystem::path& executable, const std::filesystem::path& socket) {
    Outcome result;
    auto argv = command(executable, socket, getuid());
    result.viaPkexec = argv.front() == pkexec;

    int out[2];
    if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.output = std::strerror(errno);
        return result;
    }
    Process::Options o;
    o.executable = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
    o.workingDir = "/";
    o.outputFd = out[1];
    std::string error;
    auto p = Process::spawn(o, error);
    ::close(out[1]);
    if (!p) {
        ::close(out[0]);
        result.output = error;
        return result;
    }
    // Read while waiting, so a talkative child never stalls on a full pipe. The detached helper
    // may keep the writing end open, so the end of the process, not of the output, ends this.
    bool open = true;
    while (!p->waitFor(std::chrono::milliseconds(open ? 0 : 50))) {
        if (!open) continue;
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) open = drain(out[0], result.output);
    }
    if (open) drain(out[0], result.output);
    ::close(out[0]);
    auto ex = p->exitStatus();
    result.status = ex->signal ? 128 + ex->signal : ex->code;
    return result;
}

bool noAgent(const Outcome& outcome) {
    if (!outcome.viaPkexec || outcome.status != notRun) return false;
    for (const char* text :
         {"No authentication agent found", "Error creating textual authentication agent"})
        if (outcome.output.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace HelperLaunch
