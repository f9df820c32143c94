/*
 * Checks directory lookup, sealed storage and the application log, with real files under a
 * temporary home. Paths::write seals the sensitive files as "GCM1:" plus the Base64 of nonce,
 * ciphertext and tag, and Paths::read opens them again, or gives "" when it cannot. The tests look
 * at the disk through slurp and plant files with put, both bypassing the sealing. Paths keeps
 * state for the life of the process, so resetForTesting plays the part of a restart.
 */
#include "storage/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/concurrent_reads.h"
#include "storage/deployment.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "test_paths.h"
#include "text/base64.h"

namespace {

// Replaces the file with exactly these bytes, without sealing, logging or creating the parent
// directory, which has to exist already.
void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string logText() {
    return slurp(Paths::appLog());
}

// The search resumes one byte after the last hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class PathsTest : public TempHomeTest {};

}  // namespace

TEST_F(PathsTest, LocationsFollowXdgDirectories) {
    EXPECT_EQ(Paths::dataDir(), tempHome_.dataHome() / "KAVELO");
    EXPECT_EQ(Paths::configDir(), tempHome_.configHome() / "KAVELO");
    EXPECT_TRUE(std::filesystem::is_directory(tempHome_.dataHome() / "KAVELO/core"));
    EXPECT_EQ(Paths::subFile(), tempHome_.dataHome() / "KAVELO/sub.txt");
    EXPECT_EQ(Paths::xrayLog(), tempHome_.dataHome() / "KAVELO/core/xray.log");

    // A relative XDG value is not a base directory: the default under HOME applies.
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    // Makes the next lookup start from the environment as it is now, with the changed variable.
    Paths::resetForTesting();
    EXPECT_EQ(Paths::dataDir(), tempHome_.home() / ".local/share/KAVELO");
}

TEST_F(PathsTest, InstallRootIsAboveTheExecutableDirectory) {
    // Both sides are resolved to real paths first, so a symbolic link on the way to the build tree
    // does not make them differ.
    EXPECT_EQ(std::filesystem::canonical(Paths::installRoot()),
              std::filesystem::canonical(KAVELO_BUILD_DIR));
}

TEST_F(PathsTest, OnlyTheThreeSensitiveFilesAreSealed) {
    EXPECT_TRUE(Paths::sensitive(Paths::subFile()));
    EXPECT_TRUE(Paths::sensitive(Paths::nodesFile()));
    EXPECT_TRUE(Paths::sensitive(Paths::settingsFile()));
    EXPECT_FALSE(Paths::sensitive(Paths::selFile()));
    // The full location decides, not the file name: a sub.txt in the core directory or outside the
    // data directory stays plain.
    EXPECT_FALSE(Paths::sensitive(Paths::core("sub.txt")));
    EXPECT_FALSE(Paths::sensitive(tempHome_.root() / "sub.txt"));

    ASSERT_TRUE(Paths::write(Paths::selFile(), "auto"));
    EXPECT_EQ(slurp(Paths::selFile()), "auto");
    EXPECT_EQ(Paths::read(Paths::selFile()), "auto");
}

