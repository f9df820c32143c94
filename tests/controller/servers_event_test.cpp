/*
 * Checks what the controller tells the page about the server list: the fields of each entry, the
 * best server overall and per kind, the active one, and the name and flag shown as current. A test
 * writes the nodes, starts the controller, sets latency figures by hand and then pushes an event
 * or asks for the name directly. No real measurement is needed, so the choice depends on the
 * figures given. Connection state is also set by hand, through the selection, the connected flag
 * and the active profile.
 */
#include <gtest/gtest.h>

#include "subscription/geo.h"
#include "support/controller_fixture.h"

namespace {
// p0, p1: direct; p2: a bypass server; p3: a Russian server (never automatic); p4: a notice.
const std::vector<Json> kNodes = {
    ControllerTest::node("🇩🇪 Германия", "127.0.0.1"),
    ControllerTest::node("🇳🇱 Нидерланды ⚡", "127.0.0.2"),
    ControllerTest::node("Обход блокировок Beeline", "127.0.0.3"),
    ControllerTest::node("🇷🇺 Россия", "127.0.0.4"),
    ControllerTest::node("Осталось 5 дней", "127.0.0.5"),
};
}  // namespace

class ServersEventTest : public ControllerTest {
  protected:
    // Takes a function rather than a finished map because figures are stored under keys computed
    // from the nodes. They are set after startReady(), so they replace whatever the start left.
    Controller& withFigures(Controller::Pings (*figures)(const std::vector<Json>&)) {
        writeNodes(kNodes);
        auto& c = startReady();
        setPings(c, figures(kNodes));
        return c;
    }
    static Controller::Pings mixed(const std::vector<Json>& n) {
        // The bypass server is fastest, the Russian one faster still; a direct one wins anyway.
        return {{keyOf(n, 0), 300}, {keyOf(n, 1), 120}, {keyOf(n, 2), 20}, {keyOf(n, 3), 5}};
    }
    static Controller::Pings bypassOnly(const std::vector<Json>& n) {
        // The 1000 of the first node is not good enough to be chosen and -1 is no figure at all,
        // so no direct server is usable here and the bypass one wins.
        return {{keyOf(n, 0), 1000}, {keyOf(n, 1), -1}, {keyOf(n, 2), 40}};
    }
    static Controller::Pings none(const std::vector<Json>&) { return {}; }
};

TEST_F(ServersEventTest, ListAndBestFields) {
    auto& c = withFigures(mixed);
    c.pushServers();
    Json e = host->last("servers");
    ASSERT_EQ(e["list"].size(), 5u);
    // Names are expected without the leading flag and the trailing sign, while "raw" keeps the
    // full remark. Where a name has no flag, the expected code comes from Geo itself, so those
    // rows follow its rules.
    struct Row {
        const char* tag;
        std::string name;
        std::string flag;
        int tier;
    } rows[] = {{"p0", "Германия", "de", 0},
                {"p1", "Нидерланды", "nl", 0},
                {"p2", "Обход блокировок Beeline", Geo::code("Обход блокировок Beeline"), 1},
                {"p3", "Россия", "ru", 1},
                {"p4", "Осталось 5 дней", Geo::code("Осталось 5 дней"), 1}};
    for (size_t i = 0; i < 5; ++i) {
        const Json& item = e["list"][i];
        EXPECT_EQ(item["tag"], rows[i].tag);
        EXPECT_EQ(item["name"], rows[i].name) << i;
        EXPECT_EQ(item["raw"], S(kNodes[i]["remarks"]));
        EXPECT_EQ(item["kind"], "tcp/tls");
        EXPECT_EQ(item["key"], keyOf(kNodes, i));
        EXPECT_EQ(item["flag"], rows[i].flag) << i;
        EXPECT_EQ(item["tier"], rows[i].tier) << i;
    }
    EXPECT_EQ(e["selected"], "auto");
    EXPECT_EQ(e["has"], true);
    // Tier goes before speed: p1 with 120 beats p2 with 20, because direct servers have tier 0.
    EXPECT_EQ(e["best"], "p1");
    EXPECT_EQ(e["bestTier"], 0);
    EXPECT_EQ(e["bestDirect"], "p1");
    // p3 has the lowest figure, 5, and the same tier as p2, but it is never picked automatically.
    EXPECT_EQ(e["bestBypass"], "p2");
    EXPECT_EQ(e["active"], "");

    c.connected = true;
    // Both the flag and the profile are needed for an active tag; the profile stays set below
    // while the flag is taken away.
    c.activeProfile = c.byTag("p0");
    c.pushServers();
    EXPECT_EQ(host->last("servers")["active"], "p0");
    c.connected = false;
    c.pushServers();
    EXPECT_EQ(host->last("servers")["active"], "")
        << "a profile without a connection is not active";
}

