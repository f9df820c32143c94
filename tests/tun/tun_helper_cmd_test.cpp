#include "tun/tun_helper_cmd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace {

TEST(TunHelperCmd, ToolsRunWithFixedEnvironmentAndOneOutput) {
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        std::string output;
    };
    const Case cases[] = {
        // The whole environment is the fixed PATH; names are looked up there.
        {"env", {}, std::nullopt, 0, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"},
        {"/bin/sh", {"-c", "pwd"}, std::nullopt, 0, "/\n"},
        {"cat", {}, std::string("table inet x {}\n"), 0, "table inet x {}\n"},
        {"cat", {}, std::nullopt, 0, ""},
        {"/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, std::nullopt, 7, "out\nerr\n"},
        // Arguments are never read by a shell.
        {"echo", {"a; touch /tmp/never", "$(id)"}, std::nullopt, 0, "a; touch /tmp/never $(id)\n"},
        {"/bin/sh", {"-c", "printf 'E\\377'"}, std::nullopt, 0, "E\xef\xbf\xbd"},
        {"no-such-tool-here", {}, std::nullopt, -1, "no-such-tool-here: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = TunHelper::cmd(c.tool, c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.tool;
        EXPECT_EQ(r.output, c.output) << c.tool;
    }
}

TEST(TunHelperCmd, ToolsGetDefaultSignalsAlthoughTheHelperBlocksSigterm) {
    std::thread([] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        auto oldHup = signal(SIGHUP, SIG_IGN);
        auto r = TunHelper::cmd("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
        signal(SIGHUP, oldHup);
        EXPECT_NE(r.output.find("SigBlk:\t0000000000000000"), std::string::npos) << r.output;
        auto at = r.output.find("SigIgn:\t");
        ASSERT_NE(at, std::string::npos);
        const unsigned long long ignored = std::stoull(r.output.substr(at + 8, 16), nullptr, 16);
        EXPECT_EQ(ignored & (1ull << (SIGHUP - 1)), 0u) << r.output;
    }).join();
}

TEST(TunHelperCmd, FirstCharsCountsCharactersNotBytes) {
    EXPECT_EQ(TunHelper::firstChars("адрес", 3), "адр");
    EXPECT_EQ(TunHelper::firstChars("ab", 120), "ab");
    EXPECT_EQ(TunHelper::firstChars(std::string(130, 'x'), 120), std::string(120, 'x'));
}

}  // namespace
