// The vault key in its two stores: the Secret Service on a session bus, and the key file when
// no Secret Service answers.
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/key_store.h"
#include "storage/concurrent_reads.h"
#include "storage/paths.h"
#include "storage/sealed.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "text/base64.h"

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"example.kavelo.client.vault",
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
    return &s;
}

// The vault items in the Secret Service, found with a plain D-Bus search.
size_t storedKeyCount() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 0;
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", "example.kavelo.client.vault");
    g_variant_builder_add(&attrs, "{ss}", "account", "cache-key-v1");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return 0;
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return n;
}

// The stored key, read with libsecret directly.
std::vector<uint8_t> storedKey() {
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, nullptr, "service",
                                                        "example.kavelo.client.vault", "account",
                                                        "cache-key-v1", nullptr);
    if (!v) return {};
    gsize n = 0;
    const gchar* bytes = secret_value_get(v, &n);
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(bytes),
                             reinterpret_cast<const uint8_t*>(bytes) + n);
    secret_value_unref(v);
    return out;
}

void clearStoredKeys() {
    secret_password_clear_sync(schema(), nullptr, nullptr, "service", "example.kavelo.client.vault",
                               "account", "cache-key-v1", nullptr);
}

GVariant* callSecretService(const char* interface, const char* method, GVariant* args,
                            GDBusConnection* bus = nullptr) {
    GDBusConnection* own = bus ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus ? bus : own, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
        args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (own) g_object_unref(own);
    if (!reply) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        if (error) g_error_free(error);
    }
    return reply;
}

std::string collectionOf(const char* alias) {
    GVariant* reply = callSecretService("org.freedesktop.Secret.Service", "ReadAlias",
                                        g_variant_new("(s)", alias));
    if (!reply) return "";
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
}

void setDefaultCollection(const std::string& collection) {
    GVariant* reply = callSecretService("org.freedesktop.Secret.Service", "SetAlias",
                                        g_variant_new("(so)", "default", collection.c_str()));
    if (reply) g_variant_unref(reply);
}

// Locks a collection, as the desktop does when the screen locks.
void lockKeyring(const std::string& collection) {
    const gchar* objects[] = {collection.c_str(), nullptr};
    GVariant* reply = callSecretService("org.freedesktop.Secret.Service", "Lock",
                                        g_variant_new("(^ao)", objects));
    if (reply) g_variant_unref(reply);
}

// Unlocks it again with its password (with_session_bus.sh gave the daemon an empty line),
// without a prompt.
void unlockKeyring(const std::string& collection) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* session =
        callSecretService("org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), bus);
    if (session) {
        GVariant* output = nullptr;
        const gchar* path = nullptr;
        g_variant_get(session, "(v&o)", &output, &path);
        GVariant* reply = callSecretService(
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o(o@ay@ays))", collection.c_str(), path,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1), "text/plain"),
            bus);
        if (reply) g_variant_unref(reply);
        g_variant_unref(output);
        g_variant_unref(session);
    }
    g_object_unref(bus);
}

// Whether with_session_bus.sh runs this process on a private bus of the given kind. Anywhere
// else (a plain run, or a desktop session with the user's own keyring) the cases are skipped.
bool onPrivateBus(const char* kind) {
    const char* v = std::getenv("KAVELO_TEST_PRIVATE_BUS");
    return v && std::string(v) == kind;
}

// Secret Service cases run for real inside the private bus of tests.cmake.
class SecretServiceVault : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!onPrivateBus("keyring")) GTEST_SKIP() << "runs inside with_session_bus.sh --keyring";
        ASSERT_TRUE(Platform::secretServiceAnswers(std::chrono::seconds(5)))
            << "no Secret Service answers on the private bus";
        ready_ = true;
        bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        login_ = collectionOf("default");
        clearStoredKeys();
    }
    // A case that failed half way may have left the bus unnamed, the keyring locked or
    // without its default collection.
    void TearDown() override {
        if (!ready_) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
        setDefaultCollection(login_);
        unlockKeyring(login_);
        clearStoredKeys();
    }
    bool ready_ = false;
    std::string bus_;
    std::string login_;
    TempHome home_{TempHome::Options{.keepSessionBus = true}};
};

}  // namespace

