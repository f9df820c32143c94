#include "selection/autopick.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

ProfilePtr server(const std::string& tag, const std::string& name, const std::string& host = "") {
    auto p = std::make_shared<Profile>();
    p->tag = tag;
    p->name = name;
    p->pingHost = host.empty() ? tag + ".example" : host;
    p->setConfig({{"outbounds", {{{"protocol", "vless"}, {"tag", tag}}}}});
    return p;
}

std::string tagOf(const ProfilePtr& p) {
    return p ? p->tag : "-";
}

TEST(AutoPickSelection, Values) {
    const struct {
        const char* selected;
        bool isAuto;
        int only;
        const char* title;
    } cases[] = {
        {"auto", true, -1, "Авто"},
        {"auto-direct", true, 0, "Авто · прямые"},
        {"auto-bypass", true, 1, "Авто · обход"},
        {"p3", false, -1, "Авто"},
        {"AUTO", false, -1, "Авто"},
        {"", false, -1, "Авто"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutoPick::isAuto(c.selected), c.isAuto) << c.selected;
        EXPECT_EQ(AutoPick::only(c.selected), c.only) << c.selected;
        EXPECT_EQ(AutoPick::title(c.selected), c.title) << c.selected;
    }
}

TEST(AutoPickTier, Names) {
    // The last rows hold the rule order: Moscow before bypass, notice before both.
    const struct {
        const char* name;
        int tier;
    } cases[] = {
        {"🇩🇪 Германия", 0},
        {"🇷🇺 Россия", -1},
        {"🇩🇪 Москва транзит", -1},
        {"🇫🇮 MOSCOW relay", -1},
        {"Moskva 2", -1},
        {"Обход Германия", 1},
        {"Beeline 🇷🇺", 1},
        {"Авто", -1},
        {"Осталось 5 дней 🇩🇪", -1},
        {"Tokyo", -1},
        {"Frankfurt", 0},
        {"T2 Москва", -1},
        {"Обход: истекает завтра", -1},
    };
    for (const auto& c : cases) {
        Profile p;
        p.name = c.name;
        EXPECT_EQ(AutoPick::tier(p), c.tier) << c.name;
    }
}

TEST(AutoPickPing, MeasuredOrMinusTwo) {
    auto a = server("a", "A");
    EXPECT_EQ(AutoPick::ping({}, *a), -2);
    EXPECT_EQ(AutoPick::ping({{a->key(), -1}}, *a), -1);
    EXPECT_EQ(AutoPick::ping({{a->key(), 42}}, *a), 42);
}

TEST(AutoPickBest, Examples) {
    auto a = server("A", "Германия 1");
    auto b = server("B", "Финляндия");
    auto c = server("C", "Обход МТС");
    auto d = server("D", "Германия 2");
    auto ru = server("R", "Россия");
    const std::vector<ProfilePtr> list = {a, b, c, d, ru};
    const struct {
        const char* what;
        Pings pings;
        int only;
        const char* tag;
        int tier;
    } cases[] = {
        {"direct beats a faster bypass",
         {{a->key(), 300}, {b->key(), 120}, {c->key(), 20}},
         -1,
         "B",
         0},
        {"only bypass", {{a->key(), 300}, {b->key(), 120}, {c->key(), 20}}, 1, "C", 1},
        {"only direct", {{a->key(), 300}, {c->key(), 20}}, 0, "A", 0},
        {"slow and silent direct servers lose",
         {{a->key(), 1000}, {b->key(), -1}, {c->key(), 20}},
         -1,
         "C",
         1},
        {"999 still counts", {{a->key(), 999}, {c->key(), 20}}, -1, "A", 0},
        {"equal figures: earlier wins", {{b->key(), 80}, {d->key(), 80}}, -1, "B", 0},
        {"zero is a figure", {{d->key(), 0}, {b->key(), 5}}, -1, "D", 0},
        {"never a Russian server", {{ru->key(), 1}}, -1, "-", -1},
        {"nothing measured", {}, -1, "-", -1},
        {"only direct, none answers", {{a->key(), -1}, {c->key(), 20}}, 0, "-", -1},
    };
    for (const auto& cs : cases) {
        auto r = AutoPick::best(list, cs.pings, cs.only);
        EXPECT_EQ(tagOf(r.profile), cs.tag) << cs.what;
        EXPECT_EQ(r.tier, cs.tier) << cs.what;
    }
}

