// kavelo-cli config, routes and domains as a user runs them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "coreconfig/cfg.h"
#include "storage/json.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "support/kavelo_cli.h"
#include "support/run_tool.h"

namespace {

using TestSupport::CliResult;
using TestSupport::CliSandbox;

// Two share links, one to a line. The tests reach them by position: p0 is the first, with a host
// name as its address, and p1 the second, with a bare IP address. Swapping or inserting lines
// changes the expected results of most tests below.
const char* kLinks =
    "vless://6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11@de.example:443?type=ws&security=tls"
    "&path=%2Fws&sni=de.example#Германия\n"
    "vless://6f1c4b5e-3a1d-4c59-9d4e-2b7a1f0c8e11@192.0.2.7:8443#Обход МТС\n";

// A JSON subscription: a balanced server, and a server with only freedom and blackhole.
const char* kJson = R"([
  {"remarks": "Нидерланды",
   "outbounds": [
     {"tag": "de-1", "protocol": "vless",
      "settings": {"vnext": [{"address": "DE1.Example.org", "port": 443, "users": []}]}},
     {"tag": "nl-1", "protocol": "vless",
      "settings": {"vnext": [{"address": "203.0.113.5", "port": 443, "users": []}]}},
     {"tag": "nl-2", "protocol": "vless",
      "settings": {"vnext": [{"address": "nl2.example.org", "port": 443, "users": []}]},
      "streamSettings": {"network": "xhttp", "xhttpSettings": {
        "extra": {"downloadSettings": {"address": "dl.example.org"}}}}},
     {"tag": "direct", "protocol": "freedom"}],
   "routing": {"balancers": [{"tag": "b", "selector": ["nl-", "de-"], "strategy": {"settings":
                {"costs": [{"match": "nl-2", "value": 1}, {"regexp": true, "match": "^de",
                            "value": "5"}]}}}],
               "rules": [{"type": "field", "network": "tcp,udp", "balancerTag": "b"}]}},
  {"remarks": "Только напрямую",
   "outbounds": [{"tag": "d", "protocol": "freedom"}, {"tag": "b", "protocol": "blackhole"}]}
])";

// Reports bad JSON as a non-fatal failure with both output streams, then returns a default Json,
// so the caller's comparison still runs on a valid object.
Json parseOut(const CliResult& r) {
    auto v = J::parse(r.out);
    EXPECT_TRUE(v) << "stdout is not JSON: " << r.out << "\nstderr: " << r.err;
    return v.value_or(Json());
}

// Lets this process build with the same data directory as the sandboxed runs.
void shareDataDirectory(const CliSandbox& box) {
    setenv("XDG_DATA_HOME", (box.dir() / "data").c_str(), 1);
    setenv("HOME", (box.dir() / "home").c_str(), 1);
    // Comes after both setenv calls, so that paths worked out from here on see the sandbox's
    // directories.
    Paths::resetForTesting();
}

}  // namespace