TEST_F(SecretServiceVault, KeyIsCreatedAndFoundInTheSecretService) {
    ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
    ASSERT_EQ(storedKeyCount(), 1u);
    auto stored = storedKey();
    EXPECT_EQ(stored.size(), 32u);
    EXPECT_EQ(Paths::key(), stored);
    EXPECT_FALSE(std::filesystem::exists(Paths::configDir() / "vault.key"));
    EXPECT_NE(slurp(Paths::appLog()).find("Ключ хранилища: Secret Service"), std::string::npos);

    // A file sealed under the stored key by someone else opens: the key is looked up, not made.
    auto combined = Sealed::seal(stored, "nodes.json", "[1]");
    ASSERT_TRUE(combined);
    std::ofstream(Paths::nodesFile()) << "GCM1:" + Text::base64Encode(*combined);
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::nodesFile()), "[1]");
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");

    // Nothing caches the key: once the item is gone, sealed files no longer open.
    clearStoredKeys();
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::nodesFile()), "");
}

TEST_F(SecretServiceVault, TwoThreadsOnAFreshMachineCreateOneKey) {
    std::ofstream(Paths::subFile()) << "https://sub.kavelo.example/abc";
    std::ofstream(Paths::nodesFile()) << "[]";
    auto got = readTogether(Paths::subFile(), Paths::nodesFile());
    EXPECT_EQ(got[0], "https://sub.kavelo.example/abc");
    EXPECT_EQ(got[1], "[]");
    EXPECT_EQ(storedKeyCount(), 1u);
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_EQ(Paths::read(Paths::nodesFile()), "[]");
}