TEST(AutoPickSwitch, Reasons) {
    auto de = server("de", "Германия");
    auto fi = server("fi", "Финляндия");
    auto op = server("op", "Обход");
    auto deTwin = server("de2", "Германия", "twin.example");  // same name, another server
    const std::vector<ProfilePtr> list = {de, fi, op};
    const struct {
        const char* what;
        std::vector<ProfilePtr> profiles;
        Pings pings;
        ProfilePtr current;
        int fails;
        int only;
        const char* reason;  // nullptr: stays
        const char* target;
    } cases[] = {
        {"current left the list",
         list,
         {{fi->key(), 50}},
         nullptr,
         0,
         -1,
         "сервер пропал из подписки",
         "fi"},
        {"current left, nothing to go to", list, {}, nullptr, 0, -1, nullptr, "-"},
        {"a current that left the list is not a dead one",
         list,
         {{fi->key(), 50}},
         nullptr,
         2,
         -1,
         "сервер пропал из подписки",
         "fi"},
        {"dead current is never the target",
         list,
         {{de->key(), 10}, {fi->key(), 90}},
         de,
         2,
         -1,
         "нет связи через текущий сервер",
         "fi"},
        {"dead current may move to a namesake",
         {de, deTwin},
         {{de->key(), 10}, {deTwin->key(), 90}},
         de,
         3,
         -1,
         "нет связи через текущий сервер",
         "de2"},
        {"dead current, nowhere to go", list, {{de->key(), 10}}, de, 2, -1, nullptr, "-"},
        {"1000 ms moves",
         list,
         {{de->key(), 1000}, {fi->key(), 900}},
         de,
         0,
         -1,
         "слишком высокая задержка",
         "fi"},
        {"999 ms stays", list, {{de->key(), 999}, {fi->key(), 5}}, de, 0, -1, nullptr, "-"},
        {"best has the current name",
         {de, deTwin},
         {{de->key(), 5000}, {deTwin->key(), 5}},
         de,
         0,
         -1,
         nullptr,
         "-"},
        {"silent once, better direct: waits",
         list,
         {{de->key(), -1}, {fi->key(), 50}},
         de,
         0,
         -1,
         nullptr,
         "-"},
        {"silent and failed once",
         list,
         {{de->key(), -1}, {fi->key(), 50}},
         de,
         1,
         -1,
         "текущий сервер не отвечает",
         "fi"},
        {"not measured and failed once stays", list, {{fi->key(), 50}}, de, 1, -1, nullptr, "-"},
        {"direct servers are back",
         list,
         {{op->key(), 10}, {fi->key(), 300}},
         op,
         0,
         -1,
         "прямые серверы снова доступны",
         "fi"},
        {"too slow comes before direct servers being back",
         list,
         {{op->key(), 1000}, {fi->key(), 300}},
         op,
         0,
         -1,
         "слишком высокая задержка",
         "fi"},
        {"no answer comes before direct servers being back",
         list,
         {{op->key(), -1}, {fi->key(), 300}},
         op,
         1,
         -1,
         "текущий сервер не отвечает",
         "fi"},
        {"no answer comes before direct servers being gone",
         list,
         {{de->key(), -1}, {op->key(), 30}},
         de,
         1,
         -1,
         "текущий сервер не отвечает",
         "op"},
        {"direct servers gone",
         list,
         {{de->key(), -1}, {op->key(), 30}},
         de,
         0,
         -1,
         "прямые серверы недоступны",
         "op"},
        {"bypass best but current still answers",
         list,
         {{de->key(), 400}, {op->key(), 30}},
         de,
         0,
         1,
         nullptr,
         "-"},
        {"slower but working stays",
         list,
         {{de->key(), 700}, {fi->key(), 20}},
         de,
         0,
         -1,
         nullptr,
         "-"},
    };
    for (const auto& c : cases) {
        auto r = AutoPick::switchReason(c.profiles, c.pings, c.current, c.fails, c.only);
        if (c.reason) {
            EXPECT_EQ(r.reason.value_or("<none>"), c.reason) << c.what;
        } else {
            EXPECT_FALSE(r.reason) << c.what << ": " << *r.reason;
        }
        EXPECT_EQ(tagOf(r.target), c.target) << c.what;
    }
}

