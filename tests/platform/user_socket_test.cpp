// The socket only this user is served on: the real socket file, a peer of this user and one of
// another user.
#include "platform/user_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/run_tool.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

TEST(UserSocket, APeerOfThisUserIsAnsweredWithItsOwnProcessIdAndTheFileGoesAtTheEnd) {
    TempHome home;
    const fs::path path = home.root() / "split.sock";
    std::ofstream(path) << "left by an earlier run";
    std::atomic<pid_t> asked{0};
    std::string error;
    auto s = UserSocket::serve(
        path,
        [&](int fd, pid_t peer, const std::string& line) {
            asked = peer;
            UserSocket::answer(fd, line == "run" ? "ok" : "Eнет");
        },
        error);
    ASSERT_TRUE(s) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(UserSocket::ask(path, "run", 5000, error), "ok") << error;
    EXPECT_EQ(asked, getpid());
    EXPECT_EQ(UserSocket::ask(path, "other", 5000, error), "Eнет") << error;
    // A peer that never finishes its line is dropped; the next one is served.
    EXPECT_EQ(UserSocket::ask(path, std::string(3000, 'x'), 5000, error), std::nullopt);
    EXPECT_EQ(UserSocket::ask(path, "run", 5000, error), "ok") << error;

    s.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(UserSocket::ask(path, "run", 1000, error), std::nullopt);
    EXPECT_FALSE(error.empty());
}

TEST(UserSocket, APeerOfAnotherUserIsNotServedEvenWhereTheFileLetsItIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    TempHome home;
    fs::permissions(home.root(), fs::perms::all);
    const fs::path path = home.root() / "split.sock";
    std::atomic<int> served{0};
    std::string error;
    auto s = UserSocket::serve(
        path,
        [&](int fd, pid_t, const std::string&) {
            ++served;
            UserSocket::answer(fd, "ok");
        },
        error);
    ASSERT_TRUE(s) << error;
    ::chmod(path.c_str(), 0666);
    // Dropped unanswered: the line may not even get out before the server closes.
    const std::string client =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.settimeout(5)\n"
        "try:\n"
        "    s.sendall(b'run\\n')\n"
        "    print(repr(s.recv(100)))\n"
        "except (BrokenPipeError, ConnectionResetError):\n"
        "    print(repr(b''))\n";
    auto r = tool::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "/usr/bin/python3", "-c", client, path.string()});
    EXPECT_EQ(r.out, "b''\n") << r.err;
    EXPECT_EQ(served, 0);
    EXPECT_EQ(UserSocket::ask(path, "run", 5000, error), "ok") << error;
    EXPECT_EQ(served, 1);
}