// Without a session bus the key file is chosen at once; nothing starts a bus of its own.
TEST(KeyFileVault, ChosenWithoutASessionBus) {
    const char* addresses[] = {nullptr, "autolaunch:", "unix:path=/nonexistent/bus"};
    for (const char* address : addresses) {
        TempHome home;
        if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        // A stale file where a bus socket would be is not a bus either.
        std::ofstream(home.runtimeDir() / "bus") << "";
        EXPECT_FALSE(Platform::secretServiceAnswers(std::chrono::seconds(30)))
            << (address ? address : "unset");
        ASSERT_TRUE(Paths::write(Paths::subFile(), "x"));
        struct stat st {};
        ASSERT_EQ(::stat((home.configHome() / "KAVELO/vault.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(slurp(Paths::appLog()).find("Secret Service"), std::string::npos);
        EXPECT_NE(slurp(Paths::appLog()).find("Ключ хранилища: файл"), std::string::npos);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TEST(KeyFileVault, KeyFileOfAnotherProcessIsKept) {
    TempHome home;
    auto store = Platform::keyFileStore(home.configHome() / "k/vault.key");
    EXPECT_EQ(store->find().status, Platform::KeyStore::Status::notFound);
    std::vector<uint8_t> first(32, 1), second(32, 2);
    std::string error;
    ASSERT_TRUE(store->add(first, error)) << error;
    EXPECT_FALSE(store->add(second, error));
    EXPECT_EQ(error, "");
    auto found = store->find();
    EXPECT_EQ(found.status, Platform::KeyStore::Status::found);
    EXPECT_EQ(found.key, first);
    struct stat st {};
    ASSERT_EQ(::stat((home.configHome() / "k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An unreadable key (here a directory) is a failure, not a missing key to be replaced.
    auto broken = Platform::keyFileStore(home.configHome() / "k");
    EXPECT_EQ(broken->find().status, Platform::KeyStore::Status::failed);
}

// A session bus on which no keyring daemon runs (one may be started on demand, but it has no
// collection to keep a key in): the key file is used and sealed files work.
TEST(HeadlessBusVault, KeyFileIsChosen) {
    if (!onPrivateBus("headless")) GTEST_SKIP() << "runs inside with_session_bus.sh";
    TempHome home{TempHome::Options{.keepSessionBus = true}};
    EXPECT_FALSE(Platform::secretServiceAnswers(std::chrono::seconds(30)));
    ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
    EXPECT_TRUE(std::filesystem::exists(home.configHome() / "KAVELO/vault.key"));
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_NE(slurp(Paths::appLog()).find("Ключ хранилища: файл"), std::string::npos);
}

TEST_F(SecretServiceVault, KeyFileOfAHeadlessRunMovesIntoTheSecretService) {
    // A run without a Secret Service sealed a file under the key file.
    std::vector<uint8_t> old(32, 7);
    std::filesystem::create_directories(Paths::configDir());
    std::ofstream(Paths::configDir() / "vault.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(old.data()), 32);
    auto combined = Sealed::seal(old, "sub.txt", "https://sub.kavelo.example/abc");
    ASSERT_TRUE(combined);
    std::ofstream(Paths::subFile()) << "GCM1:" + Text::base64Encode(*combined);

    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_EQ(storedKey(), old);
    EXPECT_FALSE(std::filesystem::exists(Paths::configDir() / "vault.key"));
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
}

TEST_F(SecretServiceVault, LockedKeyringIsAFailureAndItsKeyIsKept) {
    const std::string login = collectionOf("default");
    const std::string session = collectionOf("session");
    ASSERT_NE(session, "/");
    // The key's collection locked while it is the default, and while another one is.
    for (bool otherDefault : {false, true}) {
        SCOPED_TRACE(otherDefault ? "another collection is the default" : "the default");
        clearStoredKeys();
        for (const auto& f : {Paths::subFile(), Paths::nodesFile(), Paths::settingsFile()})
            std::filesystem::remove(f);
        Paths::resetForTesting();
        ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
        auto stored = storedKey();
        ASSERT_EQ(stored.size(), 32u);
        std::string sealed = slurp(Paths::subFile());

        lockKeyring(login);
        if (otherDefault) setDefaultCollection(session);
        Paths::resetForTesting();
        // The key is there but cannot be read: nothing opens, nothing is sealed, none is made.
        EXPECT_EQ(Paths::read(Paths::subFile()), "");
        EXPECT_FALSE(Paths::write(Paths::nodesFile(), "[1]"));
        std::ofstream(Paths::settingsFile()) << "{}";
        EXPECT_EQ(Paths::read(Paths::settingsFile()), "");
        EXPECT_EQ(slurp(Paths::settingsFile()), "{}");
        EXPECT_TRUE(Paths::key().empty());
        EXPECT_NE(slurp(Paths::appLog()).find("заблокирована"), std::string::npos);
        EXPECT_EQ(slurp(Paths::subFile()), sealed);
        EXPECT_FALSE(std::filesystem::exists(Paths::nodesFile()));
        EXPECT_FALSE(std::filesystem::exists(Paths::configDir() / "vault.key"));

        unlockKeyring(login);
        setDefaultCollection(login);
        EXPECT_EQ(storedKeyCount(), 1u);
        EXPECT_EQ(storedKey(), stored);
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
        EXPECT_EQ(Paths::read(Paths::settingsFile()), "{}");
    }
}

// Run by the case below in processes of its own: waits for the go file, then writes and reads
// back the file named by KAVELO_VAULT_CHILD.
TEST(VaultChildProcess, SealsOneFile) {
    const char* name = std::getenv("KAVELO_VAULT_CHILD");
    const char* go = std::getenv("KAVELO_VAULT_GO");
    if (!name || !go) GTEST_SKIP() << "started by TwoProcessesOnAFreshKeyringShareOneKey";
    std::ofstream(std::string(go) + "." + name) << "";
    for (int i = 0; i < 1000 && !std::filesystem::exists(go); ++i) ::usleep(10000);
    ASSERT_TRUE(Paths::write(Paths::data(name), std::string("from ") + name));
    EXPECT_EQ(Paths::read(Paths::data(name)), std::string("from ") + name);
}

TEST_F(SecretServiceVault, TwoProcessesOnAFreshKeyringShareOneKey) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < 3; ++round) {
        clearStoredKeys();
        std::filesystem::remove(Paths::subFile());
        std::filesystem::remove(Paths::nodesFile());
        const std::string go = (home_.root() / ("go" + std::to_string(round))).string();
        tool::Result results[2];
        std::thread children[2];
        const char* names[] = {"sub.txt", "nodes.json"};
        for (int i = 0; i < 2; ++i) {
            children[i] = std::thread([&, i] {
                results[i] = tool::run({self, "--gtest_filter=VaultChildProcess.SealsOneFile"}, "",
                                       {{"KAVELO_VAULT_CHILD", names[i]}, {"KAVELO_VAULT_GO", go}});
            });
        }
        // Both are ready before either starts.
        for (int i = 0; i < 1000; ++i) {
            if (std::filesystem::exists(go + ".sub.txt") &&
                std::filesystem::exists(go + ".nodes.json"))
                break;
            ::usleep(10000);
        }
        std::ofstream(go) << "";
        for (auto& c : children) c.join();
        for (const auto& r : results) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        }
        EXPECT_EQ(storedKeyCount(), 1u) << "round " << round;
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::subFile()), "from sub.txt") << "round " << round;
        EXPECT_EQ(Paths::read(Paths::nodesFile()), "from nodes.json") << "round " << round;
    }
}

// The key of each file, told apart by opening it directly.
bool opensWith(const std::vector<uint8_t>& key, const Paths::Location& file) {
    std::string disk = slurp(file);
    if (!disk.starts_with("GCM1:")) return false;
    auto combined = Text::base64Decode(disk.substr(5));
    return combined && Sealed::open(key, file.filename().string(), *combined).has_value();
}

TEST_F(SecretServiceVault, RunWithoutTheSecretServiceBetweenTwoWithIt) {
    const std::string login = collectionOf("default");
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The run in between has no session bus at all, or a Secret Service that has no default
    // collection when the store is chosen (the keyring's key is still found to open files).
    struct Case {
        const char* what;
        bool keyringReachable;
    } cases[] = {{"no bus", false}, {"no default collection", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearStoredKeys();
        for (const auto& f : {Paths::subFile(), Paths::nodesFile(), Paths::settingsFile()})
            std::filesystem::remove(f);
        Paths::resetForTesting();
        ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
        auto stored = storedKey();
        ASSERT_EQ(stored.size(), 32u);

        // That run uses the key file for what it writes and leaves the keyring's files alone.
        if (c.keyringReachable)
            setDefaultCollection("/");
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Paths::resetForTesting();
        std::string sealed = slurp(Paths::subFile());
        EXPECT_EQ(Paths::read(Paths::subFile()),
                  c.keyringReachable ? "https://sub.kavelo.example/abc" : "");
        ASSERT_TRUE(Paths::write(Paths::nodesFile(), "[\"headless\"]"));
        EXPECT_EQ(slurp(Paths::subFile()), sealed);
        EXPECT_TRUE(std::filesystem::exists(Paths::configDir() / "vault.key"));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        setDefaultCollection(login);

        // With the Secret Service again both runs' files open, and one key is left: the
        // keyring's.
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
        EXPECT_EQ(Paths::read(Paths::nodesFile()), "[\"headless\"]");
        EXPECT_FALSE(std::filesystem::exists(Paths::configDir() / "vault.key"));
        EXPECT_EQ(storedKeyCount(), 1u);
        EXPECT_EQ(storedKey(), stored);
        EXPECT_TRUE(opensWith(stored, Paths::subFile()));
        EXPECT_TRUE(opensWith(stored, Paths::nodesFile()));
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::nodesFile()), "[\"headless\"]");
    }
}

// A key file others could read may have been copied: it is narrowed to the owner and the log
// says so once. One of another owner could hold a key someone else chose: it is refused.
TEST(KeyFileVault, KeyFileOpenToOthers) {
    for (unsigned mode : {0644u, 0660u, 0604u}) {
        TempHome home;
        ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
        const auto file = Paths::configDir() / "vault.key";
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
        EXPECT_TRUE(Paths::write(Paths::nodesFile(), "[]"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
        std::string log = slurp(Paths::appLog());
        size_t first = log.find("права исправлены на 0600");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("права исправлены", first + 1), std::string::npos) << log;
    }
}

TEST(KeyFileVault, KeyFileOfAnotherOwnerIsRefused) {
    TempHome home;
    ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
    const auto file = Paths::configDir() / "vault.key";
    std::string key = slurp(file);
    if (::chown(file.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to give it away";
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::subFile()), "");
    EXPECT_FALSE(Paths::write(Paths::nodesFile(), "[]"));
    EXPECT_NE(slurp(Paths::appLog()).find("другой пользователь"), std::string::npos);
    // Neither used nor replaced.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(slurp(file), key);
}

// A key file emptied or cut short opens nothing and would block every sealed write for good. It
// goes aside with the files only it could open, byte for byte, a fresh key takes its place, and
// the user is told once what was lost.
TEST(KeyFileVault, DamagedKeyFileIsSetAsideWithWhatItSealed) {
    for (size_t keep : {size_t(0), size_t(7), size_t(31)}) {
        TempHome home;
        ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
        ASSERT_TRUE(Paths::write(Paths::nodesFile(), "[]"));
        ASSERT_TRUE(Paths::write(Paths::selFile(), "p1"));
        const auto keyFile = Paths::configDir() / "vault.key";
        const std::string key = slurp(keyFile);
        const std::string sub = slurp(Paths::subFile()), nodes = slurp(Paths::nodesFile());
        std::filesystem::resize_file(keyFile, keep);
        Paths::resetForTesting();

        EXPECT_EQ(Paths::read(Paths::nodesFile()), "") << keep;
        auto aside = [](const std::filesystem::path& file) {
            std::vector<std::filesystem::path> out;
            const std::string prefix = file.filename().string() + ".damaged-";
            for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
                if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
            return out;
        };
        ASSERT_EQ(aside(keyFile).size(), 1u) << keep;
        EXPECT_EQ(slurp(aside(keyFile)[0]), key.substr(0, keep));
        ASSERT_EQ(aside(Paths::subFile()).size(), 1u);
        EXPECT_EQ(slurp(aside(Paths::subFile())[0]), sub);
        ASSERT_EQ(aside(Paths::nodesFile()).size(), 1u);
        EXPECT_EQ(slurp(aside(Paths::nodesFile())[0]), nodes);
        EXPECT_FALSE(std::filesystem::exists(Paths::subFile()));
        EXPECT_TRUE(aside(Paths::settingsFile()).empty()) << "never written";
        EXPECT_TRUE(aside(Paths::selFile()).empty()) << "plain files need no key";
        EXPECT_EQ(Paths::read(Paths::selFile()), "p1");

        // The fresh key seals and opens.
        EXPECT_EQ(slurp(keyFile).size(), 32u);
        EXPECT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/new"));
        EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/new");
        const auto notices = Paths::takeUserNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("Не удалось открыть: адрес подписки, список серверов."),
                  std::string::npos)
            << notices[0];
        EXPECT_TRUE(Paths::takeUserNotices().empty());
        // A second process start finds nothing more to do.
        Paths::resetForTesting();
        EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/new");
        EXPECT_EQ(aside(keyFile).size(), 1u);
    }
}
