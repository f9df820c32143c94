// The application's side of the helper link against a scripted helper: replies the real helper
// never gives, impostors on the socket, and what the link sends and when. The scripted helper
// is started directly, as for an application running as root, so these cases need root.
#include "tun/tun_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "storage/paths.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "test_paths.h"
#include "text/unicode_text.h"
#include "tun/helper_launch.h"

namespace fs = std::filesystem;

namespace {

// The helper's own command line: socket and user id, behind pkexec unless the caller is root.
TEST(HelperLaunch, CommandLineAndWhatPkexecSaysWithoutAnAgent) {
    EXPECT_EQ(HelperLaunch::command("/opt/k/lib/kavelo/kavelo-tun-helper", "/h/tun.sock", 1000),
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/k/lib/kavelo/kavelo-tun-helper",
                                        "/h/tun.sock", "1000"}));
    EXPECT_EQ(
        HelperLaunch::command("/opt/k/lib/kavelo/kavelo-tun-helper", "/h/tun.sock", 0),
        (std::vector<std::string>{"/opt/k/lib/kavelo/kavelo-tun-helper", "/h/tun.sock", "0"}));
    struct Case {
        int status;
        bool viaPkexec;
        const char* output;
        bool noAgent;
    };
    const Case cases[] = {
        {127, true,
         "Error creating textual authentication agent: Error opening current controlling "
         "terminal for the process (`/dev/tty'): No such device or address\n",
         true},
        {127, true, "Error executing command as another user: No authentication agent found.\n",
         true},
        {127, true, "Error executing command as another user: Not authorized\n", false},
        {126, true, "Error executing command as another user: Request dismissed\n", false},
        {127, false, "No authentication agent found.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperLaunch::noAgent({c.status, c.output, c.viaPkexec}), c.noAgent) << c.output;
}

const fs::path scriptedHelper = fs::path(KAVELO_SOURCE_DIR) / "tests/tun/scripted_helper.py";

class TunLinkScripted : public TempHomeTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper's peer check wants root";
        dir_ = Paths::dataDir();
    }
    void TearDown() override {
        link_.reset();
        // Let the scripted helper see the end and write its last line before the directory goes.
        if (fs::exists(dir_ / "commands")) waitFor("commands", "EOF", std::chrono::seconds(2));
    }

    TunLink& link(TunLink::Config c = {}) {
        c.executable = scriptedHelper;
        link_ = std::make_unique<TunLink>(std::move(c));
        return *link_;
    }
    void script(const std::string& steps) { std::ofstream(dir_ / "script") << steps; }
    std::string file(const std::string& name) const { return slurp(dir_ / name); }
    bool waitFor(const std::string& name, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (file(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    static std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const TunLink::Failure& e) {
            return e.msg;
        }
        return "";
    }

    fs::path dir_;
    std::unique_ptr<TunLink> link_;
};

TEST_F(TunLinkScripted, RepliesOfTheWrongShapeFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::string steps;
        std::function<void(TunLink&)> call;
        std::string message;
        int launches;  // after a second protect(): 2 when the first failure dropped the helper
    };
    auto up = [](TunLink& l) { l.up(); };
    auto protect = [](TunLink& l) { l.protect(); };
    const Case cases[] = {
        {"K without a descriptor", "reply Ktun7\nreply ok\n", up, "TUN: неизвестный ответ", 1},
        {"unknown reply", "reply what\nreply ok\n", up, "TUN: неизвестный ответ", 1},
        {"error reply", "reply Eмаршруты заняты\nreply ok\n", up, "TUN: маршруты заняты", 1},
        {"U unanswered", "hangup\n", up, "Помощник TUN не ответил", 2},
        {"G refused", "reply failed\nreply ok\n", protect,
         "Не подтверждена блокировка IPv6 в nftables", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "launches");
        fs::remove(dir_ / "commands");
        script(c.steps);
        auto& l = link();
        EXPECT_EQ(failure([&] { c.call(l); }), c.message);
        EXPECT_FALSE(l.isUp());
        // The link goes on: with the same helper when it still answers, else with a new one.
        script("reply ok\n");
        EXPECT_EQ(failure([&] { l.protect(); }), "");
        EXPECT_EQ(file("launches"), c.launches == 1 ? "x\n" : "x\nx\n");
        link_.reset();
        waitFor("commands", "EOF", std::chrono::seconds(2));
    }
}

TEST_F(TunLinkScripted, ADescriptorThatCameWithAnErrorIsClosed) {
    script("reply-fd Eнет\n");
    auto& l = link();
    EXPECT_EQ(failure([&] { l.up(); }), "TUN: нет");
    EXPECT_TRUE(waitFor("fd-closed", "closed"));
}

TEST_F(TunLinkScripted, UpTwiceAsksOnceAndDownWhenDownSendsNothing) {
    script("reply-fd Ktun3\nreply k\n");
    auto& l = link();
    l.down();  // not up: nothing to say
    int fd = l.up();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(l.up(), fd);
    EXPECT_TRUE(l.isUp());
    EXPECT_FALSE(l.lost());
    l.down();
    EXPECT_FALSE(l.isUp());
    EXPECT_TRUE(waitFor("fd-closed", "closed"));
    l.down();
    l.shutdown();
    EXPECT_TRUE(waitFor("commands", "EOF"));
    EXPECT_EQ(file("commands"), "U\nD\nEOF\n");
    auto log = slurp(Paths::appLog());
    EXPECT_NE(log.find("TUN поднят: tun3"), std::string::npos);
    // Once, for the one real down.
    ASSERT_NE(log.find("TUN убран"), std::string::npos);
    EXPECT_EQ(log.find("TUN убран"), log.rfind("TUN убран"));
}

