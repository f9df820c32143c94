#include "platform/user_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// A request or an answer: a word, or one Russian message (two bytes a letter).
constexpr size_t maxLine = 2048;

bool addressOf(const std::filesystem::path& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// One line from `fd`, waiting at most `timeoutMs` in all; nothing on timeout, error, a line too
// long or something to read on `wake`.
std::optional<std::string> readLine(int fd, int timeoutMs, int wake = -1) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, wake >= 0 ? 2 : 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (wake >= 0 && p[1].revents)) return std::nullopt;
        char buf[maxLine];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, size_t(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            if (nl > maxLine) return std::nullopt;
            return line.substr(0, nl);
        }
        if (line.size() > maxLine) return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<UserSocket> UserSocket::serve(const std::filesystem::path& path, Handler handler,
                                              std::string& error) {
    std::unique_ptr<UserSocket> s(new UserSocket());
    s->path_ = path;
    s->handler_ = std::move(handler);
    sockaddr_un a{};
    // Made under a name of its own and renamed into place once only this user may use it.
    const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    if (!addressOf(temp, a)) {
        error = "socket path too long: " + path.string();
        return nullptr;
    }
    s->listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_ < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    ::unlink(temp.c_str());
    if (::bind(s->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::chmod(temp.c_str(), 0600) != 0 || ::listen(s->listen_, 16) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0 || ::pipe2(s->wake_, O_CLOEXEC) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return nullptr;
    }
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

UserSocket::~UserSocket() {
    if (thread_.joinable()) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
        thread_.join();
    }
    if (listen_ >= 0) {
        // Only the file this object made: a later server's would have another inode.
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void UserSocket::run() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
            cred.pid <= 0) {
            ::close(fd);
            continue;
        }
        // A slow peer does not hold up the end of serving.
        auto line = readLine(fd, 2000, wake_[0]);
        if (!line) {
            ::close(fd);
            continue;
        }
        handler_(fd, cred.pid, *line);
    }
}

void UserSocket::answer(int fd, const std::string& line) {
    const std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

std::optional<std::string> UserSocket::ask(const std::filesystem::path& path,
                                           const std::string& line, int timeoutMs,
                                           std::string& error) {
    sockaddr_un a{};
    if (!addressOf(path, a)) {
        error = std::strerror(ENAMETOOLONG);
        return std::nullopt;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    const std::string out = line + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
        error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    auto answer = readLine(fd, timeoutMs);
    if (!answer) error = "no answer";
    ::close(fd);
    return answer;
}
