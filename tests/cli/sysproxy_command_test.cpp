// kavelo-cli sysproxy run as a user runs it, on a private desktop's real settings.
#include <gtest/gtest.h>

#include "storage/json.h"
#include "support/kavelo_cli.h"
#include "support/run_tool.h"

namespace {

class SysproxyCli {
  public:
    SysproxyCli() { box.addEnv("GSETTINGS_BACKEND=keyfile"); }

    TestSupport::CliResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> all{"sysproxy"};
        all.insert(all.end(), args.begin(), args.end());
        return box.run(all);
    }
    Json status() const {
        auto r = run({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = J::parse(r.out);
        EXPECT_TRUE(j) << r.out;
        return j ? *j : Json();
    }
    // The user's own gsettings, in the same private desktop.
    void gsettings(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/gsettings"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = tool::run(argv, "",
                           {{"GSETTINGS_BACKEND", "keyfile"},
                            {"XDG_CONFIG_HOME", (box.dir() / "config").string()}});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    TestSupport::CliSandbox box;
};

Json kind(bool enabled, const std::string& server, int port) {
    return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

}  // namespace

TEST(CliSysproxy, OnStatusOffClear) {
    SysproxyCli cli;
    Json before = cli.status();
    EXPECT_TRUE(before["recorded"].is_null()) << before;
    EXPECT_EQ(before["services"]["GNOME"]["socks"], kind(false, "", 0)) << before;
    EXPECT_EQ(before["services"]["KDE"]["http"], kind(false, "", 0)) << before;

    auto on = cli.run({"on", "10809", "10808"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "");
    Json s = cli.status();
    EXPECT_EQ(s["recorded"], Json({{"http", 10809}, {"socks", 10808}})) << s;
    for (const char* service : {"GNOME", "KDE"}) {
        EXPECT_EQ(s["services"][service]["http"], kind(true, "127.0.0.1", 10809)) << s;
        EXPECT_EQ(s["services"][service]["https"], kind(true, "127.0.0.1", 10809)) << s;
        EXPECT_EQ(s["services"][service]["socks"], kind(true, "127.0.0.1", 10808)) << s;
    }

    // Other ports than the recorded ones: nothing to switch off, still a success.
    EXPECT_EQ(cli.run({"off", "1", "2"}).status, 0);
    EXPECT_EQ(cli.status(), s);

    // A later run clears what an earlier one left.
    auto clear = cli.run({"clear"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    Json after = cli.status();
    EXPECT_TRUE(after["recorded"].is_null()) << after;
    EXPECT_EQ(after["services"]["GNOME"]["http"], kind(false, "127.0.0.1", 10809)) << after;
    EXPECT_EQ(after["services"]["KDE"]["socks"], kind(false, "127.0.0.1", 10808)) << after;
    EXPECT_EQ(cli.run({"clear"}).status, 0);
}

TEST(CliSysproxy, AnotherProxyIsRefusedWithTheReason) {
    SysproxyCli cli;
    cli.gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp"});
    cli.gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    auto r = cli.run({"on", "10809", "10808"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Уже включён другой системный прокси"), std::string::npos) << r.err;
    Json s = cli.status();
    EXPECT_TRUE(s["recorded"].is_null()) << s;
    EXPECT_EQ(s["services"]["GNOME"]["http"], kind(true, "proxy.corp", 8080)) << s;
    EXPECT_EQ(s["services"]["KDE"]["http"], kind(false, "", 0)) << s;
}

TEST(CliSysproxy, BadArgumentsChangeNothing) {
    SysproxyCli cli;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"status", "x"},
        {"clear", "now"},
        {"on"},
        {"on", "10809"},
        {"on", "0", "10808"},
        {"on", "10809", "65536"},
        {"off", "a", "b"},
        {"on", "10809", "10808", "1"},
        {"on", "-1", "2"},
    };
    for (const auto& args : cases) {
        auto r = cli.run(args);
        EXPECT_EQ(r.status, 2) << J::str(args) << r.out;
        EXPECT_NE(r.err, "") << J::str(args);
    }
    EXPECT_TRUE(cli.status()["recorded"].is_null());
}
