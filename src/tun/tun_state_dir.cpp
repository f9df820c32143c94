#include "tun/tun_state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

namespace TunHelper {

StateDir::StateDir(const std::filesystem::path& dir, bool create) {
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        missing_ = errno == ENOENT;
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

StateDir::~StateDir() {
    if (fd_ >= 0) close(fd_);
}

bool StateDir::save(const char* name, std::string_view text) const {
    const std::string temp = std::string(name) + ".tmp";
    unlinkat(fd_, temp.c_str(), 0);
    int fd = openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = FileIO::writeAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || renameat(fd_, temp.c_str(), fd_, name) != 0) {
        unlinkat(fd_, temp.c_str(), 0);
        return false;
    }
    fsync(fd_);
    return true;
}

std::optional<std::string> StateDir::read(const char* name, off_t limit) const {
    int fd = openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 022) == 0 && st.st_size <= limit)
        text = FileIO::readAll(fd);
    close(fd);
    return text;
}

bool StateDir::has(const char* name) const {
    struct stat st {};
    return fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void StateDir::forget(const char* name) const {
    unlinkat(fd_, name, 0);
}

}  // namespace TunHelper
