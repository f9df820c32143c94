// The split tunnelling screen's commands: the installed applications, the stored mode and
// choice, and what the page hears back.
#include <gtest/gtest.h>

#include "storage/settings.h"
#include "support/controller_fixture.h"
#include "support/xdg_apps.h"

namespace {

using Names = std::vector<std::string>;

// The controller's settings are made in a home of each test's own; the applications come from
// one XDG tree for the whole suite, since GLib reads its directories once per process.
class SplitPageTest : public ControllerTest {
  protected:
    static void SetUpTestSuite() {
        xdg_ = new XdgApps;
        xdg_->entry("org.example.Zeta.desktop", "Name=Я-браузер\nExec=true\nIcon=zeta\n");
        xdg_->write("icons/hicolor/48x48/apps/zeta.png", XdgApps::png());
        xdg_->entry("alpha.desktop", "Name=Альфа\nExec=true %U\n");
        xdg_->entry("menuless.desktop", "Name=Служебный\nExec=true\nNoDisplay=true\n");
        xdg_->use();
    }
    static void TearDownTestSuite() {
        delete xdg_;
        xdg_ = nullptr;
    }
    void SetUp() override {
        // The user's data directory is the home's (TempHome); only the system one is checked.
        if (!xdg_->inUse(false))
            GTEST_SKIP() << "GLib fixed its data directories earlier in this process; run the "
                            "suite in a process of its own, as ctest does";
    }

    Json waitFor(const std::string& evt) {
        EXPECT_TRUE(
            loop->runUntil([&] { return !host->last(evt).is_null(); }, std::chrono::seconds(20)))
            << "no " << evt;
        return host->last(evt);
    }
    bool has(const std::string& evt) const {
        const auto names = host->eventNames();
        return std::find(names.begin(), names.end(), evt) != names.end();
    }

    static XdgApps* xdg_;
};

XdgApps* SplitPageTest::xdg_ = nullptr;

}  // namespace

TEST_F(SplitPageTest, SplitAnswersWithTheApplicationsListedOffTheLoopThenTheSettings) {
    auto& c = startReady();
    c.onMessage({{"cmd", "split"}});
    EXPECT_FALSE(has("apps")) << "the list is read on a worker and answered on the loop";
    EXPECT_FALSE(has("toast"));
    const Json apps = waitFor("apps")["apps"];
    const std::string png = "data:image/png;base64,";
    ASSERT_EQ(apps.size(), 2u) << apps.dump();
    EXPECT_EQ(apps[0], (Json{{"id", "alpha.desktop"}, {"name", "Альфа"}, {"icon", ""}}));
    EXPECT_EQ(apps[1]["id"], "org.example.Zeta.desktop");
    EXPECT_EQ(apps[1]["name"], "Я-браузер");
    EXPECT_TRUE(S(apps[1]["icon"]).starts_with(png)) << apps[1]["icon"];
    EXPECT_EQ(apps[1].size(), 3u) << "no argv or paths for the page";
    // "settings" and "split" follow, so that the screen has the stored choice and whether it
    // is in effect beside the list.
    const Names names = host->eventNames();
    const auto at = std::find(names.begin(), names.end(), "apps");
    ASSERT_GE(names.end() - at, 3);
    EXPECT_EQ(*(at + 1), "settings");
    EXPECT_EQ(*(at + 2), "split");
    EXPECT_EQ(host->last("split"), Json({{"evt", "split"}, {"active", false}, {"error", ""}}));

    // The screen opened again, hours later in the same controller: a fresh list.
    xdg_->entry("late.desktop", "Name=Бета\nExec=true\n");
    host->clear();
    // GIO notices the new file through a monitor of its own: ask again until it has.
    bool shown = false;
    for (int i = 0; i < 80 && !shown; ++i) {
        if (i > 0) loop->runUntil([] { return false; }, std::chrono::milliseconds(250));
        host->clear();
        c.onMessage({{"cmd", "split"}});
        const Json list = waitFor("apps")["apps"];
        shown = list.size() == 3u && list[1]["id"] == "late.desktop";
    }
    EXPECT_TRUE(shown) << "an entry installed later shows";
}

