#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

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
