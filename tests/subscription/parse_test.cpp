#include "subscription/parse.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "storage/sealed.h"

namespace {

std::string urlSafe(std::string s) {
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

std::string wrapped(const std::string& s, size_t width, const char* eol) {
    std::string out;
    for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
    return out;
}

std::vector<std::string> names(const std::vector<ProfilePtr>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p->name);
    return out;
}

std::vector<std::string> tags(const std::vector<ProfilePtr>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p->tag);
    return out;
}

// Bytes chosen so that the encoding holds "+" and "/" (and so differs between the alphabets)
// and needs padding.
const std::string kLinks =
    "vless://id@a.example:443?type=tcp&security=none#Alpha >>>\n"
    "vless://id@b.example:8443?type=ws&security=tls#Beta ???.\n";

TEST(SubMaybeBase64, DecodesEveryForm) {
    const std::string std64 = Sealed::base64Encode(kLinks);
    ASSERT_NE(std64.find_first_of("+/"), std::string::npos);
    ASSERT_EQ(std64.back(), '=');
    struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"standard", std64},
        {"url-safe", urlSafe(std64)},
        {"unpadded", unpadded(std64)},
        {"url-safe unpadded", unpadded(urlSafe(std64))},
        {"wrapped LF", wrapped(std64, 76, "\n")},
        {"wrapped CRLF", wrapped(std64, 60, "\r\n")},
        {"surrounded by blanks", "\n  " + std64 + " \r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sub::maybeBase64(c.body), kLinks) << c.what;
}

