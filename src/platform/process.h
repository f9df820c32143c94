#pragma once
// A child process. Its end is watched on a thread of its own, which records the exit status and
// runs the termination callback there; signals are only ever sent while the child has not been
// reaped, so they never reach a recycled process id.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Process {
  public:
    struct Exit {
        int code = 0;    // exit status when it exited
        int signal = 0;  // the signal that ended it, 0 when it exited
    };

    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> args;  // without the program name
        std::vector<std::string> env;   // "NAME=value", the whole environment
        std::filesystem::path workingDir;
        // Standard input: a descriptor to duplicate (left open here), else a new pipe when
        // `stdinPipe`, else the null device.
        int stdinFd = -1;
        bool stdinPipe = false;
        // Standard output and error: a descriptor to duplicate onto both (left open here), else
        // the null device.
        int outputFd = -1;
        // Sent to the child when this process ends in any way, kill -9 included; 0 for none.
        int parentDeathSignal = 0;
    };

    // Starts the process; nothing, with `error` set to the system's text, when that fails.
    static std::shared_ptr<Process> spawn(const Options& options, std::string& error);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const;
    std::optional<Exit> exitStatus() const;

    // The writing end of the standard-input pipe; -1 without a pipe or once closed.
    int stdinWriter() const { return stdinWriter_; }
    // Writes all of `data` to the pipe; false when the reader is gone or on any error.
    bool writeStdin(std::string_view data);
    // Closes the writing end; false when closing fails.
    bool closeStdin();

    void terminate() { signal(SIGTERM); }
    void kill() { signal(SIGKILL); }
    // Sends the signal unless the process has ended.
    void signal(int sig);

    // Waits until the process has ended or the time has passed; true when it has ended.
    bool waitFor(std::chrono::milliseconds limit) const;

    // Runs `callback` once on a thread of its own when the process ends (at once, on a new
    // thread, when it already has).
    void onExit(std::function<void(const Exit&)> callback);

  private:
    struct State {
        mutable std::mutex m;
        std::condition_variable ended;
        bool exited = false;
        Exit exit;
        std::function<void(const Exit&)> callback;
    };
    Process() = default;
    static void watch(const std::shared_ptr<State>& state, pid_t pid);

    pid_t pid_ = -1;
    int stdinWriter_ = -1;
    std::shared_ptr<State> state_;
};
