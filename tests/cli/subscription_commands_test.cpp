// kavelo-cli as a user runs it: the built executable, real files, real exit statuses.
#include <gtest/gtest.h>

#include "storage/json.h"
#include "subscription/parse.h"
#include "support/kavelo_cli.h"
#include "text/base64.h"

namespace {

using TestSupport::CliSandbox;

const char* kLinks =
    "vless://id@de.example:443?type=ws&security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Германия\r\n"
    "vmess://ignored\r\n"
    "vless://id@op.example:8443?type=grpc&security=reality#Обход МТС\r\n"
    "vless://id@ru.example#Москва\r\n";

Json parseOut(const TestSupport::CliResult& r) {
    auto v = J::parse(r.out);
    EXPECT_TRUE(v) << "stdout is not JSON: " << r.out << "\nstderr: " << r.err;
    return v ? *v : Json();
}

TEST(CliParse, ListsServersFromFileAndStandardInput) {
    CliSandbox box;
    std::string path = box.file("sub.txt", Text::base64Encode(kLinks));
    for (const auto& r : {box.run({"parse", path}), box.run({"parse"}, kLinks),
                          box.run({"parse", "-"}, Text::base64Encode(kLinks))}) {
        ASSERT_EQ(r.status, 0) << r.err;
        Json list = parseOut(r);
        ASSERT_TRUE(list.is_array());
        ASSERT_EQ(list.size(), 3u);
        const Json& de = list[0];
        EXPECT_EQ(de.size(), 11u) << de.dump();  // exactly the documented members
        EXPECT_EQ(de["tag"], "p0");
        EXPECT_EQ(de["name"], "🇩🇪 Германия");
        EXPECT_EQ(de["clean"], "Германия");
        EXPECT_EQ(de["kind"], "ws/tls");
        EXPECT_EQ(de["flag"], "de");
        EXPECT_EQ(de["tier"], 0);
        EXPECT_EQ(de["hidden"], false);
        EXPECT_EQ(de["bypass"], false);
        EXPECT_EQ(de["pingHost"], "de.example");
        EXPECT_EQ(de["pingPort"], 443);
        EXPECT_EQ(de["key"].get<std::string>().rfind("de.example:443#", 0), 0u);
        EXPECT_EQ(list[1]["tag"], "p1");
        EXPECT_EQ(list[1]["tier"], 1);
        EXPECT_EQ(list[1]["bypass"], true);
        EXPECT_EQ(list[1]["flag"], "eu");
        EXPECT_EQ(list[1]["pingPort"], 8443);
        EXPECT_EQ(list[2]["tier"], -1);
        EXPECT_EQ(list[2]["flag"], "ru");
    }
}

TEST(CliParse, JsonSubscriptionAndEmptyBody) {
    CliSandbox box;
    Json body = Json::array(
        {{{"remarks", "Осталось 5 дней"}, {"outbounds", Json::array()}},
         {{"outbounds",
           {{{"protocol", "vless"},
             {"settings", {{"vnext", {{{"address", "nl.example"}, {"port", 2053}}}}}}}}}}});
    auto r = box.run({"parse", box.file("sub.json", body.dump())});
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = parseOut(r);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["hidden"], true);
    EXPECT_EQ(list[0]["pingHost"], "");
    EXPECT_EQ(list[1]["name"], "Сервер 2");
    EXPECT_EQ(list[1]["pingPort"], 2053);

