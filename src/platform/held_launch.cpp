/*
 * Starts a program in two steps, so that the caller can prepare something for its pid before it
 * runs. The forked child waits on the `go` pipe while the parent calls `prepare`; one byte
 * releases it, and end of file makes it exit. The `report` pipe brings back the errno of a failed
 * start, while a successful exec closes it without a word. A child that does not get as far as the
 * program is reaped here.
 */
#include "platform/held_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace Platform {

namespace {

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void child(int go, int report, int null, const char* path, char* const* argv,
                        char* const* envp) {
    // Ignored signals are reset as well, since exec would otherwise pass them on as ignored.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        if (::sigaction(s, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(s, &dfl, nullptr);
    }
    // Unblocked only now that no handler of the parent is left to run in the child. The mask
    // survives exec, so the program would otherwise start with its signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char c = 0;
    ssize_t n;
    do {
        n = ::read(go, &c, 1);
    } while (n < 0 && errno == EINTR);
    // No go: the preparation failed or the parent is gone.
    if (n != 1) ::_exit(127);
    // Not in the terminal's process group: a Ctrl+C meant for the launcher does not end it.
    ::setsid();
    // The copies made by dup2 lack close-on-exec, so these three stay open in the program.
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        int e = errno;
        [[maybe_unused]] ssize_t w = ::write(report, &e, sizeof e);
        ::_exit(127);
    }
    // Nothing of this process leaks into the program; the report pipe closes itself on exec.
    if (report > 3) ::close_range(3, unsigned(report - 1), 0);
    ::close_range(unsigned(report + 1), ~0U, 0);
    ::execve(path, argv, envp);
    // Reached only when execve failed, as it does not return on success.
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(report, &e, sizeof e);
    ::_exit(127);
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<pid_t> launchHeld(const std::filesystem::path& executable,
                                const std::vector<std::string>& argv,
                                const std::function<bool(pid_t, std::string&)>& prepare,
                                std::string& error) {
    if (argv.empty()) {
        error = "no program";
        return std::nullopt;
    }
    // All strings and pointer arrays are built before the fork, because allocating memory in the
    // child is not async-signal-safe. The pointers refer into `args` and `env`, which must not
    // change from here on.
    const std::string path = executable.string();
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int go[2], report[2];
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (::pipe2(go, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(null);
        return std::nullopt;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(null);
        ::close(go[0]);
        ::close(go[1]);
        return std::nullopt;
    }
    // Signals stay blocked until the child has put every handler back to the default.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    // Kept because the calls before the check may change errno.
    const int forkError = errno;
    // The child must close its copy of the `go` write end, or it would never see end of file when
    // the parent gives up.
    if (pid == 0) {
        ::close(go[1]);
        ::close(report[0]);
        child(go[0], report[1], null, path.c_str(), argp.data(), envp.data());
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(go[0]);
    ::close(report[1]);
    ::close(null);
    if (pid < 0) {
        ::close(go[1]);
        ::close(report[0]);
        error = std::strerror(forkError);
        return std::nullopt;
    }
    std::string why;
    // The pid exists but is still held at the `go` pipe, so whatever is set up here is in place
    // before the program's first instruction.
    const bool ready = prepare(pid, why);
    const char c = 1;
    const bool released = ready && ::write(go[1], &c, 1) == 1;
    if (ready && !released) why = std::strerror(errno);
    ::close(go[1]);
    int code = 0;
    ssize_t n;
    // Waits until the child has executed the program or exited. For a missing program it sends
    // ENOENT, so `n` is the size of an int; after a successful exec `n` is 0.
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Checked before `n`, because a child that was never released also closes the pipe without a
    // report.
    if (!released) {
        reap(pid);
        error = why;
        return std::nullopt;
    }
    if (n != 0) {
        reap(pid);
        error = n == sizeof code ? std::strerror(code) : "the program did not start";
        return std::nullopt;
    }
    // The running child is not reaped here; waiting for it is left to this process.
    return pid;
}

}  // namespace Platform
