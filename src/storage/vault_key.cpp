// The vault key: which store keeps it (the Secret Service when one answers, else a key file),
// its first creation, the move of a key file's key into the Secret Service, and the
// replacement of a damaged key file.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file_io.h"
#include "platform/key_store.h"
#include "storage/app_info.h"
#include "storage/paths.h"
#include "storage/paths_internal.h"
#include "storage/sealed.h"

namespace Paths {
namespace {

constexpr const char* vaultAccount = "cache-key-v1";
// The probe is quick; a lookup may wait for the user to unlock the keyring.
constexpr std::chrono::milliseconds secretServiceProbe{5000};
constexpr std::chrono::milliseconds secretServiceTimeout{120000};

// The key store in use, chosen on first need, and what this process learnt about the other
// store since.
struct Vault {
    std::unique_ptr<Platform::KeyStore> store;
    bool secretService = false;
    // A key file left beside a Secret Service key has been dealt with.
    bool keyFileSettled = false;
    // The Secret Service did not answer a lookup made on behalf of the key file store.
    bool keyringUnreachable = false;
};

struct VaultState {
    std::recursive_mutex lock;
    Vault vault;  // under lock
};

VaultState& state() {
    // Never destroyed: background work may still read it while the process exits.
    static VaultState& s = *new VaultState;
    return s;
}

Vault& vault() {
    return state().vault;
}

Location keyFile() {
    return configDir() / "vault.key";
}

// Serialises the first creation of the key, and the move of a key file, across processes.
Location vaultLockFile() {
    return configDir() / "vault.lock";
}

std::unique_ptr<Platform::KeyStore> keyringStore(std::chrono::milliseconds timeout) {
    return Platform::secretServiceKeyStore(AppInfo::id + ".vault", vaultAccount, timeout);
}

Platform::KeyStore& keyStore() {
    Vault& v = vault();
    if (!v.store) {
        v.secretService = Platform::secretServiceAnswers(secretServiceProbe);
        if (v.secretService)
            v.store = keyringStore(secretServiceTimeout);
        else
            v.store = Platform::keyFileStore(keyFile());
        log("Ключ хранилища: " + v.store->describe());
    }
    return *v.store;
}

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

// A key file that is there but cannot be a key (empty, cut short, grown): nothing sealed can be
// opened or written with it, and nothing would ever replace it.
bool damagedKeyFile(const Platform::KeyStore::Lookup& found) {
    return !vault().secretService && found.status == Platform::KeyStore::Status::found &&
           found.key.size() != Sealed::keySize;
}

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

// Moves `file` to `file`.damaged-STAMP (a number added when that is taken); false when it stays.
bool setAside(const Location& file, const std::string& stamp) {
    for (int n = 0; n < 100; ++n) {
        Location to = file;
        to += ".damaged-" + stamp + (n ? "-" + std::to_string(n) : "");
        // Never over another file.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL) {
            // A file system without the flag: a second link, then the old name goes.
            if (::link(file.c_str(), to.c_str()) == 0) return ::unlink(file.c_str()) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The damaged key file goes aside with the sealed files that only it could have opened, and the
// user learns what is gone. Nothing is deleted: the files stay beside their old names. The key
// file goes last, so that a run cut off in between finds the damage again and finishes.
void setAsideDamagedKey() {
    FileIO::makeDirs(configDir());
    FileIO::FileLock lock(vaultLockFile());
    const auto found = Platform::keyFileStore(keyFile())->find();
    if (!damagedKeyFile(found)) return;  // another process has dealt with it
    log("Ключ хранилища повреждён: файл " + keyFile().string() + ", " +
        std::to_string(found.key.size()) + " байт вместо " + std::to_string(Sealed::keySize));
    const std::string stamp = timeStamp();
    const std::vector<Key> others = otherKeys(Key{});
    struct Item {
        Location file;
        const char* what;
    };
    std::vector<std::string> lost;
    bool kept = true;
    for (const Item& item :
         {Item{subFile(), "адрес подписки"}, Item{nodesFile(), "список серверов"},
          Item{settingsFile(), "настройки"}}) {
        auto combined = sealedBytes(item.file);
        std::string error;
        auto raw = FileIO::readAll(item.file, error);
        if (!raw || !std::string_view(*raw).starts_with(Sealed::marker)) continue;
        bool opens = false;
        for (const Key& other : others)
            opens = opens || (combined && Sealed::open(other, lastComponent(item.file), *combined));
        if (opens) continue;
        if (setAside(item.file, stamp)) {
            lost.push_back(item.what);
        } else {
            kept = false;
            log("Не удалось отложить " + item.file.string() + ": " + std::strerror(errno));
        }
    }
    // A sealed file that could not be moved would be overwritten under the new key.
    if (!kept || !setAside(keyFile(), stamp)) {
        log("Повреждённый ключ хранилища оставлен на месте");
        return;
    }
    std::string message = "Ключ хранилища был повреждён и заменён новым.";
    if (!lost.empty()) {
        std::string list;
        for (const auto& what : lost) list += (list.empty() ? "" : ", ") + what;
        message += " Не удалось открыть: " + list +
                   ". Добавьте подписку заново. Прежние файлы сохранены с окончанием .damaged-" +
                   stamp + " в " + dataDir().string() + " и " + configDir().string() + ".";
        tellUser(message);
    } else {
        log(message);
    }
}

}  // namespace

std::recursive_mutex& vaultLock() {
    return state().lock;
}

bool keyInSecretService() {
    return vault().secretService;
}

std::vector<Key> otherKeys(const Key& primary) {
    Vault& v = vault();
    std::vector<Key> out;
    std::optional<Key> other;
    if (v.secretService) {
        other = quietKey(*Platform::keyFileStore(keyFile()));
    } else if (!v.keyringUnreachable && Platform::sessionBusNamed()) {
        // The Secret Service was too slow or had no default collection when the store was
        // chosen, but may hold the key of earlier runs.
        auto keyring = keyringStore(secretServiceProbe);
        auto found = keyring->find();
        if (found.status == Platform::KeyStore::Status::failed) v.keyringUnreachable = true;
        if (found.status == Platform::KeyStore::Status::found &&
            found.key.size() == Sealed::keySize)
            other = found.key;
    }
    if (other && *other != primary) out.push_back(*other);
    return out;
}

void forgetVaultForTesting() {
    vault() = Vault{};
}

std::vector<uint8_t> key() {
    std::lock_guard<std::recursive_mutex> lock(vaultLock());
    Platform::KeyStore& store = keyStore();
    auto found = store.find();
    if (damagedKeyFile(found)) {
        setAsideDamagedKey();
        found = store.find();
    }
    std::optional<Key> k = usableKey(found);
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

}  // namespace Paths