TEST_F(SplitPageTest, TheModeIsStoredOnlyWhenItIsOneOfTheThree) {
    auto& c = startReady();
    struct Case {
        Json v;
        std::string stored;  // what the file holds afterwards
        bool answered;       // a "settings" event came
    };
    const std::vector<Case> cases = {
        {"only", "only", true},
        {"bypass", "bypass", true},
        {"all", "bypass", false},
        {"ONLY", "bypass", false},
        {5, "bypass", false},
        {nullptr, "bypass", false},
        {Json::array({"off"}), "bypass", false},
        {"off", "off", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.v.dump());
        host->clear();
        c.onMessage({{"cmd", "setSplitMode"}, {"v", k.v}});
        EXPECT_EQ(Settings::load()->splitMode, k.stored);
        EXPECT_EQ(has("settings"), k.answered);
        if (k.answered) {
            EXPECT_EQ(host->last("settings")["splitMode"], k.stored);
        }
    }
    host->clear();
    c.onMessage({{"cmd", "setSplitMode"}});
    EXPECT_FALSE(has("settings"));
    EXPECT_EQ(Settings::load()->splitMode, "off");
}

TEST_F(SplitPageTest, TheChosenApplicationsAreCheckedAndStored) {
    auto& c = startReady();
    const std::string id255 = std::string(247, 'a') + ".desktop";
    std::string id256 = "b";
    id256 += id255;
    Json many = Json::array();
    for (int i = 0; i < 250; ++i) many.push_back("app" + std::to_string(i) + ".desktop");
    Names first200;
    for (int i = 0; i < 200; ++i) first200.push_back("app" + std::to_string(i) + ".desktop");

    struct Case {
        const char* what;
        Json v;
        std::optional<Names> stored;  // none: ignored, the previous choice stays
    };
    const std::vector<Case> cases = {
        {"a list", Json::array({"a.desktop", "b.desktop"}), Names{"a.desktop", "b.desktop"}},
        {"not strings, empty ones and repeats dropped",
         Json::array({"", 5, nullptr, "b.desktop", Json::object(), "b.desktop", "Телеграм.desktop",
                      Json::array({"x"}), true}),
         Names{"b.desktop", "Телеграм.desktop"}},
        {"an ID of 255 bytes is kept, one of 256 is not", Json::array({id256, id255}),
         Names{id255}},
        {"at most 200", many, first200},
        {"not an array", "a.desktop", std::nullopt},
        {"absent", nullptr, std::nullopt},
        {"an object", Json{{"a", "b"}}, std::nullopt},
        {"an empty list clears", Json::array(), Names{}},
    };
    Names before;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        host->clear();
        Json m = {{"cmd", "setSplitApps"}};
        if (!k.v.is_null()) m["v"] = k.v;
        c.onMessage(m);
        const Names expected = k.stored.value_or(before);
        EXPECT_EQ(Settings::load()->splitApps, expected);
        EXPECT_EQ(has("settings"), k.stored.has_value());
        if (k.stored) {
            EXPECT_EQ(host->last("settings")["splitApps"], Json(expected));
        }
        before = expected;
    }
}