TEST(SubMaybeBase64, LeavesOtherTextTrimmed) {
    const struct {
        const char* what;
        std::string body;
        std::string expected;
    } cases[] = {
        {"plain list", "  vless://x@h#n\n", "vless://x@h#n"},
        {"JSON array", "\n[{\"a\":1}]\n", "[{\"a\":1}]"},
        {"decodes to text without a link", Sealed::base64Encode("hello world"),
         Sealed::base64Encode("hello world")},
        {"decodes to bytes that are not UTF-8", Sealed::base64Encode("\xff\xfe://"),
         Sealed::base64Encode("\xff\xfe://")},
        {"not Base64", "@@@@", "@@@@"},
        {"padding in the middle", "dm=sZXNzOi8vYUBi", "dm=sZXNzOi8vYUBi"},
        {"too much padding", "d", "d"},  // "d===" cannot be Base64
        {"blank inside", "dmxl c3M6Ly9hQGI=", "dmxl c3M6Ly9hQGI="},
        {"empty", " \r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Sub::maybeBase64(c.body), c.expected) << c.what;
}

TEST(SubMaybeBase64, DecodedJsonArrayIsKept) {
    const std::string json = "  [{\"remarks\":\"x\"}]";
    EXPECT_EQ(Sub::maybeBase64(Sealed::base64Encode(json)), json);
}

Json vlessEntry(const std::string& address, int port, const Json& remarks = nullptr) {
    Json e = {{"outbounds",
               {{{"tag", "proxy"},
                 {"protocol", "vless"},
                 {"settings", {{"vnext", {{{"address", address}, {"port", port}}}}}},
                 {"streamSettings", {{"network", "tcp"}, {"security", "reality"}}}}}}};
    if (!remarks.is_null()) e["remarks"] = remarks;
    return e;
}

TEST(SubParseJson, NamesTagsAndSkips) {
    Json body = Json::array({
        vlessEntry("1.1.1.1", 443),  // Сервер 1
        vlessEntry("2.2.2.2", 443,
                   "⚠️ Трафик израсходовано"),  // notice: no number, no tag
        42,                                                            // not an object
        vlessEntry("3.3.3.3", 443, "Серверы НИЖЕ"),                    // notice, upper case
        vlessEntry("4.4.4.4", 443),                                    // Сервер 2
        vlessEntry("5.5.5.5", 443, "  \n "),                           // blank after trimming
        vlessEntry("6.6.6.6", 443, " 🇩🇪 Германия \n"),
        vlessEntry("7.7.7.7", 443, 12),  // a number is its decimal text
        vlessEntry("8.8.8.8", 443, nullptr),
    });
    body.back()["remarks"] = nullptr;  // present but null: empty name, skipped
    auto list = Sub::parse(body.dump());
    EXPECT_EQ(names(list), (std::vector<std::string>{"Сервер 1", "Сервер 2", "🇩🇪 Германия", "12"}));
    EXPECT_EQ(tags(list), (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1]->pingHost, "4.4.4.4");
    // The whole element is the configuration, remarks included; the fingerprint follows it.
    EXPECT_EQ(S(list[2]->config()["remarks"]), " 🇩🇪 Германия \n");
    EXPECT_EQ(list[2]->route(), Profile::routeHash(list[2]->config()));
    EXPECT_FALSE(list[2]->route().empty());
}

TEST(SubParseJson, Base64BodyHoldingJson) {
    std::string body = Sealed::base64Encode(Json::array({vlessEntry("1.1.1.1", 8443, "A")}).dump());
    auto list = Sub::parse(Sub::maybeBase64(body));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name, "A");
    EXPECT_EQ(list[0]->pingPort, 8443);
}

TEST(SubParseJson, FallsBackToLinkForm) {
    // Only notices: the JSON form yields nothing, and the link form finds no vless:// line.
    Json notices = Json::array({vlessEntry("1.1.1.1", 443, "Осталось: ниже"),
                                vlessEntry("2.2.2.2", 443, "израсходовано 1 GB")});
    EXPECT_TRUE(Sub::parse(notices.dump()).empty());
    // A body that begins like an array but is a link list after all.
    auto list = Sub::parse("[servers]\nvless://id@h.example:443#Link");
    EXPECT_EQ(names(list), (std::vector<std::string>{"Link"}));
    EXPECT_TRUE(Sub::parse("[1, 2, 3]").empty());
    EXPECT_TRUE(Sub::parse("{\"remarks\": \"x\"}").empty());
    EXPECT_TRUE(Sub::parse("[{\"remarks\": \"x\"").empty());
}

TEST(SubParseLinks, LinesAndSchemes) {
    const std::string lf =
        "vless://id@a.example:443#A\n"
        "vmess://eyJ2IjoyfQ==\n"
        "trojan://pw@t.example:443#T\n"
        "VLESS://id@c.example:443#Caps\n"
        "# comment\n"
        "\n"
        " \t vless://id@b.example:443#B\n"
        "\t\n"
        "vless://id@d.example:443#D";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const auto& body : {lf, crlf, Sealed::base64Encode(crlf), "\n\n" + lf + "\n\n"}) {
        auto list = Sub::parse(body);
        EXPECT_EQ(names(list), (std::vector<std::string>{"A", "B", "D"})) << body;
        EXPECT_EQ(tags(list), (std::vector<std::string>{"p0", "p1", "p2"})) << body;
        if (list.size() == 3) {
            EXPECT_EQ(list[1]->pingHost, "b.example");
        }
    }
}

TEST(SubParseLinks, NoticeLinksStayInTheList) {
    auto list = Sub::parse("vless://id@a.example:443#Осталось 5 дней\nvless://id@b.example#B");
    EXPECT_EQ(list.size(), 2u);
}

TEST(SubParse, UnusableBodiesGiveNothing) {
    for (std::string body : {"", "   ", "garbage", "[", "null", "\xff\xfe", "[[], \"x\", 1]"})
        EXPECT_TRUE(Sub::parse(body).empty()) << body;
    EXPECT_TRUE(Sub::parse(Sealed::base64Encode("no links here")).empty());
}

