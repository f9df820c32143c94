/*
 * Exercises a small string store kept as one JSON object in defaults.json. Values go in through
 * set and remove and come back through get, while the tests also read, overwrite or block the file
 * directly to see what the store makes of it. A write has to keep the other valid entries, and a
 * failed one must leave the stored bytes as they were. The final case checks the same promise with
 * several threads writing at once.
 */
#include "storage/user_defaults.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/json.h"
#include "storage/paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

std::filesystem::path defaultsFile() {
    return Paths::configDir() / "defaults.json";
}

class UserDefaultsTest : public TempHomeTest {};

}  // namespace

TEST_F(UserDefaultsTest, SetGetRemove) {
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), std::nullopt);
    // The fallback is only returned: the missing key is still not stored.
    EXPECT_EQ(UserDefaults::string("kavelo.mode", "proxy"), "proxy");
    ASSERT_TRUE(UserDefaults::set("kavelo.mode", "tun"));
    ASSERT_TRUE(UserDefaults::set("kavelo.email", ""));
    ASSERT_TRUE(UserDefaults::set("previewSeen", "1.2.0 «бета»"));
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), "tun");
    EXPECT_EQ(UserDefaults::get("kavelo.email"), "");  // an empty string is still a value
    EXPECT_EQ(UserDefaults::get("previewSeen"), "1.2.0 «бета»");

    // One plain JSON object in the config directory, not the data directory.
    auto stored = J::parse(slurp(defaultsFile()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(
        *stored,
        (Json{{"kavelo.mode", "tun"}, {"kavelo.email", ""}, {"previewSeen", "1.2.0 «бета»"}}));

    EXPECT_TRUE(UserDefaults::remove("kavelo.email"));
    // Removing a key that was never set counts as success.
    EXPECT_TRUE(UserDefaults::remove("never.set"));
    EXPECT_EQ(UserDefaults::get("kavelo.email"), std::nullopt);
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), "tun");
}

TEST_F(UserDefaultsTest, MalformedFileReadsEmpty) {
    std::filesystem::create_directories(Paths::configDir());
    // In turn: nothing, a cut-off object, an array, a bare string and bytes that are not UTF-8.
    for (const char* text : {"", "{", "[\"kavelo.mode\"]", "\"tun\"", "\xff\xfe"}) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before get runs.
        std::ofstream(defaultsFile(), std::ios::binary) << text;
        EXPECT_EQ(UserDefaults::get("kavelo.mode"), std::nullopt) << text;
    }
    // Values of another type are absent; a new value makes the file well-formed again.
    std::ofstream(defaultsFile()) << R"({"kavelo.mode":1,"newsSeen":"1.0.0"})";
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), std::nullopt);
    ASSERT_TRUE(UserDefaults::set("kavelo.mode", "tun"));
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), "tun");
    // This entry was written behind the store's back, so set must have merged into the file's
    // current contents.
    EXPECT_EQ(UserDefaults::get("newsSeen"), "1.0.0");
}

TEST_F(UserDefaultsTest, FailuresKeepTheStoredValues) {
    ASSERT_TRUE(UserDefaults::set("newsSeen", "1.0.0"));
    std::string before = slurp(defaultsFile());
    // Bytes that are not UTF-8 cannot be stored, and must not wipe the file.
    EXPECT_FALSE(UserDefaults::set("previewSeen", "\xff"));
    EXPECT_EQ(slurp(defaultsFile()), before);

    // The file has to go first, because a directory cannot be created under a name that a file
    // holds.
    std::filesystem::remove(defaultsFile());
    std::filesystem::create_directories(defaultsFile());
    EXPECT_FALSE(UserDefaults::set("kavelo.mode", "tun"));
    // With a directory in its place the file cannot be read either, which gives no value rather
    // than an error.
    EXPECT_EQ(UserDefaults::get("kavelo.mode"), std::nullopt);
}

TEST_F(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Each thread has its own keys, such as "k3.7", 8 * 20 = 160 in all. They share one
            // file, so two overlapping read-change-write rounds would drop a key.
            for (int i = 0; i < 20; ++i)
                UserDefaults::set("k" + std::to_string(t) + "." + std::to_string(i), "v");
        });
    // All writers must finish before the check, or a key not yet written would look lost.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(UserDefaults::get("k" + std::to_string(t) + "." + std::to_string(i)), "v");
}
