#include "tun/tun_helper_cmd.h"

#include <glib.h>
#include <spawn.h>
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

ToolResult cmd(const std::string& tool, const std::vector<std::string>& args,
               const std::optional<std::string>& input) {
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
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, fds.in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds.out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");

    // The helper blocks or ignores some signals for itself; the tools get the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGTERM, SIGINT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string pathVar = std::string("PATH=") + toolPath;
    char* envp[] = {pathVar.data(), nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return failed(std::strerror(rc));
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

std::string firstChars(const std::string& text, long count) {
    if (g_utf8_strlen(text.c_str(), -1) <= count) return text;
    const char* end = g_utf8_offset_to_pointer(text.c_str(), count);
    return std::string(text.c_str(), end);
}

}  // namespace TunHelper
