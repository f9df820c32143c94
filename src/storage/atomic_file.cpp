#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace FileIO {
namespace {

void setError(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
}

bool writeFully(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

void syncDir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A temporary file beside `target`, holding `data` on disk. Empty path on failure.
std::filesystem::path writeTemp(const std::filesystem::path& target, std::string_view data,
                                unsigned mode, std::string* error) {
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        setError(error, "cannot create " + tmpl, errno);
        return {};
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeFully(fd, data) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        setError(error, "cannot write " + tmpl, err);
        return {};
    }
    return tmpl;
}

}  // namespace

bool writeAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                 std::string* error) {
    auto tmp = writeTemp(target, data, mode, error);
    if (tmp.empty()) return false;
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        setError(error, "cannot replace " + target.string(), err);
        return false;
    }
    syncDir(target.parent_path());
    return true;
}

bool createAtomic(const std::filesystem::path& target, std::string_view data, unsigned mode,
                  bool& existed, std::string* error) {
    existed = false;
    auto tmp = writeTemp(target, data, mode, error);
    if (tmp.empty()) return false;
    // link() fails when the target exists, so a file another process made first is kept.
    int rc = ::link(tmp.c_str(), target.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        existed = err == EEXIST;
        setError(error, "cannot create " + target.string(), err);
        return false;
    }
    syncDir(target.parent_path());
    return true;
}

std::optional<std::string> readAll(const std::filesystem::path& file, int* err) {
    // Non-blocking, so that a FIFO in place of the file cannot stall the reader.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (err) *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

void makeDirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
    makeDirs(dir.parent_path());
    ::mkdir(dir.c_str(), 0700);
}

}  // namespace FileIO
