// The vault key in its two stores: the Secret Service on a session bus, and the key file when
// no Secret Service answers.
#include <libsecret/secret.h>
#include <sys/stat.h>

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
#include "support/temp_home.h"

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
        clearStoredKeys();
    }
    void TearDown() override {
        if (ready_) clearStoredKeys();
    }
    bool ready_ = false;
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
    std::ofstream(Paths::nodesFile()) << "GCM1:" + Sealed::base64Encode(*combined);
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
    std::ofstream(Paths::subFile()) << "GCM1:" + Sealed::base64Encode(*combined);

    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_EQ(storedKey(), old);
    EXPECT_FALSE(std::filesystem::exists(Paths::configDir() / "vault.key"));
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
}
