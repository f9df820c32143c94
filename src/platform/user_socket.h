#pragma once
// A Unix socket in the file system that serves only processes of this user: each one asks with
// one line and gets one line back.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class UserSocket {
  public:
    // One request: the asking process (from the kernel, not from the peer) and its line. The
    // handler owns `fd` and answers on it when it likes (see answer()), from any thread.
    using Handler = std::function<void(int fd, pid_t peer, const std::string& line)>;

    // Listens on `path` (mode 0600, replacing what an earlier run left there) and handles each
    // connection of a peer with this process's user id on a thread of its own; any other peer
    // is dropped unanswered. Nothing, with `error` set, when the socket cannot be made.
    static std::unique_ptr<UserSocket> serve(const std::filesystem::path& path, Handler handler,
                                             std::string& error);
    // Stops serving and removes the file.
    ~UserSocket();
    UserSocket(const UserSocket&) = delete;
    UserSocket& operator=(const UserSocket&) = delete;

    // Writes `line` and a line end without blocking, then closes `fd`.
    static void answer(int fd, const std::string& line);
    // Connects to `path`, sends `line` and waits up to `timeoutMs` for the answer line (without
    // its line end). Nothing, with `error` set to the system's text, when no one serves there
    // or no answer comes.
    static std::optional<std::string> ask(const std::filesystem::path& path,
                                          const std::string& line, int timeoutMs,
                                          std::string& error);

  private:
    UserSocket() = default;
    void run();
    std::filesystem::path path_;
    Handler handler_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};