    r = box.run({"parse", box.file("empty.txt", "")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parseOut(r), Json::array());
}

TEST(CliParse, KeepsTheFirstServersOfAnOversizedList) {
    CliSandbox box;
    std::string links;
    for (size_t i = 0; i < Sub::maxServers + 500; ++i)
        links += "vless://u@h" + std::to_string(i) + "\n";
    auto r = box.run({"parse", box.file("big.txt", links)});
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = parseOut(r);
    ASSERT_EQ(list.size(), Sub::maxServers);
    EXPECT_EQ(list.back()["pingHost"], "h" + std::to_string(Sub::maxServers - 1));
}

TEST(CliUserinfo, HeaderValues) {
    CliSandbox box;
    auto r = box.run({"userinfo", "upload=10; download=20; total=100; expire=86400"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseOut(r),
              Json({{"up", 10}, {"down", 20}, {"total", 100}, {"expire", 86400}, {"used", 30}}));
    r = box.run({"userinfo", ""});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(parseOut(r).is_null());
    r = box.run({"userinfo", ";;"});
    EXPECT_EQ(parseOut(r)["used"], 0);
}

struct PickFixture {
    CliSandbox box;
    std::string sub, pings;
    std::string de, op;  // keys
    PickFixture() {
        sub = box.file("sub.txt", kLinks);
        auto r = box.run({"parse", sub});
        Json list = J::parse(r.out).value_or(Json::array());
        de = S(J::get(list[0], "key"));
        op = S(J::get(list[1], "key"));
    }
    std::string pingsFile(const Json& p) { return box.file("pings.json", p.dump()); }
};

TEST(CliPick, BestAndSwitchReason) {
    PickFixture f;
    ASSERT_FALSE(f.de.empty());
    const struct {
        const char* what;
        Json pings;
        std::vector<std::string> extra;
        Json expected;
    } cases[] = {
        {"direct first",
         {{f.de, 300}, {f.op, 20}},
         {},
         {{"best", "p0"}, {"bestTier", 0}, {"reason", nullptr}, {"target", nullptr}}},
        {"only bypass",
         {{f.de, 300}, {f.op, 20}},
         {"--only", "1"},
         {{"best", "p1"}, {"bestTier", 1}, {"reason", nullptr}, {"target", nullptr}}},
        {"nothing measured",
         Json::object(),
         {},
         {{"best", ""}, {"bestTier", -1}, {"reason", nullptr}, {"target", nullptr}}},
        {"current left the list",
         {{f.de, 300}},
         {"--current", "none"},
         {{"best", "p0"},
          {"bestTier", 0},
          {"reason", "сервер пропал из подписки"},
          {"target", "p0"}}},
        {"dead current",
         {{f.de, 300}, {f.op, 20}},
         {"--current", "p0", "--fails", "2"},
         {{"best", "p0"},
          {"bestTier", 0},
          {"reason", "нет связи через текущий сервер"},
          {"target", "p1"}}},
        {"current stays",
         {{f.de, 300}, {f.op, 20}},
         {"--current", "p0", "--fails", "0"},
         {{"best", "p0"}, {"bestTier", 0}, {"reason", nullptr}, {"target", nullptr}}},
        {"direct back",
         {{f.de, 300}, {f.op, 20}},
         {"--current", "p1", "--fails", "0"},
         {{"best", "p0"},
          {"bestTier", 0},
          {"reason", "прямые серверы снова доступны"},
          {"target", "p0"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"pick", "--pings", f.pingsFile(c.pings)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(f.sub);
        auto r = f.box.run(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(parseOut(r), c.expected) << c.what;
    }
    // The subscription may come on standard input.
    auto r = f.box.run({"pick", "--pings", f.pingsFile({{f.op, 5}})}, kLinks);
    EXPECT_EQ(parseOut(r)["best"], "p1");
}

TEST(CliReselect, CarriesTheSelection) {
    CliSandbox box;
    std::string old = box.file("old.txt", kLinks);
    // Refreshed: the first server moved down and was renamed, the others are gone.
    std::string fresh = box.file("new.txt",
                                 "vless://id@nl.example#Нидерланды\n"
                                 "vless://id@de.example:443?type=ws&security=tls#Германия 2\n");
    const struct {
        const char* selected;
        const char* expected;
    } cases[] = {{"p0", "p1"}, {"p2", "auto"}, {"auto-direct", "auto-direct"}, {"p9", "auto"}};
    for (const auto& c : cases) {
        auto r = box.run({"reselect", "--selected", c.selected, old, fresh});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parseOut(r), c.expected) << c.selected;
    }
    auto r = box.run({"reselect", "--selected", "p0", "-", fresh}, kLinks);
    EXPECT_EQ(parseOut(r), "p1");
}

TEST(CliErrors, BadArgumentsAndUnreadableFiles) {
    PickFixture f;
    std::string pings = f.pingsFile({{f.de, 1}});
    std::string missing = (f.box.dir() / "missing.txt").string();
    std::string notObject = f.box.file("list.json", "[1,2]");
    std::string badFigure = f.box.file("bad.json", "{\"k\": \"fast\"}");
    std::string hugeFigure = f.box.file("huge.json", "{\"k\": 18446744073709551615}");
    std::string directory = f.box.dir().string();
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;  // part of standard error
    } cases[] = {
        {"unknown command", {"frobnicate"}, "unknown command"},
        {"no command", {}, "Usage"},
        {"parse: missing file", {"parse", missing}, "cannot read"},
        {"parse: a directory", {"parse", directory}, "cannot read"},
        {"parse: two files", {"parse", f.sub, f.sub}, "at most one"},
        {"parse: unknown option", {"parse", "--fast", f.sub}, "unknown option --fast"},
        {"userinfo: no header", {"userinfo"}, "HEADER"},
        {"pick: no pings", {"pick", f.sub}, "--pings"},
        {"pick: pings unreadable", {"pick", "--pings", missing, f.sub}, "cannot read"},
        {"pick: pings not an object", {"pick", "--pings", notObject, f.sub}, "not a JSON object"},
        {"pick: figure not an integer", {"pick", "--pings", badFigure, f.sub}, "not an integer"},
        {"pick: figure beyond 64 bits", {"pick", "--pings", hugeFigure, f.sub}, "out of range"},
        {"pick: --only not a number", {"pick", "--pings", pings, "--only", "x", f.sub}, "--only"},
        {"pick: --only out of range", {"pick", "--pings", pings, "--only", "2", f.sub}, "--only"},
        {"pick: --fails alone", {"pick", "--pings", pings, "--fails", "1", f.sub}, "--current"},
        {"pick: --fails without value",
         {"pick", "--pings", pings, "--current", "p0", "--fails"},
         "needs a value"},
        {"pick: unknown tag",
         {"pick", "--pings", pings, "--current", "p7", f.sub},
         "no server with tag p7"},
        {"reselect: one file", {"reselect", "--selected", "p0", f.sub}, "OLD and NEW"},
        {"reselect: no selection", {"reselect", f.sub, f.sub}, "--selected"},
        {"reselect: missing file", {"reselect", "--selected", "p0", f.sub, missing}, "cannot read"},
        {"reselect: a directory",
         {"reselect", "--selected", "p0", directory, f.sub},
         "cannot read"},
    };
    for (const auto& c : cases) {
        auto r = f.box.run(c.args);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

TEST(CliHelp, ListsTheSubcommands) {
    CliSandbox box;
    auto r = box.run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* usage : {"parse [FILE]", "userinfo HEADER",
                              "pick --pings PINGS.json [--only N] [--current TAG --fails N] [FILE]",
                              "reselect --selected VALUE OLD NEW", "--help"})
        EXPECT_NE(r.out.find(std::string("kavelo-cli ") + usage), std::string::npos) << usage;
}

}  // namespace
