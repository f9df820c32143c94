#include "storage/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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
#include "text/base64.h"
#include "text/pattern.h"
#include "text/unicode_text.h"

namespace Paths {
namespace {

constexpr const char* vaultAccount = "cache-key-v1";
// The probe is quick; a lookup may wait for the user to unlock the keyring.
constexpr std::chrono::milliseconds secretServiceProbe{5000};
constexpr std::chrono::milliseconds secretServiceTimeout{120000};
constexpr uintmax_t logLimit = 1048576;
constexpr unsigned fileMode = 0600;
// Older than any write in progress; a writer also keeps its temporary file locked.
constexpr std::chrono::seconds staleTempAge{10};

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
        // Writes cut off by a kill leave their temporary files; nobody else would remove them.
        for (const Location& dir : {l.data, l.core, l.config})
            FileIO::removeStaleTemps(dir, staleTempAge);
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

// The key store in use, chosen on first need, and what this process learnt about the other
// store since (all under vaultLock).
struct Vault {
    std::unique_ptr<Platform::KeyStore> store;
    bool secretService = false;
    // A key file left beside a Secret Service key has been dealt with.
    bool keyFileSettled = false;
    // The Secret Service did not answer a lookup made on behalf of the key file store.
    bool keyringUnreachable = false;
};

Vault& vault() {
    static Vault v;
    return v;
}

Location keyFile() {
    return configDir() / "vault.key";
}

Platform::KeyStore& keyStore() {
    Vault& v = vault();
    if (!v.store) {
        v.secretService = Platform::secretServiceAnswers(secretServiceProbe);
        if (v.secretService)
            v.store = Platform::secretServiceKeyStore(AppInfo::id + ".vault", vaultAccount,
                                                      secretServiceTimeout);
        else
            v.store = Platform::keyFileStore(keyFile());
        log("Ключ хранилища: " + v.store->describe());
    }
    return *v.store;
}

using Key = std::vector<uint8_t>;

// The key of a lookup: nothing when there is none, an empty key (logged) when it is unusable.
std::optional<Key> usableKey(const Platform::KeyStore::Lookup& found) {
    using Status = Platform::KeyStore::Status;
    if (found.status == Status::notFound) return std::nullopt;
    if (!found.notice.empty()) log("Ключ хранилища: " + found.notice);
    if (found.status == Status::failed) {
        log("Ключ хранилища недоступен: " + found.error);
        return Key{};
    }
    if (found.key.size() != Sealed::keySize) {
        log("Ключ хранилища повреждён: " + std::to_string(found.key.size()) + " байт");
        return Key{};
    }
    return found.key;
}

// A key found without a word in the log: for the second store, tried only to open files.
std::optional<Key> quietKey(Platform::KeyStore& store) {
    auto found = store.find();
    if (found.status != Platform::KeyStore::Status::found || found.key.size() != Sealed::keySize)
        return std::nullopt;
    return found.key;
}

// Serialises the first creation of the key, and the move of a key file, across processes.
Location vaultLockFile() {
    return configDir() / "vault.lock";
}

std::string lastComponent(const Location& url) {
    return url.filename().string();
}

// The scrub pattern for the current subscription host, compiled when the host changes.
const Text::Pattern& scrubPattern() {
    static std::string host;
    static std::unique_ptr<Text::Pattern> pattern;
    const std::string& want = Deployment::current().subscriptionHost;
    if (pattern && host == want) return *pattern;
    std::string escaped;
    for (char c : want) {
        // Every ASCII punctuation character is taken literally (dots, and the colon or
        // brackets of a host with a port).
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && uint8_t(c) < 0x80) escaped += '\\';
        escaped += c;
    }
    std::string text = "(?i)(?:[a-z]+://|" + escaped + "/|[?&](?:token|sub|t)=)\\S+";
    pattern = std::make_unique<Text::Pattern>(text);
    host = want;
    return *pattern;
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

bool sealWith(const Key& k, const Location& url, std::string_view text) {
    auto combined = Sealed::seal(k, lastComponent(url), text);
    if (!combined) return false;
    std::string body = std::string(Sealed::marker) + Text::base64Encode(*combined);
    return FileIO::writeAtomic(url, body, fileMode);
}

bool sealLocked(const Location& url, std::string_view text) {
    Key k = key();
    return !k.empty() && sealWith(k, url, text);
}

// The sealed bytes of a sensitive file: nothing when it is missing, plain or not well formed.
std::optional<std::vector<uint8_t>> sealedBytes(const Location& url) {
    auto raw = FileIO::readAll(url);
    if (!raw || !std::string_view(*raw).starts_with(Sealed::marker)) return std::nullopt;
    auto combined = Text::base64Decode(std::string_view(*raw).substr(Sealed::marker.size()));
    if (!combined || combined->size() < Sealed::nonceSize + Sealed::tagSize) return std::nullopt;
    return combined;
}

// A key file beside the Secret Service key: files sealed under it are sealed again under
// `primary`, and once none needs it the file goes, so that only one key stays in use.
void settleKeyFile(const Key& primary) {
    Vault& v = vault();
    if (!v.secretService || v.keyFileSettled) return;
    FileIO::FileLock lock(vaultLockFile());
    auto old = Platform::keyFileStore(keyFile())->find();
    if (old.status == Platform::KeyStore::Status::notFound) {
        v.keyFileSettled = true;
        return;
    }
    // A key file that cannot be read is left alone: it may still be the only copy of a key.
    if (old.status != Platform::KeyStore::Status::found || old.key.size() != Sealed::keySize) {
        v.keyFileSettled = true;
        return;
    }
    bool moved = true;
    int resealed = 0;
    if (old.key != primary) {
        for (const Location& url : {subFile(), nodesFile(), settingsFile()}) {
            auto combined = sealedBytes(url);
            if (!combined || Sealed::open(primary, lastComponent(url), *combined)) continue;
            auto plain = Sealed::open(old.key, lastComponent(url), *combined);
            if (!plain) continue;
            if (sealWith(primary, url, *plain))
                ++resealed;
            else
                moved = false;
        }
    }
    v.keyFileSettled = true;
    if (!moved) {
        log("Ключ хранилища: файл " + keyFile().string() + " ещё нужен, он оставлен");
        return;
    }
    ::unlink(keyFile().c_str());
    std::string note = "Ключ хранилища перенесён из файла в Secret Service";
    if (resealed) note += ", файлов запечатано заново: " + std::to_string(resealed);
    log(note);
}

// The keys of the other store, to open files sealed while that store was in use.
std::vector<Key> otherKeys(const Key& primary) {
    Vault& v = vault();
    std::vector<Key> out;
    std::optional<Key> other;
    if (v.secretService) {
        other = quietKey(*Platform::keyFileStore(keyFile()));
    } else if (!v.keyringUnreachable && Platform::sessionBusNamed()) {
        // The Secret Service was too slow or had no default collection when the store was
        // chosen, but may hold the key of earlier runs.
        auto keyring = Platform::secretServiceKeyStore(AppInfo::id + ".vault", vaultAccount,
                                                       secretServiceProbe);
        auto found = keyring->find();
        if (found.status == Platform::KeyStore::Status::failed) v.keyringUnreachable = true;
        if (found.status == Platform::KeyStore::Status::found &&
            found.key.size() == Sealed::keySize)
            other = found.key;
    }
    if (other && *other != primary) out.push_back(*other);
    return out;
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
    if (!raw || !Text::validUtf8(*raw)) return "";
    if (!sensitive(url)) return *raw;
    std::string_view text = *raw;
    if (text.starts_with(Sealed::marker)) {
        auto combined = Text::base64Decode(text.substr(Sealed::marker.size()));
        if (!combined) return "";
        std::optional<std::string> plain;
        if (combined->size() >= Sealed::nonceSize + Sealed::tagSize) {
            Key k = key();
            if (!k.empty()) plain = Sealed::open(k, lastComponent(url), *combined);
            if (!plain) {
                for (const Key& other : otherKeys(k)) {
                    plain = Sealed::open(other, lastComponent(url), *combined);
                    if (!plain) continue;
                    // Sealed under the Secret Service key from now on.
                    if (vault().secretService && !k.empty()) sealWith(k, url, *plain);
                    break;
                }
            }
        }
        if (!plain) {
            log("Не удалось открыть хранилище");
            return "";
        }
        return Text::repairUtf8(*plain);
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
    std::optional<Key> k = usableKey(store.find());
    if (!k) {
        // No key yet: one process at a time makes it, and every process then uses the key that
        // is stored, whoever stored it.
        FileIO::makeDirs(configDir());
        FileIO::FileLock creating(vaultLockFile());
        k = usableKey(store.find());
        if (!k) {
            Key fresh(Sealed::keySize);
            // Files sealed while no Secret Service answered use the key file's key: that key
            // moves into the Secret Service instead of a new one.
            std::optional<Key> old;
            if (vault().secretService) old = quietKey(*Platform::keyFileStore(keyFile()));
            if (old)
                fresh = *old;
            else if (RAND_bytes(fresh.data(), int(fresh.size())) != 1)
                return {};
            std::string error;
            if (!store.add(fresh, error) && !error.empty()) {
                log("Не удалось сохранить ключ хранилища: " + error);
                return {};
            }
            k = usableKey(store.find());
            if (!k) {
                log("Ключ хранилища не найден после сохранения");
                return {};
            }
        }
    }
    if (!k->empty()) settleKeyFile(*k);
    return *k;
}

void log(std::string_view message) {
    std::lock_guard<std::mutex> lock(logLock());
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

void resetForTesting() {
    std::lock_guard<std::recursive_mutex> held(vaultLock());
    vault() = Vault{};
    std::lock_guard<std::mutex> lock(locationsLock());
    locationsValid() = false;
}

}  // namespace Paths