// Runs the tool as a child process and calls the builders in this process on the same input, then
// compares the two texts byte for byte. Both sides must see the same data directory, which is why
// it is shared before any builder runs.
TEST(CliConfig, PrintsExactlyWhatTheBuildersReturn) {
    CliSandbox box;
    shareDataDirectory(box);
    std::string links = box.file("links.txt", kLinks);
    std::string json = box.file("sub.json", kJson);
    std::string hosts = box.file("hosts.json", R"({"de.example":["192.0.2.10"]})");
    auto linkServers = Sub::parse(Sub::maybeBase64(kLinks));
    auto jsonServers = Sub::parse(Sub::maybeBase64(kJson));
    ASSERT_EQ(linkServers.size(), 2u);
    ASSERT_EQ(jsonServers.size(), 2u);
    // These references, and the lambdas that capture them, borrow from the parsed vectors, which
    // must stay alive and unchanged until the last row has run.
    const Profile& de = *linkServers[0];
    const Profile& balanced = *jsonServers[0];

    // Rows without port options expect 10808 and 10809, so they pin the command's defaults. For
    // example, --socks 2080 --http 2081 must arrive as the second and third builder arguments,
    // while --ru-direct becomes the true that follows them.
    struct {
        std::vector<std::string> args;
        std::function<std::string()> expected;
    } cases[] = {
        {{"config", "--mode", "proxy", "--server", "p0", links},
         [&] { return Cfg::buildFromProfile(de, 10808, 10809); }},
        {{"config", "--ru-direct", "--mode", "proxy", "--socks", "2080", "--http", "2081",
          "--server", "p0", links},
         [&] { return Cfg::buildFromProfile(de, 2080, 2081, true); }},
        {{"config", "--mode", "tun", "--server", "p0", "--hosts", hosts, "--ru-direct", links},
         [&] {
             // The map repeats the content of hosts.json: one host name with a list of one
             // address.
             return Cfg::buildForTun(de, 10808, 10809, true, {{"de.example", {"192.0.2.10"}}});
         }},
        {{"config", "--mode", "tun", "--server", "p0", links},
         [&] { return Cfg::buildForTun(de, 10808, 10809, false, {}); }},
        {{"config", "--mode", "ping", "--server", "p0", "--ports", "3000,3001,3002", json},
         [&] {
             return Cfg::buildForPing(balanced, {3000, 3001, 3002});
         }},
        {{"config", "--mode", "ping", "--server", "p0", json},
         [&] {
             // With no --ports, ping mode is expected to fall back to the same two default ports
             // as the other modes.
             return Cfg::buildForPing(balanced, {10808, 10809});
         }},
    };
    for (const auto& c : cases) {
        // Reads the third argument, so each row needs at least three. The first row is traced as
        // "proxy" and the path of links.txt.
        SCOPED_TRACE(c.args[2] + " " + c.args.back());
        CliResult r = box.run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected() + "\n");
    }

    // FILE absent: the subscription comes on standard input.
    CliResult r = box.run({"config", "--mode", "proxy", "--server", "p1"}, kLinks);
    ASSERT_EQ(r.status, 0) << r.err;
    // p1 must match index 1 of the parsed list, which shows that tags count from zero.
    EXPECT_EQ(r.out, Cfg::buildFromProfile(*linkServers[1], 10808, 10809) + "\n");
}

TEST(CliConfig, TheCoreAcceptsWhatItPrints) {
    CliSandbox box;
    std::string links = box.file("links.txt", kLinks);
    // Taken by value because the loop appends the file path to its own copy; the elements of the
    // braced list are const.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"config", "--mode", "proxy", "--ru-direct", "--server", "p0"},
          std::vector<std::string>{"config", "--mode", "ping", "--server", "p1"}}) {
        args.push_back(links);
        CliResult r = box.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The printed config is fed to the core's standard input, matching "-c stdin:", and -test
        // makes the core check it without serving. The environment variable tells the core where
        // its asset files are.
        tool::Result t =
            tool::run({tool::buildPath("lib/kavelo/kavelo-core"), "run", "-test", "-format", "json",
                       "-c", "stdin:"},
                      r.out, {{"XRAY_LOCATION_ASSET", tool::buildPath("share/kavelo/xray")}});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
    }
}