TEST_F(PathsTest, SealedFilesRoundTrip) {
    const std::string texts[] = {"", "https://sub.kavelo.example/abc", "Привет, мир",
                                 std::string(100000, 'x')};
    for (const auto& text : texts) {
        ASSERT_TRUE(Paths::write(Paths::subFile(), text));
        std::string disk = slurp(Paths::subFile());
        ASSERT_TRUE(disk.starts_with("GCM1:"));
        // The prefix takes 5 characters, and Base64 turns each started group of three bytes into
        // four characters. A text of 30 bytes becomes 12 + 30 + 16 = 58 bytes, 20 groups, and so
        // 85 characters on disk.
        EXPECT_EQ(disk.size(), 5 + 4 * ((12 + text.size() + 16 + 2) / 3));
        // An empty needle would be found at position 0 and fail the check, so the empty text looks
        // for a line end instead.
        EXPECT_EQ(disk.find(text.empty() ? "\n" : text), std::string::npos);
        EXPECT_EQ(Paths::read(Paths::subFile()), text);
    }
    // "" is the 28 bytes of nonce and tag: 40 Base64 characters.
    ASSERT_TRUE(Paths::write(Paths::subFile(), ""));
    EXPECT_EQ(slurp(Paths::subFile()).size(), 45u);
    // 28 bytes are nine full groups and one byte over: 36 characters, then two for the last byte
    // and two of padding.
    EXPECT_TRUE(std::regex_match(slurp(Paths::subFile()), std::regex("GCM1:[A-Za-z0-9+/]{38}==")));

    // A fresh nonce every time: the same text never gives the same file twice.
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), "same"));
    std::string first = slurp(Paths::nodesFile());
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), "same"));
    EXPECT_NE(slurp(Paths::nodesFile()), first);

    // The key lives outside the data directory, readable by the owner only.
    struct stat st {};
    ASSERT_EQ(::stat((Paths::configDir() / "vault.key").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_FALSE(std::filesystem::exists(Paths::dataDir() / "vault.key"));
}

TEST_F(PathsTest, SealedFileSurvivesARestart) {
    ASSERT_TRUE(Paths::write(Paths::settingsFile(), "{\"theme\":\"pink\"}"));
    // Drops what is held in memory, so the read below has to work from the key file and the sealed
    // file alone.
    Paths::resetForTesting();
    EXPECT_EQ(Paths::read(Paths::settingsFile()), "{\"theme\":\"pink\"}");
}

TEST_F(PathsTest, SealedFileUnderAnotherNameDoesNotOpen) {
    ASSERT_TRUE(Paths::write(Paths::subFile(), "https://sub.kavelo.example/abc"));
    std::filesystem::copy_file(Paths::subFile(), Paths::nodesFile());
    // The bytes are intact and the key is the right one; only the name differs. A seal is
    // therefore tied to the file it was made for, and sealed files cannot be swapped for one
    // another.
    EXPECT_EQ(Paths::read(Paths::nodesFile()), "");
    EXPECT_EQ(count(logText(), "Не удалось открыть хранилище"), 1u);
    // The damaged file is left alone, not migrated or rewritten.
    EXPECT_EQ(slurp(Paths::nodesFile()), slurp(Paths::subFile()));
}

TEST_F(PathsTest, TamperedSealedFileReadsEmptyAndIsLogged) {
    ASSERT_TRUE(Paths::write(Paths::subFile(), "secret text"));
    std::string disk = slurp(Paths::subFile());
    // Skips the five characters of "GCM1:" to get at the raw nonce, ciphertext and tag.
    auto combined = Text::base64Decode(disk.substr(5));
    ASSERT_TRUE(combined);
    // One byte of the nonce, of the ciphertext and of the tag.
    for (size_t at : {size_t(0), size_t(12), combined->size() - 1}) {
        // Starts from the intact bytes each time, so exactly one bit is wrong per round. Offset 12
        // is the first ciphertext byte, right after the nonce.
        auto bad = *combined;
        bad[at] ^= 0x01;
        put(Paths::subFile(), "GCM1:" + Text::base64Encode(bad));
        EXPECT_EQ(Paths::read(Paths::subFile()), "") << at;
    }
    EXPECT_EQ(count(logText(), "Не удалось открыть хранилище"), 3u);
    // Putting the original bytes back shows that the failed reads left the key usable.
    put(Paths::subFile(), disk);
    EXPECT_EQ(Paths::read(Paths::subFile()), "secret text");
}

TEST_F(PathsTest, MalformedSealedText) {
    // Text that decodes but does not open is logged; text that is not valid Base64 or UTF-8 reads
    // as "" without a word. The 36 letters decode to 27 bytes, one short of the 28 that nonce and
    // tag need.
    struct Case {
        std::string disk;
        bool logged;
    } cases[] = {
        {"GCM1:", true},                                   // too short to hold nonce and tag
        {"GCM1:" + std::string(36, 'A'), true},            // 27 bytes
        {"GCM1:not base64!", false},                       // invalid Base64
        {"GCM1:QUJD\n", false},                            // trailing line end
        {"GCM1:QUJD=", false},                             // bad padding
        {"GCM1:" + std::string(40, 'A') + "\xff", false},  // not UTF-8 text at all
    };
    for (const auto& c : cases) {
        // Without this, a line logged for an earlier case would count for the later ones.
        std::filesystem::remove(Paths::appLog());
        put(Paths::subFile(), c.disk);
        EXPECT_EQ(Paths::read(Paths::subFile()), "") << c.disk;
        EXPECT_EQ(logText().find("Не удалось открыть хранилище") != std::string::npos, c.logged)
            << c.disk;
        // Damaged text with the prefix must not be taken for a plain file of an earlier version
        // and sealed over, which would destroy what is left of it.
        EXPECT_EQ(slurp(Paths::subFile()), c.disk);
    }
}

TEST_F(PathsTest, PlainFileOfAnEarlierVersionIsSealedOnFirstRead) {
    const std::string nodes = "[{\"tag\":\"a\",\"name\":\"Сервер\"}]";
    put(Paths::nodesFile(), nodes);
    // The first read returns the plain text and seals the file as a side effect; the second read
    // below goes through the seal.
    EXPECT_EQ(Paths::read(Paths::nodesFile()), nodes);
    std::string disk = slurp(Paths::nodesFile());
    EXPECT_TRUE(disk.starts_with("GCM1:"));
    EXPECT_EQ(disk.find("Сервер"), std::string::npos);
    EXPECT_EQ(Paths::read(Paths::nodesFile()), nodes);
}

TEST_F(PathsTest, PlainFileIsSealedUnderTheKeyThatReplacesADamagedOne) {
    // A key file of the wrong size goes aside; a plain file of an earlier version needs no key
    // to be read, so nothing is lost and it is sealed under the fresh key.
    std::filesystem::create_directories(Paths::configDir());
    put(Paths::configDir() / "vault.key", "short");
    put(Paths::subFile(), "https://sub.kavelo.example/abc");
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_TRUE(slurp(Paths::subFile()).starts_with("GCM1:"));
    // The planted key had five bytes, so a size of 32 shows that it was replaced.
    EXPECT_EQ(Paths::key().size(), 32u);
    EXPECT_TRUE(Paths::write(Paths::settingsFile(), "{}"));
    EXPECT_NE(logText().find("Ключ хранилища повреждён"), std::string::npos);
    EXPECT_TRUE(Paths::takeUserNotices().empty()) << "nothing was lost";
    // Plain files do not need the key.
    EXPECT_TRUE(Paths::write(Paths::selFile(), "auto"));
    EXPECT_EQ(Paths::read(Paths::selFile()), "auto");
}

TEST_F(PathsTest, AFailedWriteSaysWhy) {
    // A directory where the file should be.
    std::filesystem::create_directories(Paths::selFile());
    std::string why;
    EXPECT_FALSE(Paths::write(Paths::selFile(), "auto", why));
    EXPECT_EQ(why,
              "на месте файла " + Paths::selFile().string() + " находится каталог — уберите его");
    EXPECT_NE(logText().find("Ошибка сохранения данных (sel.txt): на месте файла"),
              std::string::npos);
    // Clears the reason given for the plain file, so that it cannot satisfy the check on the
    // sealed one.
    why.clear();
    std::filesystem::create_directories(Paths::settingsFile());
    EXPECT_FALSE(Paths::write(Paths::settingsFile(), "{}", why));
    EXPECT_NE(why.find("находится каталог"), std::string::npos) << why;
}

TEST_F(PathsTest, InvalidUtf8) {
    // A plain file that is not UTF-8 text does not read.
    put(Paths::selFile(), "ab\xc3");
    EXPECT_EQ(Paths::read(Paths::selFile()), "");
    // Sealed bytes that are not UTF-8 open with the bad sequence replaced.
    ASSERT_TRUE(Paths::seal(Paths::subFile(),
                            "ab\xff"
                            "cd"));
    // EF BF BD is the UTF-8 form of the replacement character U+FFFD. The literals are split
    // because a hex escape would otherwise swallow the letters c and d that follow it.
    EXPECT_EQ(Paths::read(Paths::subFile()),
              "ab\xef\xbf\xbd"
              "cd");
}

TEST_F(PathsTest, TwoThreadsOnAFreshMachineShareOneKey) {
    // Both files are planted in plain form, so each read has to seal its file, and both threads
    // need a key while none exists yet.
    put(Paths::subFile(), "https://sub.kavelo.example/abc");
    put(Paths::nodesFile(), "[]");
    auto got = readTogether(Paths::subFile(), Paths::nodesFile());
    EXPECT_EQ(got[0], "https://sub.kavelo.example/abc");
    EXPECT_EQ(got[1], "[]");
    // Both files were sealed under the one key there is.
    Paths::resetForTesting();
    // If the threads had made a key each, only one could be the key on disk, and after the reset
    // the file sealed under the other would read as "".
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://sub.kavelo.example/abc");
    EXPECT_EQ(Paths::read(Paths::nodesFile()), "[]");
    EXPECT_EQ(count(logText(), "Не удалось"), 0u);
}

TEST_F(PathsTest, WriteRefusedByTheFileSystem) {
    // Root ignores permission bits, so the targets are directories.
    for (const auto& target : {Paths::selFile(), Paths::subFile()}) {
        std::filesystem::create_directories(target);
        EXPECT_FALSE(Paths::write(target, "x")) << target;
        // The directories are empty and could be removed to make room, but a refused write has to
        // leave the target in place.
        EXPECT_TRUE(std::filesystem::is_directory(target));
    }
    // One line for the plain target and one for the sealed target.
    EXPECT_EQ(count(logText(), "Ошибка сохранения данных"), 2u);
    // No temporary files are left behind.
    for (const auto& e : std::filesystem::directory_iterator(Paths::dataDir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(PathsTest, DataDirectoryThatIsAFile) {
    put(tempHome_.dataHome() / "KAVELO", "not a directory");
    Paths::resetForTesting();
    EXPECT_FALSE(Paths::write(Paths::selFile(), "x"));
    EXPECT_FALSE(Paths::write(Paths::subFile(), "x"));
    EXPECT_EQ(Paths::read(Paths::selFile()), "");
    // There is no directory to hold the log, so the entry is dropped without an error reaching the
    // caller.
    Paths::log("still no crash");
    EXPECT_EQ(slurp(tempHome_.dataHome() / "KAVELO"), "not a directory");
}

TEST_F(PathsTest, ExistsSeesAnyKindOfEntry) {
    EXPECT_FALSE(Paths::exists(Paths::selFile()));
    put(Paths::selFile(), "");
    EXPECT_TRUE(Paths::exists(Paths::selFile()));
    EXPECT_TRUE(Paths::exists(Paths::core("")));
    // The link points at nothing. A check that follows links would report it missing, so
    // Paths::exists has to look at the entry itself.
    std::filesystem::create_symlink(tempHome_.root() / "nowhere", Paths::data("link"));
    EXPECT_TRUE(Paths::exists(Paths::data("link")));
    // Something that is not a regular file reads as "" and does not block the reader.
    ASSERT_EQ(::mkfifo(Paths::portFile().c_str(), 0600), 0);
    EXPECT_TRUE(Paths::exists(Paths::portFile()));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    EXPECT_EQ(Paths::read(Paths::portFile()), "");
    EXPECT_EQ(Paths::read(Paths::dataDir()), "");
}

TEST_F(PathsTest, LogScrubsLinksAndTokens) {
    Deployment d;
    d.subscriptionHost = "127.0.0.1:8443";
    Deployment::install(d);
    // A token, sub or t parameter is hidden in either letter case, but only after ? or &. The dots
    // of the host match only dots, so 127a0a0a1 stays, and the host without a path stays too.
    struct Case {
        std::string message;
        std::string logged;
    } cases[] = {
        {"word ?token=abc https://example.com/x", "word [скрыто] [скрыто]"},
        {"word token=abc", "word token=abc"},
        {"a&sub=1 b?t=2 c?T=3 d&SUB=4", "a[скрыто] b[скрыто] c[скрыто] d[скрыто]"},
        {"HTTPS://Example.COM/x vless://uuid@host:443?type=ws#name end", "[скрыто] [скрыто] end"},
        {"got 127.0.0.1:8443/abcdef from", "got [скрыто] from"},
        {"got 127a0a0a1:8443/abcdef", "got 127a0a0a1:8443/abcdef"},
        {"got 127.0.0.1:8443 alone", "got 127.0.0.1:8443 alone"},
        {"Ошибка: ?token=абв\tдальше", "Ошибка: [скрыто]\tдальше"},
    };
    for (const auto& c : cases) Paths::log(c.message);
    // The next entry names the default host, so hiding it shows that the log uses the deployment
    // current at the time of the call.
    Deployment::install(Deployment{});
    Paths::log("sub.kavelo.example/abc");

    std::istringstream lines(logText());
    std::string line;
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        // Guards the substr below, which throws on a shorter line. The 20 characters are the 19 of
        // the time stamp and a space.
        ASSERT_GE(line.size(), 20u);
        EXPECT_EQ(line.substr(20), c.logged) << c.message;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(20), "[скрыто]");
}

TEST_F(PathsTest, AnEntryWithLineBreaksStaysOneLine) {
    // Values from outside (a payment's label, a service's message, a program's output) cannot
    // pose as entries of their own.
    const std::string forged = "\n2026-01-01 00:00:00 Подключено: Амстердам";
    // Each control character or Unicode line separator becomes one replacement character, so a
    // CRLF gives two, and so does a pair of invalid bytes. A line end at the close of a message is
    // replaced as well. The NUL message passes its length of 9, since the text would otherwise
    // stop at the NUL.
    const std::string messages[] = {
        "Платёж #1: месяц" + forged,
        "r\r2026-01-01 00:00:00 x",
        "crlf\r\nnext",
        "nel\u0085ls\u2028ps\u2029end",
        std::string("esc\x1b[2Jbell\x07") + "del\x7f",
        std::string("nul\0after", 9),
        "bad \xff\xfe utf-8\n",
    };
    for (const auto& m : messages) Paths::log(m);
    const std::string text = logText();
    // The only line ends are those the log adds itself, one per entry.
    EXPECT_EQ(count(text, "\n"), std::size(messages)) << text;
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line.substr(20));
    const std::string m = "\uFFFD";
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Платёж #1: месяц" + m + "2026-01-01 00:00:00 Подключено: Амстердам",
                       "r" + m + "2026-01-01 00:00:00 x",
                       "crlf" + m + m + "next",
                       "nel" + m + "ls" + m + "ps" + m + "end",
                       "esc" + m + "[2Jbell" + m + "del" + m,
                       "nul" + m + "after",
                       "bad " + m + m + " utf-8" + m,
                   }));
}

