#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "platform/file_io.h"

namespace {

constexpr const char* ownNetNamespace = "/proc/thread-self/ns/net";

// The network namespace of the calling thread, by device and inode; zero when unknown.
std::pair<dev_t, ino_t> netNamespaceId() {
    struct stat st {};
    if (::stat(ownNetNamespace, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A child's parent-death signal fires when the thread that forked it ends, not the process:
// every child is forked by this one thread, which lives as long as the process. Namespaces
// belong to threads, so a child is born in this thread's network namespace.
class Forker {
  public:
    static Forker& instance() {
        static Forker* f = new Forker();  // never destroyed: its thread outlives static teardown
        return *f;
    }
    std::pair<dev_t, ino_t> netNamespace() const { return netNamespace_; }
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_);
            queue_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Forker() {
        std::promise<std::pair<dev_t, ino_t>> where;
        auto known = where.get_future();
        std::thread([this, &where] {
            pthread_setname_np(pthread_self(), "kavelo.spawn");
            where.set_value(netNamespaceId());
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock lock(m_);
                    cv_.wait(lock, [&] { return !queue_.empty(); });
                    next = std::move(queue_.front());
                    queue_.pop_front();
                }
                next();
            }
        }).detach();
        netNamespace_ = known.get();
    }
    std::pair<dev_t, ino_t> netNamespace_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Everything the child needs, prepared before the clone: between clone and exec only system
// calls are allowed.
struct Plan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* workingDir;  // nullptr: stay
    int stdinFd;             // above 2
    int nullOut;             // standard output and error, above 2
    int errorPipe;           // above 2, close-on-exec
    int deathSignal;
    pid_t parent;
    int netNamespace;  // the caller's network namespace to join; -1: the forking thread's
};

// The child runs in the parent's memory, on a stack the sanitizers know nothing of: its few
// functions are left uninstrumented.
#define KAVELO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] KAVELO_CHILD_CODE void failChild(int errorPipe, int code) {
    [[maybe_unused]] ssize_t n = ::write(errorPipe, &code, sizeof code);
    ::_exit(127);
}

// Every signal with a handler of ours goes back to the default before the mask opens, so no
// handler runs in the child; these few are reset even when this process ignores them.
KAVELO_CHILD_CODE void defaultSignals() {
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        if (::sigaction(s, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
        const bool reset = s == SIGPIPE || s == SIGTERM || s == SIGINT || s == SIGHUP ||
                           s == SIGQUIT || s == SIGCHLD || s == SIGUSR1 || s == SIGUSR2;
        if (sa.sa_handler == SIG_IGN && !reset) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(s, &dfl, nullptr);
    }
}

[[noreturn]] KAVELO_CHILD_CODE void child(const Plan& p) {
    if (p.netNamespace >= 0 && ::setns(p.netNamespace, CLONE_NEWNET) != 0)
        failChild(p.errorPipe, errno);
    if (p.deathSignal) {
        if (::prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) failChild(p.errorPipe, errno);
        // The parent may have died before the signal was armed.
        if (::getppid() != p.parent) ::_exit(127);
    }
    defaultSignals();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(p.stdinFd, 0) < 0 || ::dup2(p.nullOut, 1) < 0 || ::dup2(p.nullOut, 2) < 0)
        failChild(p.errorPipe, errno);
    // Nothing else of ours leaks into the child, whatever other threads have open; the error
    // pipe closes itself on exec.
    if (p.errorPipe > 3) ::close_range(3, unsigned(p.errorPipe - 1), 0);
    ::close_range(unsigned(p.errorPipe + 1), ~0U, 0);
    if (p.workingDir && ::chdir(p.workingDir) != 0) failChild(p.errorPipe, errno);
    ::execve(p.path, p.argv, p.envp);
    failChild(p.errorPipe, errno);
}

KAVELO_CHILD_CODE int childEntry(void* plan) {
    child(*static_cast<const Plan*>(plan));
}