TEST(SubIsSeparator, Names) {
    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"", true},
        {"Серверы ниже", true},
        {"ИЗРАСХОДОВАНО 5 GB", true},
        {"Осталось 5 дней", false},  // a notice, but not a separator
        {"Германия", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Sub::isSeparator(c.name), c.expected) << c.name;
}

TEST(SubFillMeta, FirstUsableVlessOutbound) {
    const struct {
        const char* what;
        const char* config;
        const char* host;
        int64_t port;
        const char* kind;
    } cases[] = {
        {"vnext form",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"h","port":8443}]},
             "streamSettings":{"network":"xhttp","security":"tls"}}]})",
         "h", 8443, "xhttp/tls"},
        {"flat form, port as text",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"f","port":"2053"},
             "streamSettings":{"network":"grpc"}}]})",
         "f", 2053, "grpc"},
        {"skips other protocols and empty addresses",
         R"({"outbounds":[{"protocol":"freedom","settings":{"address":"x"}},
             {"protocol":"vless","settings":{"vnext":[{"address":""}]}},
             {"protocol":"vless","settings":"bad"},
             {"protocol":"vless","settings":{"vnext":[{"address":"second"}]},
              "streamSettings":{"security":"reality"}}]})",
         "second", 443, "reality"},
        {"vnext that is not usable falls back to the flat form",
         R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[],"address":"flat"}}]})", "flat",
         443, ""},
        {"no stream settings", R"({"outbounds":[{"protocol":"vless","settings":{"address":"n"}}]})",
         "n", 443, ""},
        {"no VLESS outbound", R"({"outbounds":[{"protocol":"vmess","settings":{"address":"v"}}]})",
         "", 443, ""},
        {"outbounds not an array", R"({"outbounds":{"protocol":"vless"}})", "", 443, ""},
        {"odd port",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"p","port":"x"}}]})", "p", 443,
         ""},
        {"an address with a NUL names no host",
         R"({"outbounds":[{"protocol":"vless","settings":{"address":"127.0.0.1\u0000.evil.example"}},
             {"protocol":"vless","settings":{"address":"next"}}]})",
         "next", 443, ""},
    };
    for (const auto& c : cases) {
        Profile p;
        p.setConfig(Json::parse(c.config));
        Sub::fillMeta(p);
        EXPECT_EQ(p.pingHost, c.host) << c.what;
        EXPECT_EQ(p.pingPort, c.port) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
    }
}

}  // namespace

namespace {
// Copying and encoding recurse per level: a hostile body must not overflow the stack.
TEST(SubParseJson, DeepNestingIsRefusedNotFatal) {
    auto nested = [](size_t depth) {
        return "[{\"remarks\":\"n\",\"outbounds\":" + std::string(depth, '[') +
               std::string(depth, ']') + "}]";
    };
    EXPECT_EQ(Sub::parse(nested(100)).size(), 1u);
    EXPECT_TRUE(Sub::parse(nested(200000)).empty());
    // Brackets inside strings do not count.
    EXPECT_EQ(Sub::parse("[{\"remarks\":\"" + std::string(200000, '[') + "\"}]").size(), 1u);
}
}  // namespace

TEST(SubParse, KeepsTheFirstServersUpToTheLimit) {
    const size_t over = Sub::maxServers + 3;
    std::string links;
    Json entries = Json::array();
    for (size_t i = 0; i < over; ++i) {
        links += "vless://u@h" + std::to_string(i) + "\n";
        entries.push_back({{"remarks", "s" + std::to_string(i)}});
    }
    for (const std::string& body : {links, Sub::maybeBase64(links), J::str(entries)}) {
        auto list = Sub::parse(body);
        ASSERT_EQ(list.size(), Sub::maxServers);
        EXPECT_EQ(list.front()->tag, "p0");
        EXPECT_EQ(list.back()->tag, "p" + std::to_string(Sub::maxServers - 1));
    }
    EXPECT_EQ(Sub::parse(links).back()->pingHost, "h" + std::to_string(Sub::maxServers - 1));
}