TEST_F(TunLinkScripted, AHelperThatGoesAwayIsLostAndReplacedOnTheNextUp) {
    script("reply-fd Ktun3\nleave\n");
    auto& l = link();
    int first = l.up();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!l.lost() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(l.lost());
    EXPECT_TRUE(l.isUp());

    script("reply-fd Ktun4\n");
    EXPECT_GE(l.up(), 0);
    EXPECT_FALSE(l.lost());
    EXPECT_EQ(file("launches"), "x\nx\n");
    EXPECT_TRUE(waitFor("fd-closed", "closed"));  // the first tunnel's copy was let go
    (void)first;

    l.shutdown();
    EXPECT_FALSE(l.isUp());
    EXPECT_FALSE(l.lost());
    EXPECT_TRUE(waitFor("commands", "U\nEOF\nU\nEOF\n"));
}

TEST_F(TunLinkScripted, AConnectionWithoutTheGreetingIsRefused) {
    script("rogue-greeting\nreply ok\n");
    auto& l = link();
    EXPECT_EQ(failure([&] { l.protect(); }), "");
    EXPECT_EQ(file("commands"), "G\n");
    EXPECT_FALSE(fs::exists(dir_ / "tun.sock"));
}

TEST_F(TunLinkScripted, LaunchFailuresAndSilence) {
    struct Case {
        const char* name;
        std::string steps;
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        {"helper refused to start", "launch-status 3\n", "Не удалось запустить помощника TUN",
         "TUN: помощник не запущен, код 3: launch output"},
        {"helper never connects", "silent\n", "Помощник TUN не запустился", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        TunLink::Config quick;
        quick.greetMs = 600;
        auto& l = link(quick);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] { l.protect(); }), c.message);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(fs::exists(dir_ / "tun.sock"));
        if (!c.logged.empty()) {
            EXPECT_NE(slurp(Paths::appLog()).find(c.logged), std::string::npos);
        }
    }
}

TEST_F(TunLinkScripted, ALongLaunchMessageIsLoggedOnOneLineInWholeCharacters) {
    script("launch-status 3 long\n");
    auto& l = link();
    EXPECT_EQ(failure([&] { l.protect(); }), "Не удалось запустить помощника TUN");
    const std::string log = slurp(Paths::appLog());
    const std::string head = "TUN: помощник не запущен, код 3: ";
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t end = log.find('\n', at);
    const std::string message = log.substr(at + head.size(), end - at - head.size());
    // 200 characters of the message (about 370 bytes), its line breaks marked, nothing cut.
    EXPECT_TRUE(Text::validUtf8(message)) << message;
    EXPECT_EQ(Text::unicode(message).countChar32(), 200) << message;
    EXPECT_TRUE(message.starts_with("Ошибка выполнения команды: в доступе отказано\uFFFDОшибка"))
        << message;
    EXPECT_EQ(log.find("Ошибка", end), std::string::npos) << "a line of its own: " << log;
}

TEST_F(TunLinkScripted, ALateAnswerIsNotTakenForTheNextOne) {
    script("late ok\nreply ok\n");
    TunLink::Config quick;
    quick.replyTimeoutS = 1;
    auto& l = link(quick);
    EXPECT_EQ(failure([&] { l.protect(); }), "Не подтверждена блокировка IPv6 в nftables");
    // The helper of the late answer is dropped; a new one answers the next request.
    script("reply-fd Ktun1\n");
    EXPECT_EQ(failure([&] { l.up(); }), "");
    EXPECT_EQ(file("launches"), "x\nx\n");
}

TEST_F(TunLinkScripted, ASocketPathOver103BytesFailsBeforeAnyLaunch) {
    for (size_t length : {103u, 104u}) {
        SCOPED_TRACE(length);
        // XDG_DATA_HOME/KAVELO/tun.sock of exactly `length` bytes.
        auto base = tempHome_.root().string() + "/";
        auto pad = length - base.size() - std::string("/KAVELO/tun.sock").size();
        auto home = base + std::string(pad, 'd');
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        Paths::resetForTesting();
        dir_ = Paths::dataDir();
        ASSERT_EQ(Paths::data("tun.sock").string().size(), length);
        script("launch-status 5\n");
        auto& l = link();
        EXPECT_EQ(failure([&] { l.protect(); }), length == 103
                                                     ? "Не удалось запустить помощника TUN"
                                                     : "Слишком длинный путь к папке программы");
        EXPECT_EQ(fs::exists(dir_ / "launches"), length == 103);
    }
}

}  // namespace

TEST(TunLinkPrimaryIf, FollowsTheDefaultRoute) {
    const std::string head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string v4 = head +
                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                           "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string v6 =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fe800000000000000000000000000001 00000400 00000002 00000000 00000003     wwan0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    EXPECT_EQ(TunLink::primaryIfFrom(v4, v6), "eth0");
    EXPECT_EQ(TunLink::primaryIfFrom(head, v6), "wwan0");
    EXPECT_EQ(TunLink::primaryIfFrom("garbage\n\n", "junk"), std::nullopt);
    EXPECT_FALSE(TunLink::shared()->isUp());
}