// The child shares this process's memory until it execs, while the forking thread waits
// (CLONE_VFORK): no page tables are copied for it, which a fork of a process with this many
// libraries mapped spends milliseconds on. Between clone and exec it makes system calls only,
// on a stack of its own; one is enough, as the one forking thread waits for each child in turn.
// Signals stay blocked until the child has put its handlers back to the defaults.
pid_t startChild(Plan& plan) {
    static constexpr size_t stackSize = size_t(256) * 1024;
    alignas(64) static char stack[stackSize];
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid =
        ::clone(childEntry, stack + stackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return pid;
}

// A copy of `fd` above the standard descriptors, close-on-exec.
int high(int fd) {
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::shared_ptr<Process> Process::spawn(const Options& o, std::string& error) {
    std::vector<int> toClose;
    auto closeAll = [&] {
        for (int fd : toClose) ::close(fd);
    };
    int stdinFd = -1, writer = -1;
    // The writing end of the child's standard input is ours to keep only once the child runs.
    auto fail = [&](int code) -> std::shared_ptr<Process> {
        closeAll();
        if (writer >= 0) ::close(writer);
        error = std::strerror(code);
        return nullptr;
    };

    if (o.stdinFd >= 0) {
        stdinFd = high(o.stdinFd);
    } else if (o.stdinPipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
        stdinFd = high(fds[0]);
        writer = high(fds[1]);
        ::close(fds[0]);
        ::close(fds[1]);
        if (writer < 0) {
            const int code = errno;
            if (stdinFd >= 0) ::close(stdinFd);
            return fail(code);
        }
    } else {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        stdinFd = high(fd);
        if (fd >= 0) ::close(fd);
    }
    if (stdinFd < 0) return fail(errno);
    toClose.push_back(stdinFd);
    int nullOut = -1;
    if (o.outputFd >= 0) {
        nullOut = high(o.outputFd);
    } else {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        nullOut = high(fd);
        if (fd >= 0) ::close(fd);
    }
    if (nullOut < 0) return fail(errno);
    toClose.push_back(nullOut);
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return fail(errno);
    int errRead = high(errorPipe[0]), errWrite = high(errorPipe[1]);
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    for (int e : {errRead, errWrite})
        if (e >= 0) toClose.push_back(e);
    if (errRead < 0 || errWrite < 0) return fail(errno);

    // A caller whose thread entered another network namespace gets its child there too.
    int netns = -1;
    if (const auto here = netNamespaceId(); here != Forker::instance().netNamespace()) {
        int fd = ::open(ownNetNamespace, O_RDONLY | O_CLOEXEC);
        netns = high(fd);
        if (fd >= 0) ::close(fd);
        if (netns < 0) return fail(errno);
        toClose.push_back(netns);
    }

    std::vector<std::string> argv{o.executable.string()};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envv = o.env;
    auto cargv = cstrings(argv);
    auto cenv = cstrings(envv);
    const std::string exe = o.executable.string(), dir = o.workingDir.string();
    Plan plan{exe.c_str(), cargv.data(), cenv.data(), dir.empty() ? nullptr : dir.c_str(),
              stdinFd,     nullOut,      errWrite,    o.parentDeathSignal,
              ::getpid(),  netns};

    // errno belongs to the forking thread, so its value comes back with the result.
    const auto [pid, forkError] = Forker::instance().run([&plan]() -> std::pair<pid_t, int> {
        pid_t p = startChild(plan);
        return {p, p < 0 ? errno : 0};
    });
    if (pid < 0) return fail(forkError);
    // The child's ends go; the error pipe says whether exec worked (end of file: it did).
    ::close(errWrite);
    std::erase(toClose, errWrite);
    int code = 0;
    ssize_t n;
    while ((n = ::read(errRead, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    closeAll();
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (writer >= 0) ::close(writer);
        error = std::strerror(code);
        return nullptr;
    }
    std::shared_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->stdinWriter_ = writer;
    p->state_ = std::make_shared<State>();
    std::thread(watch, p->state_, pid).detach();
    return p;
}

Process::~Process() {
    if (stdinWriter_ >= 0) close(stdinWriter_);
}

void Process::watch(const std::shared_ptr<State>& st, pid_t pid) {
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
    bool ok = FileIO::writeAll(stdinWriter_, data);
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
