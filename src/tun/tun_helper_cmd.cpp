#include "tun/tun_helper_cmd.h"

#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/file_io.h"
#include "tun/tun_io.h"

namespace TunHelper {
namespace {

std::string findTool(const std::string& tool) {
    if (tool.find('/') != std::string::npos) return tool;
    std::string dirs = toolPath;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

struct Fds {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    ~Fds() {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
    }
};

ToolResult failed(const std::string& text) {
    return {-1, text};
}

}  // namespace

namespace {

// Runs the tool, in a mount namespace of its own that shows `cgroupRoot` at /sys/fs/cgroup when
// that is not empty.
ToolResult runTool(const std::string& tool, const std::vector<std::string>& args,
                   const std::optional<std::string>& input, const std::string& cgroupRoot) {
    const std::string path = findTool(tool);
    if (path.empty()) return failed(tool + ": " + std::strerror(ENOENT));

    Fds fds;
    if (pipe2(fds.out, O_CLOEXEC) != 0) return failed(std::strerror(errno));
    if (input) {
        // The text goes into the pipe before the tool starts, so it must fit the pipe at once.
        if (input->size() > PIPE_BUF) return failed(std::strerror(E2BIG));
        if (pipe2(fds.in, O_CLOEXEC) != 0) return failed(std::strerror(errno));
        if (write(fds.in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            return failed(std::strerror(errno));
        close(fds.in[1]);
        fds.in[1] = -1;
    } else {
        fds.in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds.in[0] < 0) return failed(std::strerror(errno));
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string pathVar = std::string("PATH=") + toolPath;
    char* envp[] = {pathVar.data(), nullptr};

    // Everything the child needs is made before the fork: after it, in a copy of a process with
    // threads, only plain system calls are safe.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    static const char mountFailed[] = "cgroup v2: mount namespace not made\n";
    const pid_t pid = fork();
    if (pid < 0) return failed(std::strerror(errno));
    if (pid == 0) {
        // The helper blocks or ignores some signals for itself; the tools get the defaults.
        for (int sig : {SIGPIPE, SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &defaults, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(fds.in[0], 0) < 0 || dup2(fds.out[1], 1) < 0 || dup2(fds.out[1], 2) < 0 ||
            chdir("/") != 0)
            _exit(126);
        if (!cgroupRoot.empty() &&
            (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(cgroupRoot.c_str(), "/sys/fs/cgroup", nullptr, MS_BIND, nullptr) != 0)) {
            ssize_t ignored = write(2, mountFailed, sizeof mountFailed - 1);
            (void)ignored;
            _exit(126);
        }
        execve(path.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(fds.out[1]);
    fds.out[1] = -1;

    std::string bytes = FileIO::readAll(fds.out[0]).value_or("");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ToolResult result;
    result.output = TunIO::validText(bytes);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

ToolResult cmd(const std::string& tool, const std::vector<std::string>& args,
               const std::optional<std::string>& input) {
    return runTool(tool, args, input, "");
}

ToolResult cmdSeeingCgroup(const std::string& cgroupRoot, const std::string& tool,
                           const std::vector<std::string>& args,
                           const std::optional<std::string>& input) {
    // Where the hierarchy already is at /sys/fs/cgroup there is nothing to show.
    if (cgroupRoot == "/sys/fs/cgroup") return runTool(tool, args, input, "");
    return runTool(tool, args, input, cgroupRoot);
}

std::string firstChars(const std::string& text, long count) {
    if (g_utf8_strlen(text.c_str(), -1) <= count) return text;
    const char* end = g_utf8_offset_to_pointer(text.c_str(), count);
    return std::string(text.c_str(), end);
}

}  // namespace TunHelper