TEST_F(ServersEventTest, BestFieldsWithoutUsableFigures) {
    auto& c = withFigures(bypassOnly);
    c.pushServers();
    Json e = host->last("servers");
    EXPECT_EQ(e["best"], "p2");
    EXPECT_EQ(e["bestTier"], 1);
    EXPECT_EQ(e["bestDirect"], "");
    EXPECT_EQ(e["bestBypass"], "p2");

    // With no figures at all nothing is guessed: the tags are empty and the tier is -1, which no
    // listed server has.
    setPings(c, {});
    c.pushServers();
    e = host->last("servers");
    EXPECT_EQ(e["best"], "");
    EXPECT_EQ(e["bestTier"], -1);
    EXPECT_EQ(e["bestDirect"], "");
    EXPECT_EQ(e["bestBypass"], "");
}

TEST_F(ServersEventTest, EmptyList) {
    auto& c = startReady();
    c.pushServers();
    Json e = host->last("servers");
    EXPECT_EQ(e["list"], Json::array());
    EXPECT_EQ(e["has"], false);
    EXPECT_EQ(e["best"], "");
    EXPECT_EQ(e["bestTier"], -1);
    EXPECT_EQ(c.curName(), "Авто");
    // "fm" is the flag used when there is no server to take one from.
    EXPECT_EQ(c.curFlag(), "fm");
}

TEST_F(ServersEventTest, CurrentNameAndFlag) {
    struct Case {
        const char* what;
        Controller::Pings (*figures)(const std::vector<Json>&);
        std::string selected;
        bool connected;
        const char* active;  // tag or nullptr
        // With a manual choice the name follows the selection, but once connected the flag follows
        // the active profile: p0 selected with p1 active gives "Германия" with "nl". With an
        // automatic choice both follow the active profile when connected, and the best server of
        // the chosen kind otherwise. A selected tag that is gone shows a dash.
        std::string name, flag;
    } cases[] = {
        {"manual", mixed, "p0", false, nullptr, "Германия", "de"},
        {"manual, no figures", none, "p3", false, nullptr, "Россия", "ru"},
        {"manual, tag gone", none, "p9", false, nullptr, "—", "fm"},
        {"manual, connected elsewhere", mixed, "p0", true, "p1", "Германия", "nl"},
        {"manual, connected without a profile", mixed, "p0", true, nullptr, "Германия", "fm"},
        {"auto with figures", mixed, "auto", false, nullptr, "Авто · Нидерланды", "nl"},
        {"auto without figures", none, "auto", false, nullptr, "Авто", "fm"},
        {"auto, only a bypass answers", bypassOnly, "auto", false, nullptr,
         "Авто · Обход блокировок Beeline", Geo::code("Обход блокировок Beeline")},
        {"auto-direct with figures", mixed, "auto-direct", false, nullptr,
         "Авто · прямые · Нидерланды", "nl"},
        {"auto-direct, only a bypass answers", bypassOnly, "auto-direct", false, nullptr,
         "Авто · прямые", "fm"},
        {"auto-bypass", mixed, "auto-bypass", false, nullptr,
         "Авто · обход · Обход блокировок Beeline", Geo::code("Обход блокировок Beeline")},
        {"auto, connected", mixed, "auto", true, "p0", "Авто · Германия", "de"},
        {"auto, connected without figures", none, "auto-bypass", true, "p3",
         "Авто · обход · Россия", "ru"},
    };
    for (const auto& tc : cases) {
        // A new home and controller for each case, so no selection or figure carries over.
        TempHome home;
        auto& c = withFigures(tc.figures);
        c.selected = tc.selected;
        c.connected = tc.connected;
        // The lookup has to come after withFigures(), because the tag is resolved in this
        // controller's own list.
        c.activeProfile = tc.active ? c.byTag(tc.active) : nullptr;
        EXPECT_EQ(c.curName(), tc.name) << tc.what;
        EXPECT_EQ(c.curFlag(), tc.flag) << tc.what;
        c.pushState();
        // The state event must carry the same name and flag as the direct calls above.
        EXPECT_EQ(host->last("state")["server"], tc.name) << tc.what;
        EXPECT_EQ(host->last("state")["flag"], tc.flag) << tc.what;
        EXPECT_EQ(host->last("state")["connected"], tc.connected) << tc.what;
    }
}
