#include "storage/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_io.h"
#include "storage/paths_internal.h"
#include "storage/sealed.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace Paths {
namespace {

// Older than any write in progress; a writer also keeps its temporary file locked.
constexpr std::chrono::seconds staleTempAge{10};

struct Locations {
    Location data;
    Location config;
    Location core;
};

// One object for the life of the process, so references handed out stay valid when tests
// recompute the locations.
struct LocationState {
    std::mutex lock;
    Locations locations;
    bool valid = false;
    std::once_flag installRootOnce;
    Location installRoot;
};

LocationState& state() {
    // Never destroyed: background work may still read it while the process exits.
    static LocationState& s = *new LocationState;
    return s;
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
    LocationState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    Locations& l = s.locations;
    if (!s.valid) {
        l.data = xdgDir("XDG_DATA_HOME", ".local/share") / "KAVELO";
        l.config = xdgDir("XDG_CONFIG_HOME", ".config") / "KAVELO";
        l.core = l.data / "core";
        FileIO::makeDirs(l.core);
        // Writes cut off by a kill leave their temporary files; nobody else would remove them.
        for (const Location& dir : {l.data, l.core, l.config})
            FileIO::removeStaleTemps(dir, staleTempAge);
        s.valid = true;
    }
    return l;
}

// The cause of a failed write as the user is told it.
std::string writeFailure(int err, const Location& url) {
    const Location dir = url.parent_path();
    switch (err) {
        case EISDIR:
            return "на месте файла " + url.string() + " находится каталог — уберите его";
        case ENOSPC:
            return "на диске нет места — освободите место и повторите";
        case EDQUOT:
            return "исчерпана дисковая квота — освободите место и повторите";
        case EROFS:
            return "файловая система доступна только для чтения";
        case EACCES:
        case EPERM:
            return "нет прав на запись в " + dir.string() + " — проверьте права каталога";
        case EIO:
            return "ошибка ввода-вывода диска — проверьте диск";
        case ENOENT:
        case ENOTDIR:
            return "каталог " + dir.string() + " недоступен";
        case 0:
            return "ошибка записи — подробности в журнале";
        default:
            return std::string("ошибка записи (") + std::strerror(err) + ")";
    }
}

struct Notices {
    std::mutex lock;
    std::vector<std::string> messages;
};

Notices& notices() {
    static Notices n;
    return n;
}

bool sealLocked(const Location& url, std::string_view text) {
    Key k = key();
    return !k.empty() && sealWith(k, url, text);
}

}  // namespace

std::string lastComponent(const Location& url) {
    return url.filename().string();
}

bool sealWith(const Key& k, const Location& url, std::string_view text) {
    auto combined = Sealed::seal(k, lastComponent(url), text);
    if (!combined) return false;
    std::string body = std::string(Sealed::marker) + Text::base64Encode(*combined);
    std::string error;
    return FileIO::writeAtomic(url, body, fileMode, error);
}

std::optional<std::vector<uint8_t>> sealedBytes(const Location& url) {
    std::string error;
    auto raw = FileIO::readAll(url, error);
    if (!raw || !std::string_view(*raw).starts_with(Sealed::marker)) return std::nullopt;
    auto combined = Text::base64Decode(std::string_view(*raw).substr(Sealed::marker.size()));
    if (!combined || combined->size() < Sealed::nonceSize + Sealed::tagSize) return std::nullopt;
    return combined;
}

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
    LocationState& s = state();
    std::call_once(s.installRootOnce, [&s] {
        std::error_code ec;
        Location exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        s.installRoot = ec ? Location("/usr") : exe.parent_path().parent_path();
    });
    return s.installRoot;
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
    std::string error;
    auto raw = FileIO::readAll(url, error);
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
                    if (keyInSecretService() && !k.empty()) sealWith(k, url, *plain);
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
    std::string why;
    return write(url, text, why);
}

bool write(const Location& url, std::string_view text, std::string& why) {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    bool ok = false;
    int err = 0;
    if (sensitive(url)) {
        Key k = key();
        if (k.empty()) {
            why = "ключ хранилища недоступен — подробности в журнале";
        } else {
            errno = 0;
            ok = sealWith(k, url, text);
            err = errno;
        }
    } else {
        std::string error;
        ok = FileIO::writeAtomic(url, text, fileMode, error);
        err = errno;
    }
    if (ok) return true;
    if (why.empty()) why = writeFailure(err, url);
    log("Ошибка сохранения данных (" + lastComponent(url) + "): " + why);
    return false;
}

bool seal(const Location& url, std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    return sealLocked(url, text);
}

void tellUser(const std::string& message) {
    log(message);
    Notices& n = notices();
    std::lock_guard<std::mutex> lock(n.lock);
    n.messages.push_back(message);
}

std::vector<std::string> takeUserNotices() {
    Notices& n = notices();
    std::lock_guard<std::mutex> lock(n.lock);
    return std::exchange(n.messages, {});
}

void resetForTesting() {
    std::lock_guard<std::recursive_mutex> held(vaultLock());
    forgetVaultForTesting();
    {
        std::lock_guard<std::mutex> lock(notices().lock);
        notices().messages.clear();
    }
    LocationState& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.valid = false;
}

}  // namespace Paths