TEST_F(PathsTest, LogLineFormat) {
    Paths::log("first");
    Paths::log("second");
    std::string text = logText();
    // The pattern has to match the whole text, so nothing may stand before, between or after the
    // two entries.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (first|second)\\n){2}")))
        << text;
    // The stamp is local time: compare with the clock, allowing for a second boundary.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char year[8];
    std::strftime(year, sizeof year, "%Y-", &tm);
    EXPECT_TRUE(text.starts_with(year));
}

TEST_F(PathsTest, LogRestartsPastOneMebibyte) {
    // Exactly 1 MiB is kept; one byte more and the log starts again with the new line only.
    put(Paths::appLog(), std::string(1048576, 'a'));
    Paths::log("kept");
    // "kept" adds 25 bytes: 19 of time stamp, a space, 4 letters and a line end. The size is
    // judged before the entry is added, so a file of exactly the limit still grows past it.
    EXPECT_EQ(std::filesystem::file_size(Paths::appLog()), 1048576u + 25u);
    Paths::log("fresh");
    std::string text = logText();
    // Now the file is over the limit, and all that remains is the new entry: 19 + 1 + 5 + 1 bytes.
    EXPECT_EQ(text.size(), 26u);
    EXPECT_TRUE(text.ends_with(" fresh\n"));
}

