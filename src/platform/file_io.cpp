/*
 * Replaces or creates files through a locked temporary file in the same directory: the data is
 * written and flushed there first, then the finished file gets its real name by rename or link,
 * and the directory is flushed last. Temporary files left by a killed writer are recognised by
 * their name, age and missing lock. The same kind of lock, taken on a file of its own, lets
 * FileLock serialise longer work. Since closing a descriptor ends its lock, the order of rename,
 * unlink and close matters throughout.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace FileIO {
namespace {

// Also leaves `err` in errno, for callers that tell the user the cause in their own words.
void setError(std::string& error, const std::string& what, int err) {
    error = what + ": " + std::strerror(err);
    // Set last, because building the text may itself change errno.
    errno = err;
}

// Flushing a file does not flush its directory entry, so without this a crash could undo a
// finished rename or link. Failures are ignored: the target is already in place by then.
void syncDir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

constexpr std::string_view tempMark = ".tmp-";
constexpr size_t tempSuffix = 6;

// A temporary file beside `target`, holding `data` on disk and still open: its lock tells
// removeStaleTemps that a writer is using it, until the caller has renamed it and closes `fd`.
struct Temp {
    std::filesystem::path path;
    int fd = -1;
};

Temp writeTemp(const std::filesystem::path& target, std::string_view data, unsigned mode,
               std::string& error) {
    // For "a.conf" the template is "a.conf.tmp-XXXXXX"; mkostemp fills in the X's in place, so
    // `tmpl` holds the real name from then on. Staying in the target's directory keeps both names
    // on one file system, which rename and link need.
    std::string tmpl = target.string() + std::string(tempMark) + std::string(tempSuffix, 'X');
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, "cannot create " + tmpl, errno);
        return {};
    }
    ::flock(fd, LOCK_EX);
    // fchmod sets the exact mode whatever the umask, before any data is in the file. The chain
    // stops at the first failure, so errno belongs to that step.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    if (!ok) {
        int err = errno;
        ::unlink(tmpl.c_str());
        ::close(fd);
        setError(error, "cannot write " + tmpl, err);
        return {};
    }
    return {tmpl, fd};
}

bool isTempName(const std::string& name) {
    size_t at = name.rfind(tempMark);
    // In "a.conf.tmp-Ab12Cd" the mark is at 6 and the length is 6 + 5 + 6 = 17. A mark at 0 is
    // refused, as no target name precedes it.
    if (at == std::string::npos || at == 0 || name.size() != at + tempMark.size() + tempSuffix)
        return false;
    for (size_t i = at + tempMark.size(); i < name.size(); ++i) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write that takes nothing would repeat forever, so it counts as an I/O error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

bool writeAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                 std::string& error) {
    Temp tmp = writeTemp(target, data, mode, error);
    if (tmp.fd < 0) return false;
    // Readers see either the old file or the complete new one. The descriptor is closed only
    // afterwards, so the temporary name is never unlocked while it waits for the rename.
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.path.c_str());
        ::close(tmp.fd);
        setError(error, "cannot replace " + target.string(), err);
        return false;
    }
    ::close(tmp.fd);
    syncDir(target.parent_path());
    return true;
}

bool createAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                  std::string& error) {
    Temp tmp = writeTemp(target, data, mode, error);
    if (tmp.fd < 0) return false;
    // link() fails when the target exists, so a file another process made first is kept.
    int rc = ::link(tmp.path.c_str(), target.c_str());
    // Saved before unlink and close can overwrite it. Unlinking is right in both outcomes: after a
    // successful link the content lives on under `target`.
    int err = errno;
    ::unlink(tmp.path.c_str());
    ::close(tmp.fd);
    if (rc != 0) {
        if (err == EEXIST)
            error.clear();
        else
            setError(error, "cannot create " + target.string(), err);
        return false;
    }
    syncDir(target.parent_path());
    return true;
}

std::optional<std::string> readAll(const std::filesystem::path& file, std::string& error,
                                   struct stat* info) {
    error.clear();
    // Non-blocking, so that a FIFO in place of the file cannot stall the reader.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is an expected absence, so `error` stays empty.
        if (errno != ENOENT) setError(error, file.string(), errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        setError(error, file.string(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return std::nullopt;
    }
    if (info) *info = st;
    auto out = readAll(fd);
    if (!out) setError(error, file.string(), errno);
    ::close(fd);
    return out;
}

void makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    // Climbs to the nearest existing directory, then creates downwards: with only "/a" present,
    // "/a/b/c" makes "/a/b" first. The empty path ends the climb for relative names.
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    makeDirs(dir.parent_path());
    ::mkdir(dir.c_str(), 0700);
}

int removeStaleTemps(const std::filesystem::path& dir, std::chrono::seconds minAge) {
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    const auto now = std::chrono::system_clock::now();
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!isTempName(path.filename().string())) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // The lock is tried last and without waiting, so a file in use is passed over instead of
        // stalling the sweep. The age check covers a writer that has created its file but not
        // locked it yet.
        bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     now - std::chrono::system_clock::from_time_t(st.st_mtime) >= minAge &&
                     ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Still holding the lock, so no writer can take the file up meanwhile.
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

FileLock::FileLock(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // Waits as long as another holder has the lock; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    // Stored only once the lock is taken, so held() never reports a file that is merely open.
    fd_ = fd;
}

FileLock::~FileLock() {
    // Closing releases the lock. The file itself stays: if it were removed, a waiter on the old
    // file and a newcomer creating a new one could both hold a lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace FileIO
