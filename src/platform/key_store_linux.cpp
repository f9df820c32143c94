#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/file_io.h"
#include "platform/key_store.h"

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

std::string messageOf(const GError* error, const char* fallback) {
    if (!error || !error->message) return fallback;
    return error->message;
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

// Oldest item first; items made in the same second in the order of their object paths.
gint olderFirst(gconstpointer a, gconstpointer b) {
    auto* x = static_cast<SecretItem*>(const_cast<gpointer>(a));
    auto* y = static_cast<SecretItem*>(const_cast<gpointer>(b));
    guint64 cx = secret_item_get_created(x), cy = secret_item_get_created(y);
    if (cx != cy) return cx < cy ? -1 : 1;
    std::string px = g_dbus_proxy_get_object_path(G_DBUS_PROXY(x));
    std::string py = g_dbus_proxy_get_object_path(G_DBUS_PROXY(y));
    if (px.size() != py.size()) return px.size() < py.size() ? -1 : 1;
    return px.compare(py);
}

SecretService* openService(GCancellable* cancellable, GError** error) {
    return secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                    cancellable, error);
}

bool unlock(SecretService* service, SecretCollection* collection, GCancellable* cancellable) {
    g_autoptr(GList) objects = g_list_append(nullptr, collection);
    g_autoptr(GError) error = nullptr;
    secret_service_unlock_sync(service, objects, cancellable, nullptr, &error);
    return !secret_collection_get_locked(collection);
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
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretService) service = openService(deadline.get(), &error);
        if (!service) {
            out.error = messageOf(error, "Secret Service не отвечает");
            return out;
        }
        // Locked items are listed too and unlocking is asked for, so that a key kept in a
        // keyring that stays locked is a failure, never "no key" to be replaced.
        g_autoptr(GHashTable) attrs = attributes();
        g_autolist(SecretItem) items =
            secret_service_search_sync(service, vaultSchema(), attrs,
                                       SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                         SECRET_SEARCH_LOAD_SECRETS),
                                       deadline.get(), &error);
        if (error) {
            out.error = messageOf(error, "поиск в Secret Service не удался");
            return out;
        }
        if (!items) {
            out.status = Status::notFound;
            return out;
        }
        // Should there ever be more than one item, every process takes the same one.
        items = g_list_sort(items, olderFirst);
        auto* item = static_cast<SecretItem*>(items->data);
        g_autoptr(SecretValue) value = nullptr;
        if (secret_item_get_locked(item)) {
            out.error = "связка ключей заблокирована";
        } else {
            value = secret_item_get_secret(item);
            if (!value && secret_item_load_secret_sync(item, deadline.get(), &error))
                value = secret_item_get_secret(item);
            if (!value) out.error = messageOf(error, "ключ в Secret Service не читается");
        }
        if (value) {
            gsize size = 0;
            const gchar* bytes = secret_value_get(value, &size);
            out.key.assign(reinterpret_cast<const uint8_t*>(bytes),
                           reinterpret_cast<const uint8_t*>(bytes) + size);
            out.status = Status::found;
        }
        return out;
    }

    bool add(const std::vector<uint8_t>& key, std::string& error) override {
        Deadline deadline(timeout_);
        g_autoptr(GError) gerror = nullptr;
        g_autoptr(SecretService) service = openService(deadline.get(), &gerror);
        if (!service) {
            error = messageOf(gerror, "Secret Service не отвечает");
            return false;
        }
        g_autoptr(SecretCollection) collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &gerror);
        if (!collection) {
            error = messageOf(gerror, "в Secret Service нет связки ключей по умолчанию");
            return false;
        }
        if (secret_collection_get_locked(collection) &&
            !unlock(service, collection, deadline.get())) {
            error = "связка ключей заблокирована";
            return false;
        }
        g_autoptr(SecretValue) value =
            secret_value_new(reinterpret_cast<const gchar*>(key.data()), gssize(key.size()),
                             "application/octet-stream");
        g_autoptr(GHashTable) attrs = attributes();
        // Without the replace flag an item that is already there stays as it is.
        g_autoptr(SecretItem) item =
            secret_item_create_sync(collection, vaultSchema(), attrs, service_.c_str(), value,
                                    SECRET_ITEM_CREATE_NONE, deadline.get(), &gerror);
        if (!item) {
            error = messageOf(gerror, "Secret Service не сохранил ключ");
            return false;
        }
        return true;
    }

  private:
    GHashTable* attributes() const {
        GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(attrs, const_cast<gchar*>("service"), g_strdup(service_.c_str()));
        g_hash_table_insert(attrs, const_cast<gchar*>("account"), g_strdup(account_.c_str()));
        return attrs;
    }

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
        struct stat st {};
        auto data = FileIO::readAll(file_, out.error, &st);
        if (!data) {
            if (out.error.empty()) out.status = Status::notFound;
            return out;
        }
        // Someone else's file could hold a key they chose; one that others may read may have
        // been copied. The first is refused, the second narrowed and reported.
        if (st.st_uid != ::geteuid()) {
            out.error = file_.string() + ": владелец файла — другой пользователь (uid " +
                        std::to_string(st.st_uid) + ")";
            return out;
        }
        if (st.st_mode & 077) {
            char was[8];
            std::snprintf(was, sizeof was, "%04o", unsigned(st.st_mode & 07777));
            bool fixed = ::chmod(file_.c_str(), 0600) == 0;
            out.notice =
                file_.string() + " был доступен не только владельцу (права " + was +
                (fixed ? "), права исправлены на 0600"
                       : "), исправить права не удалось: " + std::string(std::strerror(errno)));
        }
        out.key.assign(data->begin(), data->end());
        out.status = Status::found;
        return out;
    }

    bool add(const std::vector<uint8_t>& key, std::string& error) override {
        FileIO::makeDirs(file_.parent_path());
        std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
        return FileIO::createAtomic(file_, bytes, 0600, error);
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

bool sessionBusNamed() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        // An autolaunch address would start a bus of its own.
        return std::strncmp(address, "autolaunch:", 11) != 0;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool secretServiceAnswers(std::chrono::milliseconds timeout) {
    if (!sessionBusNamed()) return false;
    Deadline deadline(timeout);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &error);
    if (!bus) return false;
    // The service must have a default collection to keep the key in. A keyring daemon started
    // on demand in a headless session has none and could only ask for one with a prompt
    // nobody can see.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, int(timeout.count()), deadline.get(),
        &error);
    if (!reply) return false;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    return path && std::strcmp(path, "/") != 0;
}

}  // namespace Platform