// Each row must fail with status 2, print nothing on standard output and give its message fragment
// on standard error. The links hold only p0 and p1, so p7 names no server.
TEST(CliConfig, BadRequestsExitWithStatusTwoAndSayWhy) {
    CliSandbox box;
    std::string links = box.file("links.txt", kLinks);
    // The address is a plain string where a list is required. Proxy mode must still complain about
    // the option itself, and only tun mode about the file's content.
    std::string badHosts = box.file("bad-hosts.json", R"({"de.example":"192.0.2.10"})");
    // Some rows sit just past a limit: port 0, an empty item in "1,,2", and nine ports where eight
    // are allowed. The ".gone" paths are never created, so opening them fails.
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"config", "--mode", "proxy", "--server", "p7", links}, "no server with tag p7"},
        {{"routes", "--server", "p7", links}, "no server with tag p7"},
        {{"domains", "--server", "nope", links}, "no server with tag nope"},
        {{"config", "--server", "p0", links}, "--mode is required"},
        {{"config", "--mode", "socks", "--server", "p0", links}, "--mode must be"},
        {{"config", "--mode", "proxy", links}, "--server is required"},
        {{"routes", links}, "--server is required"},
        {{"config", "--mode", "proxy", "--server", "p0", "--socks", "0", links}, "--socks"},
        {{"config", "--mode", "proxy", "--server", "p0", "--http", "x", links}, "--http"},
        {{"config", "--mode", "ping", "--server", "p0", "--ports", "1,,2", links}, "--ports"},
        {{"config", "--mode", "ping", "--server", "p0", "--ports", "1,2,3,4,5,6,7,8,9", links},
         "at most 8"},
        {{"config", "--mode", "proxy", "--server", "p0", "--ports", "1", links}, "--ports is for"},
        {{"config", "--mode", "ping", "--server", "p0", "--ru-direct", links}, "--mode ping"},
        {{"config", "--mode", "proxy", "--server", "p0", "--hosts", badHosts, links},
         "--hosts is for"},
        {{"config", "--mode", "tun", "--server", "p0", "--hosts", badHosts, links},
         "must be a JSON object of host name to a list"},
        {{"config", "--mode", "tun", "--server", "p0", "--hosts", links + ".gone", links},
         "cannot read"},
        {{"config", "--mode", "proxy", "--server", "p0", "--verbose", links}, "unknown option"},
        {{"domains", "--server", "p0", links, links}, "at most one FILE"},
        {{"routes", "--server", "p0", links + ".gone"}, "cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CliResult r = box.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Searches for a fragment, so the rest of the wording may change freely.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// In the JSON subscription nl-2 costs 1, de-1 matches "^de" and costs 5, given as a string, and
// nl-1 has no cost, so it comes last. The balancer's selectors leave out "direct".
TEST(CliRoutes, MeasuredAlternativesPreferredFirst) {
    CliSandbox box;
    std::string json = box.file("sub.json", kJson);
    struct {
        std::vector<std::string> args;
        std::string input;
        const char* routes;
    } cases[] = {
        {{"routes", "--server", "p0", json}, "", R"(["nl-2","de-1","nl-1"])"},
        {{"routes", "--server", "p1", json}, "", "[]"},
        {{"routes", "--server", "p0"}, kLinks, R"(["proxy"])"},
    };
    for (const auto& c : cases) {
        CliResult r = box.run(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares parsed values, so spacing is ignored but array order counts.
        EXPECT_EQ(parseOut(r), *J::parse(c.routes));
    }
}

TEST(CliDomains, SortedServerHostNames) {
    CliSandbox box;
    std::string json = box.file("sub.json", kJson);
    struct {
        std::vector<std::string> args;
        std::string input;
        const char* names;
    } cases[] = {
        {{"domains", "--server", "p0", json},
         "",
         R"(["de1.example.org","dl.example.org","nl2.example.org"])"},
        {{"domains", "--server", "p1", json}, "", "[]"},
        {{"domains", "--server", "p0", "-"}, kLinks, R"(["de.example"])"},
        {{"domains", "--server", "p1"}, kLinks, "[]"},
    };
    for (const auto& c : cases) {
        // Rows with input name no FILE or pass "-", and both forms must read standard input.
        CliResult r = box.run(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the serialized text, so unlike the routes test this also fixes the spacing and
        // the final newline.
        EXPECT_EQ(r.out, J::str(*J::parse(c.names)) + "\n");
    }
}