// A virtual clock: sleeping moves time on, and the figures change at given moments.
struct VirtualTime {
    std::chrono::steady_clock::time_point t0{}, now{};
    std::vector<std::pair<std::chrono::milliseconds, Pings>> script;  // from that time on
    int snapshots = 0;

    AutoPick::Clock clock() {
        return {[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }};
    }
    std::function<Pings()> snapshot() {
        return [this] {
            ++snapshots;
            Pings current;
            for (const auto& [at, pings] : script)
                if (now - t0 >= at) current = pings;
            return current;
        };
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0);
    }
};

TEST(AutoPickAwait, Waits) {
    auto de = server("de", "Германия");
    auto fi = server("fi", "Финляндия");
    auto op = server("op", "Обход");
    auto op2 = server("op2", "Обход 2");
    auto unprobed = server("x", "Нидерланды");
    unprobed->pingHost = "";
    auto ru = server("ru", "Россия");
    const struct {
        const char* what;
        std::vector<ProfilePtr> profiles;
        const char* selection;
        std::vector<std::pair<std::chrono::milliseconds, Pings>> script;
        const char* result;
        std::chrono::milliseconds minWait, maxWait;
    } cases[] = {
        {"measured direct at once",
         {de, fi, op},
         "auto",
         {{0ms, {{fi->key(), 80}}}},
         "fi",
         0ms,
         0ms},
        {"no candidates at once", {unprobed, ru}, "auto", {}, "-", 0ms, 0ms},
        {"nothing to wait for",
         {de, op},
         "auto",
         {{0ms, {{de->key(), -1}, {op->key(), 40}}}},
         "op",
         0ms,
         0ms},
        {"a bypass server without figure is no reason to wait",
         {de, op, op2},
         "auto",
         {{0ms, {{de->key(), -1}, {op->key(), 40}}}},
         "op",
         0ms,
         0ms},
        {"bypass measured, direct pending: waits for it",
         {de, op},
         "auto",
         {{0ms, {{op->key(), 40}}}, {1000ms, {{op->key(), 40}, {de->key(), 300}}}},
         "de",
         1000ms,
         1150ms},
        {"direct never answers: gives up after 10 s with the bypass server",
         {de, op},
         "auto",
         {{0ms, {{op->key(), 40}}}},
         "op",
         10000ms,
         10150ms},
        {"nothing measured ever", {de, fi}, "auto", {}, "-", 10000ms, 10150ms},
        {"only bypass: a direct server is no reason to wait",
         {de, op},
         "auto-bypass",
         {{0ms, {{op->key(), 40}}}},
         "op",
         0ms,
         0ms},
        {"only direct",
         {de, op},
         "auto-direct",
         {{0ms, {{op->key(), 40}}}, {450ms, {{de->key(), 20}}}},
         "de",
         450ms,
         450ms},
        {"a server without address is not waited for",
         {unprobed, op},
         "auto",
         {{0ms, {{op->key(), 40}}}},
         "op",
         0ms,
         0ms},
    };
    for (const auto& c : cases) {
        VirtualTime vt;
        vt.script = c.script;
        auto r = AutoPick::awaitResult(c.profiles, c.selection, vt.snapshot(), vt.clock());
        EXPECT_EQ(tagOf(r), c.result) << c.what;
        EXPECT_GE(vt.elapsed(), c.minWait) << c.what;
        EXPECT_LE(vt.elapsed(), c.maxWait) << c.what;
        EXPECT_GE(vt.snapshots, 1) << c.what;
    }
}

}  // namespace
