// A launch held until its process is prepared: the real fork and exec, observed from /proc and
// from what the program leaves on disk.
#include "platform/held_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

TEST(HeldLaunch, TheProgramRunsOnlyOnceThePreparationHasReturned) {
    TempHome home;
    const fs::path out = home.root() / "out";
    pid_t seen = 0;
    std::string exeDuring;
    std::string error;
    auto pid = Platform::launchHeld(
        "/bin/sh", {"sh", "-c", "echo $$ > " + out.string()},
        [&](pid_t child, std::string&) {
            seen = child;
            // Still this program, waiting: nothing of the script has run.
            usleep(200 * 1000);
            exeDuring = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string();
            return !fs::exists(out);
        },
        error);
    ASSERT_TRUE(pid) << error;
    EXPECT_EQ(*pid, seen);
    EXPECT_EQ(exeDuring, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(WEXITSTATUS(reap(*pid)), 0);
    EXPECT_EQ(slurp(out), std::to_string(*pid) + "\n");
}

TEST(HeldLaunch, TheProgramHasASessionOfItsOwnAndNoDescriptorOfTheLauncher) {
    std::string error;
    auto pid = Platform::launchHeld(
        "/bin/sleep", {"sleep", "30"}, [](pid_t, std::string&) { return true; }, error);
    ASSERT_TRUE(pid) << error;
    const fs::path proc = "/proc/" + std::to_string(*pid);
    EXPECT_EQ(fs::canonical(proc / "exe"), fs::canonical("/bin/sleep"));
    // Right after the exec the dynamic loader may still hold a library open: read the table
    // until the program runs on its own. A descriptor of the launcher would stay for good.
    const std::vector<std::string> nulls = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> fds;
    for (int i = 0; i < 100 && fds != nulls; ++i) {
        if (i > 0) ::usleep(20000);
        fds.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
            const auto target = fs::read_symlink(e.path(), ec);
            if (!ec) fds.push_back(e.path().filename().string() + " " + target.string());
        }
        std::sort(fds.begin(), fds.end());
    }
    EXPECT_EQ(fds, nulls);
    // The session (field 6 of stat) is the program's own.
    std::string stat = slurp(proc / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state, parent, group, session;
    rest >> state >> parent >> group >> session;
    EXPECT_EQ(session, std::to_string(*pid));
    ::kill(*pid, SIGKILL);
    reap(*pid);
}

TEST(HeldLaunch, AFailedPreparationOrExecLeavesNoProcess) {
    TempHome home;
    const fs::path out = home.root() / "out";
    std::string error;
    pid_t child = 0;
    auto pid = Platform::launchHeld(
        "/bin/sh", {"sh", "-c", "touch " + out.string()},
        [&](pid_t p, std::string& why) {
            child = p;
            why = "Процесс принадлежит другому пользователю";
            return false;
        },
        error);
    EXPECT_FALSE(pid);
    EXPECT_EQ(error, "Процесс принадлежит другому пользователю");
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(child, 0), 0);  // reaped, not a zombie
    EXPECT_FALSE(fs::exists(out));

    bool prepared = false;
    pid = Platform::launchHeld(
        home.root() / "no-such-program", {"x"},
        [&](pid_t, std::string&) { return prepared = true; }, error);
    EXPECT_FALSE(pid);
    EXPECT_TRUE(prepared);
    EXPECT_EQ(error, std::strerror(ENOENT));

    EXPECT_FALSE(Platform::launchHeld(
        "/bin/true", {}, [](pid_t, std::string&) { return true; }, error));
}
