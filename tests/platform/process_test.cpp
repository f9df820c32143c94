#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/netns.h"

extern char** environ;

namespace {
Process::Options sleeper() {
    Process::Options o;
    o.executable = "/bin/sleep";
    o.args = {"30"};
    for (char** e = environ; *e; ++e) o.env.emplace_back(*e);
    o.parentDeathSignal = SIGTERM;
    return o;
}
// What `program` prints, started through Process::spawn from the calling thread.
std::string outputOf(const std::string& program, std::vector<std::string> args) {
    int out = memfd_create("child-output", MFD_CLOEXEC);
    if (out < 0) return "memfd failed";
    auto o = sleeper();
    o.executable = program;
    o.args = std::move(args);
    o.outputFd = out;
    std::string error, text;
    auto child = Process::spawn(o, error);
    if (!child) {
        text = "spawn failed: " + error;
    } else if (!child->waitFor(std::chrono::seconds(10))) {
        child->kill();
        child->waitFor(std::chrono::seconds(5));
        text = "timed out";
    } else {
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(out, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    }
    close(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string ownNetNamespace() {
    return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}
}  // namespace

// The parent-death signal follows the thread that forked the child: a child started from a
// worker thread must not die when that worker ends.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
    std::shared_ptr<Process> child;
    std::string error;
    std::thread([&] { child = Process::spawn(sleeper(), error); }).join();
    ASSERT_NE(child, nullptr) << error;
    EXPECT_FALSE(child->waitFor(std::chrono::milliseconds(300)));
    EXPECT_TRUE(child->running());
    child->kill();
    ASSERT_TRUE(child->waitFor(std::chrono::seconds(5)));
    EXPECT_EQ(child->exitStatus()->signal, SIGKILL);
}

TEST(Process, StartFailuresAreReportedAndLeaveNothing) {
    std::string error;
    auto o = sleeper();
    o.executable = "/nonexistent/program";
    EXPECT_EQ(Process::spawn(o, error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
    o = sleeper();
    o.workingDir = "/nonexistent";
    error.clear();
    EXPECT_EQ(Process::spawn(o, error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
}

// Children are forked by one long-lived thread, yet each is born in the network namespace of the
// thread that asked for it: a namespace made for a test, then the original one again.
TEST(Process, ChildLivesInTheNetworkNamespaceOfTheCallingThread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const std::string original = ownNetNamespace();
    ASSERT_EQ(outputOf("/bin/readlink", {"/proc/self/ns/net"}), original);

    std::string inside, seen, links;
    bool made = inNewNetworkNamespace([&] {
        inside = ownNetNamespace();
        seen = outputOf("/bin/readlink", {"/proc/self/ns/net"});
        links = outputOf("/usr/sbin/ip", {"-o", "link", "show"});
    });
    ASSERT_TRUE(made);
    EXPECT_NE(inside, original);
    EXPECT_EQ(seen, inside);
    // Only the loopback interface of the new namespace.
    EXPECT_TRUE(links.starts_with("1: lo:")) << links;
    EXPECT_EQ(links.find('\n'), std::string::npos) << links;

    EXPECT_EQ(outputOf("/bin/readlink", {"/proc/self/ns/net"}), original);
}
