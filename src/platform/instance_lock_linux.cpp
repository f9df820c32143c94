#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/instance_lock.h"

namespace {

constexpr char fileName[] = "controller.lock";

// The holder writes its pid right after taking the lock; a reader may come in between.
pid_t readHolder(int fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char buf[32];
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        long long pid = 0;
        if (n > 0) {
            auto [end, ec] = std::from_chars(buf, buf + n, pid);
            if (ec == std::errc() && pid > 0 && (end == buf + n || *end == '\n')) return pid_t(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

class FileLock : public InstanceLock {
  public:
    explicit FileLock(const std::filesystem::path& dir) : path_(dir / fileName) {}
    ~FileLock() override {
        if (fd_ >= 0) ::close(fd_);
    }

    Claim claim() override {
        Claim c;
        if (fd_ >= 0) {
            c.owned = true;
            return c;
        }
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            c.error = std::strerror(errno);
            return c;
        }
        int rc;
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            if (errno == EWOULDBLOCK)
                c.holder = readHolder(fd);
            else
                c.error = std::strerror(errno);
            ::close(fd);
            return c;
        }
        std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
            // The lock itself holds; only the holder's id stays unknown to others.
        }
        fd_ = fd;
        c.owned = true;
        return c;
    }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::lockFile(const std::filesystem::path& dir) {
    return std::make_unique<FileLock>(dir);
}
