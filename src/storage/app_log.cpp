// The application log: one scrubbed, time-stamped line per message, restarted beyond its limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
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

namespace Paths {
namespace {

constexpr uintmax_t logLimit = 1048576;

struct LogState {
    std::mutex lock;
    // The scrub pattern for `host`, the subscription host it was compiled for (under lock).
    std::string host;
    std::unique_ptr<icu::RegexPattern> pattern;
};

LogState& state() {
    static LogState s;
    return s;
}

// The scrub pattern for the current subscription host, compiled when the host changes.
icu::RegexPattern* scrubPattern() {
    LogState& s = state();
    const std::string& want = Deployment::current().subscriptionHost;
    if (s.pattern && s.host == want) return s.pattern.get();
    std::string escaped;
    for (char c : want) {
        // Every ASCII punctuation character is taken literally (dots, and the colon or
        // brackets of a host with a port).
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && uint8_t(c) < 0x80) escaped += '\\';
        escaped += c;
    }
    std::string text = "(?i)(?:[a-z]+://|" + escaped + "/|[?&](?:token|sub|t)=)\\S+";
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), parseError, status));
    if (U_FAILURE(status)) p.reset();
    s.pattern = std::move(p);
    s.host = want;
    return s.pattern.get();
}

std::string scrub(std::string_view message) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), int32_t(message.size())));
    icu::RegexPattern* pattern = scrubPattern();
    std::string out;
    if (!pattern) {
        // Without the pattern nothing could be hidden, so nothing of the message is written.
        return "[скрыто]";
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(text, status));
    if (U_FAILURE(status)) return "[скрыто]";
    icu::UnicodeString result = m->replaceAll(icu::UnicodeString::fromUTF8("[скрыто]"), status);
    if (U_FAILURE(status)) return "[скрыто]";
    result.toUTF8String(out);
    return out;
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
        std::string line = timestamp() + " " + scrub(message) + "\n";
        // Only a regular file is appended to: a symbolic link could lead the log anywhere.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) {
            // A missing log is created; a link is replaced by the log, its target untouched.
            if (errno == ENOENT || errno == ELOOP) FileIO::writeAtomic(file, line, fileMode);
            return;
        }
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace Paths