// The stored state (servers, selection) loads off the loop; the screen's commands sent
// meanwhile wait for it and are then handled in order, and "ready" already shows the choice.
TEST_F(SplitPageTest, CommandsBeforeTheStoredStateHasLoaded) {
    {
        Settings s;
        s.splitMode = "bypass";
        s.splitApps = {"kept.desktop"};
        s.shareUser = "kvabcd";
        s.sharePass = "abcdefgh";
        std::string why;
        ASSERT_TRUE(s.save(why)) << why;
    }
    writeNodes({node("🇩🇪 Германия", "127.0.0.1")});
    controller = Controller::create(loop, opener);
    controller->ui = host;
    ASSERT_TRUE(controller->restoring);
    controller->onMessage({{"cmd", "ready"}});
    controller->onMessage({{"cmd", "split"}});
    controller->onMessage({{"cmd", "setSplitApps"}, {"v", Json::array({"a.desktop"})}});
    controller->onMessage({{"cmd", "setSplitMode"}, {"v", "only"}});
    bool loaded = false;
    controller->whenLoaded([&] { loaded = true; });
    EXPECT_TRUE(host->events().empty());

    ASSERT_TRUE(loop->runUntil([&] { return loaded; }));
    EXPECT_EQ(waitFor("apps")["apps"].size(), 2u);
    // The held commands take a turn of the loop each, so the list's answer may come between
    // them; whatever the order, "ready" shows the stored choice and the last word is the new one.
    std::vector<Json> settings;
    for (const auto& e : host->events())
        if (e["evt"] == "settings") settings.push_back(e);
    ASSERT_GE(settings.size(), 4u);
    EXPECT_EQ(settings.front()["splitMode"], "bypass") << "ready shows the stored choice";
    EXPECT_EQ(settings.front()["splitApps"], Json::array({"kept.desktop"}));
    EXPECT_EQ(settings.back()["splitMode"], "only");
    EXPECT_EQ(settings.back()["splitApps"], Json::array({"a.desktop"}));
    const auto stored = Settings::load();
    EXPECT_EQ(stored->splitMode, "only");
    EXPECT_EQ(stored->splitApps, Names{"a.desktop"});
    loop->runUntil([&] { return !controller->pingRunning && controller->updateChecks == 0; },
                   std::chrono::seconds(30));
}

// A page that opens its screen again and again gets the list, without a reading per request
// piling up behind the others.
TEST_F(SplitPageTest, RequestsDuringAReadingShareTheNextOne) {
    auto& c = startReady();
    for (int i = 0; i < 50; ++i) c.onMessage({{"cmd", "split"}});
    waitFor("apps");
    loop->runUntil([] { return false; }, std::chrono::milliseconds(500));
    const Names names = host->eventNames();
    const auto answers = std::count(names.begin(), names.end(), "apps");
    EXPECT_GE(answers, 1);
    // A reading per request would answer 50 times. How many readings the 50 requests span
    // depends on how fast the worker reads beside the loop (3 were seen under ASan); sharing
    // keeps it to a few.
    EXPECT_LE(answers, 25) << "requests that came during a reading share the next one";
    EXPECT_EQ(host->last("apps")["apps"].size(), 2u);
}

namespace {

// A desktop full of large icons: 160 entries, each icon just under the per-icon limit.
class SplitIconBudgetTest : public ControllerTest {
  protected:
    static void SetUpTestSuite() {
        xdg_ = new XdgApps;
        const std::string icon = XdgApps::png() + std::string(size_t{60} * 1024, 'x');
        for (int i = 0; i < 160; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "a%03d", i);
            xdg_->entry(std::string(id) + ".desktop",
                        std::string("Name=") + id + "\nExec=true\nIcon=" + id + "\n");
            xdg_->write(std::string("icons/hicolor/48x48/apps/") + id + ".png", icon);
        }
        xdg_->use();
    }
    static void TearDownTestSuite() {
        delete xdg_;
        xdg_ = nullptr;
    }
    void SetUp() override {
        if (!xdg_->inUse(false))
            GTEST_SKIP() << "GLib fixed its data directories earlier in this process; run the "
                            "suite in a process of its own, as ctest does";
    }
    static XdgApps* xdg_;
};

XdgApps* SplitIconBudgetTest::xdg_ = nullptr;

}  // namespace

// The list goes into the page as one script: its icons stop at a few megabytes, the entries
// all stay.
TEST_F(SplitIconBudgetTest, IconsStopAtABudgetAndEveryEntryStays) {
    auto& c = startReady();
    c.onMessage({{"cmd", "split"}});
    ASSERT_TRUE(
        loop->runUntil([&] { return !host->last("apps").is_null(); }, std::chrono::seconds(30)));
    const Json apps = host->last("apps")["apps"];
    ASSERT_EQ(apps.size(), 160u);
    size_t bytes = 0, with = 0;
    bool gap = false;
    for (const auto& a : apps) {
        const std::string icon = S(a["icon"]);
        if (icon.empty()) {
            gap = true;
            continue;
        }
        EXPECT_FALSE(gap) << "icons up to the budget, then none: " << S(a["id"]);
        bytes += icon.size();
        ++with;
    }
    EXPECT_GT(with, 80u);
    EXPECT_LT(with, 160u);
    EXPECT_LE(bytes, size_t{8} << 20);
}
