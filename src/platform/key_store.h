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
    };

    virtual ~KeyStore() = default;
    // For the log: which store this is.
    virtual std::string describe() const = 0;
    // Looks the key up afresh; nothing is cached.
    virtual Lookup find() = 0;
    // Stores a new key; false with `error` on failure. A key file that another process created
    // first is kept, and then false is returned with `error` empty so the caller looks again.
    virtual bool add(const std::vector<uint8_t>& key, std::string& error) = 0;
};

// The item with attributes service and account in the Secret Service, through libsecret.
// Every call gives up after `timeout`.
std::unique_ptr<KeyStore> secretServiceKeyStore(std::string service, std::string account,
                                                std::chrono::milliseconds timeout);
// A file holding the raw key, mode 0600, created without a moment of wider permissions.
std::unique_ptr<KeyStore> keyFileStore(std::filesystem::path file);

// Whether a Secret Service with a default collection answers on the session bus. Never starts
// a bus: without DBUS_SESSION_BUS_ADDRESS and without a socket at $XDG_RUNTIME_DIR/bus the
// answer is no at once; otherwise the service is asked, waiting at most `timeout`.
bool secretServiceAnswers(std::chrono::milliseconds timeout);

}  // namespace Platform
