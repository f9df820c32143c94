#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/key_store.h"
#include "storage/atomic_file.h"

namespace Platform {
namespace {

// Cancels a GIO call that runs longer than its time allowance.
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

std::string takeError(GError* error, const char* fallback) {
    if (!error) return fallback;
    std::string msg = error->message ? error->message : fallback;
    g_error_free(error);
    return msg;
}

const SecretSchema* vaultSchema() {
    static const SecretSchema schema = {"example.kavelo.client.vault",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

class SecretServiceKeyStore : public KeyStore {
  public:
    SecretServiceKeyStore(std::string service, std::string account,
                          std::chrono::milliseconds timeout)
        : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

    std::string describe() const override { return "Secret Service (" + service_ + ")"; }

    Lookup find() override {
        Lookup out;
        Deadline deadline(timeout_);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(
            vaultSchema(), deadline.get(), &error, "service", service_.c_str(), "account",
            account_.c_str(), nullptr);
        if (error) {
            out.error = takeError(error, "Secret Service lookup failed");
            return out;
        }
        if (!value) {
            out.status = Status::notFound;
            return out;
        }
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        out.key.assign(reinterpret_cast<const uint8_t*>(bytes),
                       reinterpret_cast<const uint8_t*>(bytes) + size);
        secret_value_unref(value);
        out.status = Status::found;
        return out;
    }

    bool add(const std::vector<uint8_t>& key, std::string& error) override {
        Deadline deadline(timeout_);
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()),
                                              gssize(key.size()), "application/octet-stream");
        GError* gerror = nullptr;
        gboolean ok = secret_password_store_binary_sync(
            vaultSchema(), SECRET_COLLECTION_DEFAULT, service_.c_str(), value, deadline.get(),
            &gerror, "service", service_.c_str(), "account", account_.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok) {
            error = takeError(gerror, "Secret Service store failed");
            return false;
        }
        if (gerror) g_error_free(gerror);
        return true;
    }

  private:
    std::string service_;
    std::string account_;
    std::chrono::milliseconds timeout_;
};

class KeyFileStore : public KeyStore {
  public:
    explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::string describe() const override { return "файл " + file_.string(); }

    Lookup find() override {
        Lookup out;
        int err = 0;
        auto data = FileIO::readAll(file_, &err);
        if (!data) {
            if (err == ENOENT) {
                out.status = Status::notFound;
            } else {
                out.error = file_.string() + ": " + std::strerror(err);
            }
            return out;
        }
        out.key.assign(data->begin(), data->end());
        out.status = Status::found;
        return out;
    }

    bool add(const std::vector<uint8_t>& key, std::string& error) override {
        FileIO::makeDirs(file_.parent_path());
        bool existed = false;
        std::string why;
        std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
        if (FileIO::createAtomic(file_, bytes, 0600, existed, &why)) return true;
        error = existed ? "" : why;
        return false;
    }

  private:
    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<KeyStore> secretServiceKeyStore(std::string service, std::string account,
                                                std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceKeyStore>(std::move(service), std::move(account), timeout);
}

std::unique_ptr<KeyStore> keyFileStore(std::filesystem::path file) {
    return std::make_unique<KeyFileStore>(std::move(file));
}

bool secretServiceAnswers(std::chrono::milliseconds timeout) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        // An autolaunch address would start a bus of its own.
        if (std::strncmp(address, "autolaunch:", 11) == 0) return false;
    } else {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        struct stat st {};
        std::string socket = std::string(runtime) + "/bus";
        if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    }
    Deadline deadline(timeout);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    // The service must have a default collection to keep the key in. A keyring daemon started
    // on demand in a headless session has none and could only ask for one with a prompt
    // nobody can see.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), deadline.get(),
        &error);
    g_object_unref(bus);
    if (!reply) {
        if (error) g_error_free(error);
        return false;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    bool usable = path && std::strcmp(path, "/") != 0;
    g_variant_unref(reply);
    return usable;
}

}  // namespace Platform
