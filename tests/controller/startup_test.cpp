#include <gtest/gtest.h>

#include "storage/paths.h"
#include "storage/user_defaults.h"
#include "support/controller_fixture.h"

namespace {
using Names = std::vector<std::string>;

const std::vector<Json> kNodes = {
    ControllerTest::node("🇩🇪 Германия", "127.0.0.1"),
    ControllerTest::node("🇳🇱 Нидерланды", "127.0.0.2"),
    ControllerTest::node("🇫🇮 Финляндия", "127.0.0.3"),
};
}  // namespace

TEST_F(ControllerTest, NoDataFilesGiveTheDefaults) {
    auto& c = start();
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_EQ(c.selected, "auto");
    EXPECT_FALSE(c.subInfo);
    EXPECT_EQ(c.mode, "proxy");
    EXPECT_EQ(c.email(), "");
    EXPECT_EQ(c.savedSub(), "");
    EXPECT_FALSE(c.uiReady);
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(ControllerTest, SelectionIsCarriedToTheServerWithTheSavedKey) {
    const std::string k0 = keyOf(kNodes, 0), k1 = keyOf(kNodes, 1), k2 = keyOf(kNodes, 2);
    ASSERT_NE(k0, k2);
    struct Case {
        const char* what;
        std::optional<std::string> sel, route;
        std::string want;
    } cases[] = {
        {"same tag, same key", "p1", "p1\n" + k1, "p1"},
        {"key moved to another tag", "p0", "p0\n" + k2, "p2"},
        {"key gone", "p0", "p0\nnowhere:1#0", "auto"},
        {"route of another selection", "p0", "p1\n" + k2, "p0"},
        {"three pieces are ignored", "p1", "p1\n" + k2 + "\n", "p1"},
        {"three pieces, tag gone", "p9", "p9\n" + k0 + "\n", "auto"},
        {"no route file, tag exists", "p1", std::nullopt, "p1"},
        {"no route file, tag gone", "p7", std::nullopt, "auto"},
        {"automatic selection kept", "auto-direct", "auto-direct\n" + k0, "auto-direct"},
        {"selection trimmed", " p2\r\n", std::nullopt, "p2"},
        {"trimmed of Unicode white space", "\u00a0p2\u2028\u3000", "p2\n" + k2, "p2"},
        {"blank selection", " \n", "p1\n" + k1, "auto"},
        {"no selection", std::nullopt, "p1\n" + k1, "auto"},
    };
    for (const auto& tc : cases) {
        TempHome home;
        writeNodes(kNodes);
        if (tc.sel) Paths::write(Paths::selFile(), *tc.sel);
        if (tc.route) Paths::write(Paths::data("sel-route.txt"), *tc.route);
        auto c = create();
        EXPECT_EQ(c->selected, tc.want) << tc.what;
        EXPECT_EQ(c->profiles.size(), 3u);
    }
}

TEST_F(ControllerTest, SavedKeySharedByTwoServers) {
    // p1 and p2 carry the same outbound, hence the same key.
    const std::vector<Json> nodes = {node("🇩🇪 Германия", "127.0.0.1"),
                                     node("🇳🇱 Нидерланды", "127.0.0.2"),
                                     node("🇳🇱 Нидерланды 2", "127.0.0.2")};
    const std::string shared = keyOf(nodes, 1);
    ASSERT_EQ(shared, keyOf(nodes, 2));
    struct Case {
        const char* what;
        std::string sel;
        std::string want;
    } cases[] = {
        {"own tag still has the key", "p2", "p2"},
        {"carried to the first server with the key", "p0", "p1"},
    };
    for (const auto& tc : cases) {
        TempHome home;
        writeNodes(nodes);
        Paths::write(Paths::selFile(), tc.sel);
        Paths::write(Paths::data("sel-route.txt"), tc.sel + "\n" + shared);
        EXPECT_EQ(create()->selected, tc.want) << tc.what;
    }
}

TEST_F(ControllerTest, ModeComesFromUserDefaultsExactly) {
    struct Case {
        std::optional<std::string> stored;
        std::string want;
    } cases[] = {{"tun", "tun"},
                 {"TUN", "proxy"},
                 {"proxy", "proxy"},
                 {"", "proxy"},
                 {std::nullopt, "proxy"}};
    for (const auto& tc : cases) {
        TempHome home;
        if (tc.stored) UserDefaults::set("kavelo.mode", *tc.stored);
        EXPECT_EQ(create()->mode, tc.want) << tc.stored.value_or("absent");
    }
}

TEST_F(ControllerTest, LoadSavedRestoresTrafficAndDropsFilesOfEarlierVersions) {
    writeNodes(kNodes);
    Paths::write(Paths::userInfoFile(), "upload=10; download=20; total=100; expire=86400");
    Paths::write(Paths::configJson(), "{}");
    Paths::write(Paths::data("last-sub.txt"), "https://old");
    Paths::write(Paths::subFile(), "\u00a0 https://sub.kavelo.example/s/abc \n\u2029");
    UserDefaults::set("kavelo.email", "user@example.org");
    auto& c = start();
    ASSERT_TRUE(c.subInfo);
    EXPECT_EQ(c.subInfo->used(), 30);
    EXPECT_EQ(c.subInfo->total, 100);
    EXPECT_FALSE(Paths::exists(Paths::configJson()));
    EXPECT_FALSE(Paths::exists(Paths::data("last-sub.txt")));
    EXPECT_EQ(c.savedSub(), "https://sub.kavelo.example/s/abc");
    EXPECT_EQ(c.email(), "user@example.org");
    ASSERT_TRUE(c.byTag("p1"));
    EXPECT_EQ(c.byTag("p1")->name, "🇳🇱 Нидерланды");
    EXPECT_EQ(c.byName("🇫🇮 Финляндия"), c.byTag("p2"));
    EXPECT_FALSE(c.byTag("P1"));
    EXPECT_FALSE(c.byName("Финляндия"));
}

TEST_F(ControllerTest, SaveSelWritesTheRouteWithTheKey) {
    writeNodes(kNodes);
    auto& c = start();
    c.selected = "p2";
    c.saveSel();
    EXPECT_EQ(Paths::read(Paths::data("sel-route.txt")), "p2\n" + keyOf(kNodes, 2));
    EXPECT_EQ(Paths::read(Paths::selFile()), "p2");
    c.selected = "auto-bypass";
    c.saveSel();
    EXPECT_EQ(Paths::read(Paths::data("sel-route.txt")), "auto-bypass\n");
    EXPECT_EQ(Paths::read(Paths::selFile()), "auto-bypass");
}

TEST_F(ControllerTest, FixSelOnlyReplacesAMissingManualSelection) {
    writeNodes(kNodes);
    auto& c = start();
    for (auto [sel, want] : std::vector<std::pair<std::string, std::string>>{
             {"p0", "p0"}, {"p3", "auto"}, {"auto-bypass", "auto-bypass"}, {"", "auto"}}) {
        c.selected = sel;
        c.fixSel();
        EXPECT_EQ(c.selected, want) << sel;
    }
    EXPECT_FALSE(Paths::exists(Paths::selFile())) << "fixSel writes nothing";
}

TEST_F(ControllerTest, StateTimerPushesOnlyWhileConnectedAndStopsWithTheController) {
    writeNodes(kNodes);
    auto& c = startReady();
    loop->advance(std::chrono::seconds(3));
    EXPECT_TRUE(host->events().empty()) << "no state ticks while disconnected";

    c.connected = true;
    c.connAt = loop->now();
    loop->advance(std::chrono::milliseconds(3500));
    auto names = host->eventNames();
    EXPECT_EQ(names, (std::vector<std::string>{"state", "state", "state"}));
    EXPECT_EQ(host->last("state")["elapsed"], 3);
    EXPECT_EQ(host->last("state")["connected"], true);

    // A worker that posted its result (the update check "ready" starts) lets go of its copy of
    // the controller a moment after the result is on the loop; after that nothing else may.
    EXPECT_TRUE(loop->runUntil([&] { return controller.use_count() == 1; }));
    std::weak_ptr<Controller> weak = controller;
    host->clear();
    controller.reset();
    EXPECT_TRUE(weak.expired()) << "nothing else may keep the controller alive";
    EXPECT_EQ(loop->timerCount(), 0u);
    loop->advance(std::chrono::seconds(10));
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(ControllerTest, HostCallsAreSkippedOnceTheHostIsGone) {
    auto& c = startReady();
    host.reset();
    c.onMessage({{"cmd", "blobs"}, {"v", "on"}});
    c.onMessage({{"cmd", "min"}});
    c.pushState();
    SUCCEED();
}

TEST_F(ControllerTest, MainRunsLaterOnTheLoopAndCleanupEndsTheConnectionState) {
    auto& c = start();
    bool ran = false;
    std::thread([&] { c.main([&] { ran = true; }); }).join();
    EXPECT_FALSE(ran);
    loop->runPending();
    EXPECT_TRUE(ran);
    c.connected = true;
    c.cleanup();
    EXPECT_TRUE(c.exiting);
    EXPECT_FALSE(c.connected);
}

// The stored list loads off the loop, and what the page asks meanwhile waits for it: "ready"
// answers from the stored list, selection and traffic figures and starts a latency cycle, and a
// "select" right after it works on that list instead of saving "auto" over the user's choice.
TEST_F(ControllerTest, CommandsBeforeTheStoredListIsInWaitForIt) {
    writeNodes(kNodes);
    Paths::write(Paths::selFile(), "p1");
    Paths::write(Paths::userInfoFile(), "upload=1; download=2; total=10; expire=5");
    controller = Controller::create(loop, opener);
    controller->ui = host;
    ASSERT_TRUE(controller->restoring);
    controller->onMessage({{"cmd", "ready"}});
    controller->onMessage({{"cmd", "select"}, {"tag", "p2"}});
    controller->onMessage({{"cmd", "min"}});  // the window's own: at once
    bool loaded = false;
    controller->whenLoaded([&] { loaded = true; });
    EXPECT_EQ(host->ops(), Names{"minimize"});
    EXPECT_FALSE(loaded);

    ASSERT_TRUE(loop->runUntil([&] { return loaded; }));
    const Names expected = {"servers", "state",   "info",    "pings", "settings",
                            "account", "pinging", "servers", "state"};
    Names names = host->eventNames();
    ASSERT_GE(names.size(), expected.size());
    names.resize(expected.size());
    EXPECT_EQ(names, expected);
    const auto events = host->events();
    EXPECT_EQ(events[0]["list"].size(), 3u);
    EXPECT_EQ(events[0]["selected"], "p1");
    EXPECT_EQ(events[1]["server"], "Нидерланды");
    EXPECT_EQ(events[2]["used"], 3);
    EXPECT_EQ(events[6]["on"], true);
    EXPECT_EQ(events[7]["selected"], "p2");
    EXPECT_EQ(Paths::read(Paths::selFile()), "p2");
    EXPECT_EQ(Paths::read(Paths::data("sel-route.txt")), "p2\n" + keyOf(kNodes, 2));
    // Once loaded, commands are handled at once again.
    host->clear();
    controller->onMessage({{"cmd", "select"}, {"tag", "p0"}});
    EXPECT_EQ(host->eventNames(), (Names{"servers", "state"}));
    loop->runUntil([&] { return !controller->pingRunning; }, std::chrono::seconds(30));
}
