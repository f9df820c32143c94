/*
 * Drives the controller with the JSON messages a page would send and checks what comes out: events
 * and calls recorded by the host, addresses and files handed to the opener, and what is saved on
 * disk. Tests begin with start(), where the page has not reported ready, or with startReady(),
 * after which events flow. Many checks compare the complete list of recorded events or operations,
 * so an extra or reordered one fails them too. Where a test reuses a recorder, it clears it first
 * to see just the effect of the next message.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "storage/app_info.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "support/controller_fixture.h"

namespace {
// Tags follow the position in this list: the first node is p0, the last p2. The names shown to the
// page lose the leading flag.
const std::vector<Json> kNodes = {
    ControllerTest::node("🇩🇪 Германия", "127.0.0.1"),
    ControllerTest::node("🇳🇱 Нидерланды", "127.0.0.2"),
    ControllerTest::node("🇫🇮 Финляндия", "127.0.0.3"),
};
using Names = std::vector<std::string>;
// The page's messages and what the controller answers them with.
class PageBridgeTest : public ControllerTest {};
}  // namespace

TEST_F(PageBridgeTest, NothingReachesThePageBeforeReady) {
    writeNodes(kNodes);
    // The "ready" message is left out on purpose: direct pushes and page commands alike must leave
    // no event behind.
    auto& c = start();
    c.pushServers();
    c.pushState();
    c.pushSettings();
    c.toast("x");
    c.onMessage({{"cmd", "blobs"}, {"v", "on"}});
    c.onMessage({{"cmd", "select"}, {"tag", "p1"}});
    c.onMessage({{"cmd", "split"}});
    EXPECT_TRUE(host->events().empty());
    // The status item still follows the state.
    EXPECT_NE(std::find(host->ops().begin(), host->ops().end(), "stateChanged"), host->ops().end());
}

TEST_F(PageBridgeTest, ReadySendsTheWholePictureInOrder) {
    writeNodes(kNodes);
    UserDefaults::set("kavelo.email", "me@example.org");
    auto& c = start();
    // Figures are stored by node key, not by tag. The second node has 120, the third -1 and the
    // first none, so the automatic choice below can only be the second.
    setPings(c, {{keyOf(kNodes, 1), 120}, {keyOf(kNodes, 2), -1}});

    c.onMessage({{"cmd", "ready"}});
    EXPECT_EQ(host->eventNames(),
              (Names{"servers", "state", "pings", "settings", "account", "pinging"}))
        << "no traffic information, no info event; a latency cycle over the list";
    EXPECT_EQ(host->last("pings")["map"], (Json{{keyOf(kNodes, 1), 120}, {keyOf(kNodes, 2), -1}}));
    EXPECT_EQ(host->last("account")["email"], "me@example.org");
    Json settings = host->last("settings");
    EXPECT_EQ(settings["pingMode"], "proxy");
    EXPECT_EQ(settings["splitMode"], "off");
    EXPECT_EQ(settings["splitApps"], Json::array());
    EXPECT_EQ(settings["theme"], "blackwhite");
    EXPECT_EQ(settings["blobs"], "auto");
    EXPECT_EQ(settings["ruDirect"], false);
    Json state = host->last("state");
    EXPECT_EQ(state["ver"], AppInfo::version);
    // No seen version has been stored in this home, so the news counts as new.
    EXPECT_EQ(state["newsNew"], true);
    EXPECT_EQ(state["elapsed"], 0);
    EXPECT_EQ(state["mode"], "proxy");
    EXPECT_EQ(state["server"], "Авто · Нидерланды");
    EXPECT_EQ(state["flag"], "nl");

    // With traffic information, and again after a reload of the page.
    Paths::write(Paths::userInfoFile(), "upload=1; download=2; total=10; expire=5");
    // The latency cycle begun by the first "ready" has to end first, since the second one is
    // expected to start a cycle again and report "pinging".
    ASSERT_TRUE(loop->runUntil([&] { return !c.pingRunning; }, std::chrono::seconds(30)));
    // The file was written behind the controller's back, so it must load the saved data again
    // before it can send an "info" event.
    c.loadSaved();
    ASSERT_TRUE(loop->runUntil([&] { return !c.restoring; }));
    host->clear();
    c.onMessage({{"cmd", "ready"}});
    EXPECT_EQ(host->eventNames(),
              (Names{"servers", "state", "info", "pings", "settings", "account", "pinging"}));
    EXPECT_EQ(host->last("info"),
              (Json{{"evt", "info"}, {"used", 3}, {"total", 10}, {"expire", 5}}));
}

namespace {
// The order in which files of the data directory are put in place.
class FileOrder {
  public:
    // The descriptor is non-blocking so that names() can drain the queue and return instead of
    // waiting for further events.
    FileOrder() : fd_(inotify_init1(IN_NONBLOCK)) {
        // Both ways of putting a file in place are watched: a rename into the directory and a
        // direct write that is then closed.
        inotify_add_watch(fd_, Paths::dataDir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~FileOrder() { ::close(fd_); }
    Names names() {
        Names out;
        // The buffer is read as inotify_event records, so it needs their alignment.
        alignas(inotify_event) char buf[8192];
        // One read can return several events. The loop ends when read() gives -1 because the queue
        // is empty.
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                std::string name = e->len ? e->name : "";
                // Repeated events for the same file in a row count once, but a return to an
                // earlier file is kept: route, route, sel, route gives route, sel, route.
                if ((name == "sel.txt" || name == "sel-route.txt") &&
                    (out.empty() || out.back() != name))
                    out.push_back(name);
                // Records vary in size: the name follows the fixed part and takes e->len bytes,
                // padding included.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

  private:
    int fd_;
};
}  // namespace

TEST_F(PageBridgeTest, SelectSavesRouteThenSelectionAndPushes) {
    writeNodes(kNodes);
    auto& c = startReady();
    // The watch starts after the controller is ready, so files written during the start are not
    // counted.
    FileOrder order;
    c.onMessage({{"cmd", "select"}, {"tag", "p2"}});
    EXPECT_EQ(order.names(), (Names{"sel-route.txt", "sel.txt"}));
    // The route file holds the tag and, on a second line, the key of the node. The automatic
    // selection has no node, hence "auto" with an empty second line further down.
    EXPECT_EQ(Paths::read(Paths::data("sel-route.txt")), "p2\n" + keyOf(kNodes, 2));
    EXPECT_EQ(Paths::read(Paths::selFile()), "p2");
    EXPECT_EQ(host->eventNames(), (Names{"servers", "state"}));
    EXPECT_EQ(host->last("servers")["selected"], "p2");
    EXPECT_EQ(host->last("state")["server"], "Финляндия");

    // A tag that is not in the list falls back to the automatic selection.
    host->clear();
    c.onMessage({{"cmd", "select"}, {"tag", "p9"}});
    EXPECT_EQ(c.selected, "auto");
    EXPECT_EQ(Paths::read(Paths::data("sel-route.txt")), "auto\n");
    EXPECT_EQ(host->last("servers")["selected"], "auto");

    // During a start the choice is saved and shown at once; the start picks it up later.
    c.busy = true;
    host->clear();
    c.onMessage({{"cmd", "select"}, {"tag", "p0"}});
    EXPECT_TRUE(c.restartPending);
    EXPECT_EQ(Paths::read(Paths::selFile()), "p0");
    EXPECT_EQ(host->eventNames(), (Names{"servers", "state"}));

    // The next start finds the selection where it was left.
    controller.reset();
    EXPECT_EQ(create()->selected, "p0");
}

TEST_F(PageBridgeTest, BlobsAlwaysAnswersWithSettings) {
    // Just the exact texts "on" and "off" are taken; other case, other words and other types fall
    // back to "auto".
    struct Case {
        Json v;
        std::string want;
    } cases[] = {{"on", "on"},   {"off", "off"},    {"maybe", "auto"},
                 {"ON", "auto"}, {nullptr, "auto"}, {Json::array({"on"}), "auto"}};
    for (const auto& tc : cases) {
        // A fresh home for each case keeps the settings file of an earlier one from deciding the
        // result.
        TempHome home;
        auto& c = startReady();
        Json msg = {{"cmd", "blobs"}};
        // A null in the table means that the message has no "v" at all.
        if (!tc.v.is_null()) msg["v"] = tc.v;
        c.onMessage(msg);
        EXPECT_EQ(host->eventNames(), (Names{"settings"})) << tc.v;
        EXPECT_EQ(host->last("settings")["blobs"], tc.want) << tc.v;
        EXPECT_EQ(Settings::load()->blobs, tc.want) << tc.v;
        // "auto" is already the value in a fresh home, so nothing changes and no file is written,
        // although the page still gets its answer.
        if (tc.want == "auto") {
            EXPECT_FALSE(Paths::exists(Paths::settingsFile())) << tc.v;
        }
    }
}

TEST_F(PageBridgeTest, ThemeChangesOnlyToAnotherKnownTheme) {
    auto& c = startReady();
    // "blackwhite" is the current theme and the others are unknown; names are compared with their
    // case, so "Pink" is not "pink".
    for (const char* v : {"blackwhite", "neon", "Pink", ""}) {
        c.onMessage({{"cmd", "theme"}, {"v", v}});
        EXPECT_TRUE(host->calls.empty()) << v;
    }
    EXPECT_FALSE(Paths::exists(Paths::settingsFile()));

    c.onMessage({{"cmd", "theme"}, {"v", "pink"}});
    // The page gets the new settings before the host is told of the theme, which is why the theme
    // name is the argument of the second call.
    ASSERT_EQ(host->ops(), (Names{"send", "themeChanged"}));
    EXPECT_EQ(host->last("settings")["theme"], "pink");
    EXPECT_EQ(host->calls[1].arg, "pink");
    EXPECT_EQ(Settings::load()->theme, "pink");
    host->clear();
    c.onMessage({{"cmd", "theme"}, {"v", "pink"}});
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(PageBridgeTest, RuDirectReadsItsValueAsABooleanDefaultingToOn) {
    // The optional tells a message without "v" from one whose "v" is null. Just a JSON false turns
    // the setting off: the text "false" and the number 0 both count as on.
    struct Case {
        const char* what;
        std::optional<Json> v;
        bool want;
    } cases[] = {{"absent", std::nullopt, true}, {"null", Json(nullptr), true},
                 {"true", Json(true), true},     {"false", Json(false), false},
                 {"text", Json("false"), true},  {"number", Json(0), true}};
    for (const auto& tc : cases) {
        TempHome home;
        auto& c = startReady();
        Json msg = {{"cmd", "ruDirect"}};
        if (tc.v) msg["v"] = *tc.v;
        c.onMessage(msg);
        EXPECT_EQ(c.settings->ruDirect, tc.want) << tc.what;
        // The stored value is changed and sent only when it changes.
        EXPECT_EQ(host->eventNames(), tc.want ? Names{"settings"} : Names{}) << tc.what;
        if (tc.want) {
            EXPECT_EQ(host->last("settings")["ruDirect"], true) << tc.what;
        }
    }
}

TEST_F(PageBridgeTest, OpenOnlyFollowsTheServiceAndSupportAddresses) {
    Deployment d;
    d.serviceBase = "https://kavelo.example";
    d.supportChat = "https://t.me/kavelo_support";
    Deployment::install(d);
    auto& c = startReady();
    // An address must be one of the two bases itself or continue it with a new part such as "/" or
    // "#". A plain prefix test would also accept ".evil.test", "@evil.test" and ":8443", which
    // lead to another host or port, and "kavelo_supporter", which is another chat.
    struct Case {
        Json url;
        bool opens;
    } cases[] = {
        {"https://kavelo.example", true},
        {"https://kavelo.example/pay?x=1", true},
        {"https://kavelo.example#top", true},
        {"https://t.me/kavelo_support", true},
        {"https://t.me/kavelo_support/12", true},
        {"https://kavelo.example.evil.test/pay", false},
        {"https://kavelo.example@evil.test/", false},
        {"https://kavelo.example:8443/", false},
        {"https://t.me/kavelo_supporter", false},
        {"https://evil.test/?u=https://kavelo.example", false},
        {"http://kavelo.example/", false},
        {"", false},
        {nullptr, false},
        {42, false},
    };
    for (const auto& tc : cases) {
        // Cleared for each case, so an address opened earlier cannot hide one that was refused.
        opener->uris.clear();
        c.onMessage({{"cmd", "open"}, {"url", tc.url}});
        EXPECT_EQ(opener->uris, tc.opens ? Names{S(tc.url)} : Names{}) << tc.url;
    }
    opener->uris.clear();
    c.onMessage({{"cmd", "renew"}});
    EXPECT_EQ(opener->uris, (Names{"https://kavelo.example"}));
    EXPECT_TRUE(host->calls.empty());
    // The deployment is shared beyond this test, so the default one is put back.
    Deployment::install(Deployment());
}

TEST_F(PageBridgeTest, OpenUrlHandsOnlyWebAddressesToTheDesktop) {
    // openUrl() is called directly and works before the page is ready. Unlike the "open" command
    // it accepts any host, but it wants http or https and something after the scheme.
    auto& c = start();
    // The desktop's opener would start a file manager, a share or another program for these.
    for (const char* bad :
         {"", "not a url", "https://", "://x", "http://", "tg://resolve?domain=kavelo",
          "file:///etc/passwd", "smb://host/share", "kavelo://pay", "javascript:alert(1)",
          "mailto:help@kavelo.example", "x-custom-handler://run?cmd=1", "ftp://host/f"})
        c.openUrl(bad);
    EXPECT_EQ(opener->uris, Names{});
    for (const char* good :
         {"https://kavelo.example/pay", "http://127.0.0.1:8080/x?y=1", "HTTPS://kavelo.example/"})
        c.openUrl(good);
    // The scheme is matched without regard to case, and the address is passed on as it was
    // written.
    EXPECT_EQ(opener->uris, (Names{"https://kavelo.example/pay", "http://127.0.0.1:8080/x?y=1",
                                   "HTTPS://kavelo.example/"}));
}

TEST_F(PageBridgeTest, WindowCommandsGoToTheHost) {
    auto& c = startReady();
    // "close" hides the window; ending the program takes "quit".
    for (const char* cmd : {"min", "close", "quit"}) c.onMessage({{"cmd", cmd}});
    EXPECT_EQ(host->ops(), (Names{"minimize", "hideWindow", "quit"}));
}

TEST_F(PageBridgeTest, SmallCommandsAndTheIgnoredOnes) {
    auto& c = startReady();
    // The number 5 is stored as the text "5".
    c.onMessage({{"cmd", "previewSeen"}, {"v", 5}});
    EXPECT_EQ(UserDefaults::string("previewSeen"), "5");
    // Seeing the news stores the running version, and the next state event then reports newsNew as
    // false.
    c.onMessage({{"cmd", "newsSeen"}});
    EXPECT_EQ(UserDefaults::string("newsSeen"), AppInfo::version);
    c.pushState();
    EXPECT_EQ(host->last("state")["newsNew"], false);
    host->clear();

    c.onMessage({{"cmd", "themeAsked"}});
    EXPECT_TRUE(Settings::load()->themeAsked);
    EXPECT_TRUE(host->calls.empty()) << "themeAsked answers nothing";

    // Dispatch is exact; unknown, missing and mistyped commands do nothing.
    for (const Json& m : {Json{{"cmd", "Ready"}}, Json{{"cmd", " split"}},
                          Json{{"cmd", "pingMode"}}, Json{{"cmd", "apps"}},
                          Json{{"cmd", "browseExe"}}, Json{{"cmd", "connect!"}}, Json{{"v", "on"}},
                          Json{{"cmd", 7}}, Json{{"cmd", Json::array({"split"})}}, Json::object()})
        c.onMessage(m);
    // The messages above include a wrong case, a leading space, a trailing "!", a missing command,
    // a number and an array, so neither trimming nor type conversion may turn one into a known
    // command.
    EXPECT_TRUE(host->calls.empty());
    EXPECT_TRUE(opener->uris.empty());
}

TEST_F(PageBridgeTest, LogCreatesTheCoreLogAndOpensIt) {
    auto& c = startReady();
    ASSERT_FALSE(Paths::exists(Paths::xrayLog()));
    c.onMessage({{"cmd", "log"}});
    EXPECT_TRUE(Paths::exists(Paths::xrayLog()));
    EXPECT_EQ(opener->files, (Names{Paths::xrayLog().string()}));
    // A second "log" must leave an existing file as it is: creating it is for the case where it is
    // missing.
    Paths::write(Paths::xrayLog(), "kept");
    c.onMessage({{"cmd", "log"}});
    EXPECT_EQ(Paths::read(Paths::xrayLog()), "kept");
}
