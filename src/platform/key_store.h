#pragma once
// Where the vault key lives: the desktop's Secret Service, or a private key file when no Secret
// Service answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

class KeyStore {
  public:
    enum class Status { found, notFound, failed };
    struct Lookup {
        Status status = Status::failed;
        std::vector<uint8_t> key;
        std::string error;
        // Something the user should learn from the log even though the key was found.
        std::string notice;
    };

    virtual ~KeyStore() = default;
    // For the log: which store this is.
    virtual std::string describe() const = 0;
    // Looks the key up afresh; nothing is cached. notFound only when there is surely no key: a
    // key that exists but cannot be read (a locked keyring, an unreadable file) is a failure.
    virtual Lookup find() = 0;
    // Stores a new key, never replacing one that is there; false with `error` on failure. When
    // another process stored a key first, false is returned with `error` empty. Either way the
    // caller looks again and uses what is stored.
    virtual bool add(const std::vector<uint8_t>& key, std::string& error) = 0;
};

// The item with attributes service and account in the Secret Service, through libsecret.
// Every call gives up after `timeout`.
std::unique_ptr<KeyStore> secretServiceKeyStore(std::string service, std::string account,
                                                std::chrono::milliseconds timeout);
// A file holding the raw key, mode 0600, created without a moment of wider permissions. A key
// file of another owner is refused; one readable by others is narrowed to 0600 (with a notice).
std::unique_ptr<KeyStore> keyFileStore(std::filesystem::path file);

// Whether a Secret Service with a default collection answers on the session bus. Never starts
// a bus: without DBUS_SESSION_BUS_ADDRESS and without a socket at $XDG_RUNTIME_DIR/bus the
// answer is no at once; otherwise the service is asked, waiting at most `timeout`.
bool secretServiceAnswers(std::chrono::milliseconds timeout);
// Whether a session bus is named at all (the quick first half of secretServiceAnswers).
bool sessionBusNamed();

}  // namespace Platform
