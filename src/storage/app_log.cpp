// The application log: one scrubbed, time-stamped line per message, restarted beyond its limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_io.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/paths_internal.h"
#include "text/pattern.h"
#include "text/unicode_text.h"

namespace Paths {
namespace {

constexpr uintmax_t logLimit = 1048576;

struct LogState {
    std::mutex lock;
    // The scrub pattern for `host`, the subscription host it was compiled for (under lock).
    std::string host;
    std::unique_ptr<Text::Pattern> pattern;
};

LogState& state() {
    // Never destroyed: background work may still read it while the process exits.
    static LogState& s = *new LogState;
    return s;
}

// The scrub pattern for the current subscription host, compiled when the host changes.
const Text::Pattern& scrubPattern() {
    LogState& s = state();
    const std::string& want = Deployment::current().subscriptionHost;
    if (s.pattern && s.host == want) return *s.pattern;
    std::string escaped;
    for (char c : want) {
        // Every ASCII punctuation character is taken literally (dots, and the colon or
        // brackets of a host with a port).
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && uint8_t(c) < 0x80) escaped += '\\';
        escaped += c;
    }
    std::string text = "(?i)(?:[a-z]+://|" + escaped + "/|[?&](?:token|sub|t)=)\\S+";
    s.pattern = std::make_unique<Text::Pattern>(text);
    s.host = want;
    return *s.pattern;
}

std::string scrub(std::string_view message) {
    // A pattern that did not compile could hide nothing, so then nothing of the message is written.
    auto out = scrubPattern().replaceAll(message, "[скрыто]");
    return out ? std::move(*out) : "[скрыто]";
}

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void log(std::string_view message) {
    std::lock_guard<std::mutex> lock(state().lock);
    try {
        Location file = appLog();
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && uintmax_t(st.st_size) > logLimit)
            ::unlink(file.c_str());
        // One entry, one line: a value with a line break in it cannot pose as entries of its own.
        std::string line = timestamp() + " " + scrub(Text::oneLine(message)) + "\n";
        // Only a regular file is appended to: a symbolic link could lead the log anywhere.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) {
            // A missing log is created; a link is replaced by the log, its target untouched.
            if (errno == ENOENT || errno == ELOOP) {
                std::string ignored;  // nowhere to report it: this is the log
                FileIO::writeAtomic(file, line, fileMode, ignored);
            }
            return;
        }
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        FileIO::writeAll(fd, line);
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace Paths
