#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

struct Actions {
    posix_spawn_file_actions_t a;
    Actions() { posix_spawn_file_actions_init(&a); }
    ~Actions() { posix_spawn_file_actions_destroy(&a); }
};
struct Attr {
    posix_spawnattr_t a;
    Attr() { posix_spawnattr_init(&a); }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::shared_ptr<Process> Process::spawn(const Options& o, std::string& error) {
    Actions fa;
    Attr attr;
    int pipeFds[2] = {-1, -1};
    int inFd = -1;
    if (o.stdinFd >= 0) {
        // A duplicate above the standard streams, so that dup2 onto 0 always makes a fresh,
        // inheritable copy even when the caller's descriptor is 0 itself.
        inFd = fcntl(o.stdinFd, F_DUPFD_CLOEXEC, 3);
        if (inFd < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        posix_spawn_file_actions_adddup2(&fa.a, inFd, 0);
    } else if (o.stdinPipe) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        posix_spawn_file_actions_adddup2(&fa.a, pipeFds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
    }
    int outFd = -1;
    if (o.outputFd >= 0) {
        outFd = fcntl(o.outputFd, F_DUPFD_CLOEXEC, 3);
        if (outFd < 0) {
            error = std::strerror(errno);
            if (inFd >= 0) close(inFd);
            if (pipeFds[0] >= 0) close(pipeFds[0]);
            if (pipeFds[1] >= 0) close(pipeFds[1]);
            return nullptr;
        }
        posix_spawn_file_actions_adddup2(&fa.a, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa.a, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa.a, 1, 2);
    // Nothing else of ours leaks into the child, whatever other threads have open.
    posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);
    if (!o.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa.a, o.workingDir.c_str());

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr.a, &none);
    posix_spawnattr_setsigdefault(&attr.a, &defaults);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{o.executable.string()};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envv = o.env;
    auto cargv = cstrings(argv);
    auto cenv = cstrings(envv);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, o.executable.c_str(), &fa.a, &attr.a, cargv.data(), cenv.data());
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    if (rc != 0) {
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        error = std::strerror(rc);
        return nullptr;
    }
    std::shared_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->stdinWriter_ = pipeFds[1];
    p->state_ = std::make_shared<State>();
    std::thread(watch, p->state_, pid).detach();
    return p;
}

Process::~Process() {
    if (stdinWriter_ >= 0) close(stdinWriter_);
}

void Process::watch(std::shared_ptr<State> st, pid_t pid) {
    // Wait without reaping: the zombie keeps the pid ours until the state says it has ended.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::function<void(const Exit&)> cb;
    Exit ex;
    {
        std::lock_guard lock(st->m);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            ex.signal = WTERMSIG(status);
        else
            ex.code = WEXITSTATUS(status);
        st->exit = ex;
        st->exited = true;
        cb = std::move(st->callback);
        st->callback = nullptr;
    }
    st->ended.notify_all();
    if (cb) cb(ex);
}

bool Process::running() const {
    std::lock_guard lock(state_->m);
    return !state_->exited;
}

std::optional<Process::Exit> Process::exitStatus() const {
    std::lock_guard lock(state_->m);
    if (!state_->exited) return std::nullopt;
    return state_->exit;
}

void Process::signal(int sig) {
    std::lock_guard lock(state_->m);
    if (!state_->exited) ::kill(pid_, sig);
}

bool Process::waitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->m);
    return state_->ended.wait_for(lock, limit, [&] { return state_->exited; });
}

void Process::onExit(std::function<void(const Exit&)> callback) {
    std::unique_lock lock(state_->m);
    if (!state_->exited) {
        state_->callback = std::move(callback);
        return;
    }
    Exit ex = state_->exit;
    lock.unlock();
    std::thread([cb = std::move(callback), ex] { cb(ex); }).detach();
}

bool Process::writeStdin(std::string_view data) {
    if (stdinWriter_ < 0) return false;
    // A pipe whose reader has gone raises SIGPIPE: keep it pending on this thread and take it
    // back, so the write fails with EPIPE instead of ending the program.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(stdinWriter_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data.remove_prefix(size_t(n));
    }
    if (!ok && errno == EPIPE && !wasPending) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool Process::closeStdin() {
    if (stdinWriter_ < 0) return false;
    int fd = stdinWriter_;
    stdinWriter_ = -1;
    return ::close(fd) == 0;
}