TEST_F(PathsTest, LogNeverFollowsALink) {
    const auto outside = tempHome_.root() / "outside.txt";
    struct Case {
        const char* what;
        bool targetExists;
    } cases[] = {{"link to a file", true}, {"link to nothing", false}};
    for (const auto& c : cases) {
        std::filesystem::remove(outside);
        // Removes the log left by the previous round, since a link cannot be created over an
        // existing entry.
        std::filesystem::remove(Paths::appLog());
        if (c.targetExists) put(outside, "keep");
        std::filesystem::create_symlink(outside, Paths::appLog());
        Paths::log("line");
        // In the second case, writing through the link would create the missing target, so it has
        // to stay absent.
        EXPECT_EQ(std::filesystem::exists(outside), c.targetExists) << c.what;
        EXPECT_EQ(slurp(outside), c.targetExists ? "keep" : "") << c.what;
        // The link is replaced by the log itself.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(Paths::appLog())))
            << c.what;
        EXPECT_TRUE(logText().ends_with(" line\n")) << c.what;
    }
    // Something that is not a file is left alone and does not block.
    std::filesystem::remove(Paths::appLog());
    // Opening a FIFO for writing would normally wait for a reader, and nothing reads this one.
    ASSERT_EQ(::mkfifo(Paths::appLog().c_str(), 0600), 0);
    Paths::log("line");
    struct stat st {};
    ASSERT_EQ(::lstat(Paths::appLog().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(PathsTest, StaleTemporaryFilesGoAtStart) {
    // Gets the first start-up over before the files are laid out, so that the sweep checked below
    // is the one after the reset.
    Paths::dataDir();
    std::filesystem::create_directories(Paths::configDir());
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    // A file goes only if it is old and its name is a non-empty base, ".tmp-" and exactly six
    // letters or digits. Five or seven characters, or nothing before the dot, keep it.
    struct Case {
        std::filesystem::path file;
        bool aged;
        bool removed;
    } cases[] = {
        {Paths::data("sub.txt.tmp-Ab3xYz"), true, true},
        {Paths::core("config.json.tmp-000000"), true, true},
        {Paths::configDir() / "vault.key.tmp-qwerty", true, true},
        {Paths::data("nodes.json.tmp-Ab3xYz"), false, false},  // a write may be under way
        {Paths::data("sel.txt.tmp-Ab3xY"), true, false},       // not a name of ours
        {Paths::data("sel.txt.tmp-Ab3xYz1"), true, false},
        {Paths::data(".tmp-Ab3xYz"), true, false},
        {Paths::data("sel.txt"), true, false},
    };
    for (const auto& c : cases) {
        put(c.file, "partial");
        // Has to follow put, because writing sets the modification time to now.
        if (c.aged) std::filesystem::last_write_time(c.file, old);
    }
    // One that a writer still holds locked, however old it looks.
    const auto held = Paths::data("port.txt.tmp-lOcKed");
    put(held, "partial");
    std::filesystem::last_write_time(held, old);
    int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to this open of the file, so another open within the same process meets
    // it as a foreign writer would.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    Paths::resetForTesting();
    Paths::dataDir();
    // Being different means that a file marked removed is gone and that the others are still
    // there.
    for (const auto& c : cases) EXPECT_NE(std::filesystem::exists(c.file), c.removed) << c.file;
    EXPECT_TRUE(std::filesystem::exists(held));
    ::close(fd);
}
