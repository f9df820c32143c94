#include "storage/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/key_store.h"
#include "storage/app_info.h"
#include "storage/atomic_file.h"
#include "storage/deployment.h"
#include "storage/sealed.h"

namespace Paths {
namespace {

constexpr const char* vaultAccount = "cache-key-v1";
// The probe is quick; a lookup may wait for the user to unlock the keyring.
constexpr std::chrono::milliseconds secretServiceProbe{5000};
constexpr std::chrono::milliseconds secretServiceTimeout{120000};
constexpr uintmax_t logLimit = 1048576;
constexpr unsigned fileMode = 0600;

struct Locations {
    Location data;
    Location config;
    Location core;
};

std::mutex& locationsLock() {
    static std::mutex m;
    return m;
}

// One object for the life of the process, so references handed out stay valid when tests
// recompute it.
Locations& locationsSlot() {
    static Locations slot;
    return slot;
}

bool& locationsValid() {
    static bool valid = false;
    return valid;
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// An XDG base directory: the variable when it holds an absolute path, else the default under
// the home directory.
Location xdgDir(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return Location(v);
    return Location(homeDir()) / fallback;
}

const Locations& locations() {
    std::lock_guard<std::mutex> lock(locationsLock());
    Locations& l = locationsSlot();
    if (!locationsValid()) {
        l.data = xdgDir("XDG_DATA_HOME", ".local/share") / "KAVELO";
        l.config = xdgDir("XDG_CONFIG_HOME", ".config") / "KAVELO";
        l.core = l.data / "core";
        FileIO::makeDirs(l.core);
        locationsValid() = true;
    }
    return l;
}

// Every read and write of a file, and the creation of the key, happen under this lock; logging
// under it is allowed (the log lock comes second).
std::recursive_mutex& vaultLock() {
    static std::recursive_mutex m;
    return m;
}

std::mutex& logLock() {
    static std::mutex m;
    return m;
}

// The key store in use, chosen on first need (under vaultLock).
std::unique_ptr<Platform::KeyStore>& storeSlot() {
    static std::unique_ptr<Platform::KeyStore> store;
    return store;
}

bool& usingSecretService() {
    static bool yes = false;
    return yes;
}

Location keyFile() {
    return configDir() / "vault.key";
}

Platform::KeyStore& keyStore() {
    auto& store = storeSlot();
    if (!store) {
        usingSecretService() = Platform::secretServiceAnswers(secretServiceProbe);
        if (usingSecretService())
            store = Platform::secretServiceKeyStore(AppInfo::id + ".vault", vaultAccount,
                                                    secretServiceTimeout);
        else
            store = Platform::keyFileStore(keyFile());
        log("Ключ хранилища: " + store->describe());
    }
    return *store;
}

std::string lastComponent(const Location& url) {
    return url.filename().string();
}

bool validUtf8(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, nullptr, s.data(), int32_t(s.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

std::string repairUtf8(const std::string& s) {
    if (validUtf8(s)) return s;
    std::string out;
    icu::UnicodeString::fromUTF8(s).toUTF8String(out);
    return out;
}

// The scrub pattern for the current subscription host, compiled when the host changes.
icu::RegexPattern* scrubPattern() {
    static std::string host;
    static std::unique_ptr<icu::RegexPattern> pattern;
    const std::string& want = Deployment::current().subscriptionHost;
    if (pattern && host == want) return pattern.get();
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
    pattern = std::move(p);
    host = want;
    return pattern.get();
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

bool sealLocked(const Location& url, std::string_view text) {
    std::vector<uint8_t> k = key();
    if (k.empty()) return false;
    auto combined = Sealed::seal(k, lastComponent(url), text);
    if (!combined) return false;
    std::string body = std::string(Sealed::marker) + Sealed::base64Encode(*combined);
    return FileIO::writeAtomic(url, body, fileMode);
}

}  // namespace

const Location& dataDir() {
    return locations().data;
}

const Location& configDir() {
    return locations().config;
}

Location data(const std::string& name) {
    return dataDir() / name;
}

Location core(const std::string& name) {
    return locations().core / name;
}

const Location& installRoot() {
    static const Location root = [] {
        std::error_code ec;
        Location exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return Location("/usr");
        return exe.parent_path().parent_path();
    }();
    return root;
}

bool exists(const Location& url) {
    struct stat st {};
    return ::lstat(url.c_str(), &st) == 0;
}

bool sensitive(const Location& url) {
    return url == subFile() || url == nodesFile() || url == settingsFile();
}

std::string read(const Location& url) {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    auto raw = FileIO::readAll(url);
    if (!raw || !validUtf8(*raw)) return "";
    if (!sensitive(url)) return *raw;
    std::string_view text = *raw;
    if (text.starts_with(Sealed::marker)) {
        auto combined = Sealed::base64Decode(text.substr(Sealed::marker.size()));
        if (!combined) return "";
        std::optional<std::string> plain;
        if (combined->size() >= Sealed::nonceSize + Sealed::tagSize) {
            std::vector<uint8_t> k = key();
            if (!k.empty()) plain = Sealed::open(k, lastComponent(url), *combined);
        }
        if (!plain) {
            log("Не удалось открыть хранилище");
            return "";
        }
        return repairUtf8(*plain);
    }
    // A plain file of an earlier version: seal it where it is.
    if (sealLocked(url, text)) return *raw;
    log("Не удалось открыть хранилище");
    return "";
}

bool write(const Location& url, std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    bool ok = sensitive(url) ? sealLocked(url, text) : FileIO::writeAtomic(url, text, fileMode);
    if (!ok) log("Ошибка сохранения данных");
    return ok;
}

bool seal(const Location& url, std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    return sealLocked(url, text);
}

std::vector<uint8_t> key() {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    Platform::KeyStore& store = keyStore();
    for (int attempt = 0; attempt < 2; ++attempt) {
        Platform::KeyStore::Lookup found = store.find();
        if (found.status == Platform::KeyStore::Status::found) {
            if (found.key.size() == Sealed::keySize) return found.key;
            log("Ключ хранилища повреждён: " + std::to_string(found.key.size()) + " байт");
            return {};
        }
        if (found.status == Platform::KeyStore::Status::failed) {
            log("Ключ хранилища недоступен: " + found.error);
            return {};
        }
        std::vector<uint8_t> fresh(Sealed::keySize);
        bool adopted = false;
        if (usingSecretService()) {
            // Files sealed while no Secret Service answered use the key file's key: move that
            // key into the Secret Service instead of making a new one.
            auto old = Platform::keyFileStore(keyFile())->find();
            adopted = old.status == Platform::KeyStore::Status::found &&
                      old.key.size() == Sealed::keySize;
            if (adopted) fresh = old.key;
        }
        if (!adopted && RAND_bytes(fresh.data(), int(fresh.size())) != 1) return {};
        std::string error;
        if (store.add(fresh, error)) {
            if (adopted) {
                ::unlink(keyFile().c_str());
                log("Ключ хранилища перенесён из файла в Secret Service");
            }
            return fresh;
        }
        // Another process created the key first: use that one.
        if (!error.empty()) {
            log("Не удалось сохранить ключ хранилища: " + error);
            return {};
        }
    }
    return {};
}

void log(std::string_view message) {
    std::lock_guard<std::mutex> lock(logLock());
    try {
        Location file = appLog();
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && uintmax_t(st.st_size) > logLimit)
            ::unlink(file.c_str());
        std::string line = timestamp() + " " + scrub(message) + "\n";
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            FileIO::writeAtomic(file, line, fileMode);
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

void resetForTesting() {
    std::lock_guard<std::recursive_mutex> vault(vaultLock());
    storeSlot().reset();
    std::lock_guard<std::mutex> lock(locationsLock());
    locationsValid() = false;
}

}  // namespace Paths
