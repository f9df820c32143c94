// The process table: a /proc tree of the test's own, and the real one.
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/temp_home.h"

namespace fs = std::filesystem;

TEST(ProcessList, ProcessesOfOneNameWithTheirRealUser) {
    TempHome home;
    const fs::path proc = home.root() / "proc";
    auto add = [&](const char* dir, const char* comm, const char* status) {
        fs::create_directories(proc / dir);
        std::ofstream(proc / dir / "comm") << comm;
        if (status) std::ofstream(proc / dir / "status") << status;
    };
    add("12", "kavelo-core\n", "Name:\tkavelo-core\nUmask:\t0022\nUid:\t1000\t0\t0\t0\n");
    add("13", "kavelo-core2\n", "Uid:\t1000\t1000\t1000\t1000\n");
    add("14", "kavelo-core\n", "Name:\tkavelo-core\n");
    add("15", "kavelo-core\n", "Uid:\tx\n");
    add("16", "kavelo-core\n", nullptr);
    add("17", "kavelo-core\n", "Uid: 0 0 0 0");
    add("self", "kavelo-core\n", "Uid:\t1000\n");
    add("0", "kavelo-core\n", "Uid:\t1000\n");
    add("18x", "kavelo-core\n", "Uid:\t1000\n");

    auto found = Platform::processesNamed("kavelo-core", proc);
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].pid, 12);
    EXPECT_EQ(found[0].uid, 1000u);
    EXPECT_EQ(found[1].pid, 17);
    EXPECT_EQ(found[1].uid, 0u);
    EXPECT_TRUE(Platform::processesNamed("kavelo-core", proc / "missing").empty());
}

TEST(ProcessList, TheRealTableListsThisProcess) {
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    auto found = Platform::processesNamed(comm);
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [](const auto& p) { return p.pid == getpid() && p.uid == getuid(); }));
}

TEST(ProcessList, ParentAndEnvironmentOfEachProcess) {
    TempHome home;
    const fs::path proc = home.root() / "proc";
    auto add = [&](const char* dir, const char* status, const std::string* environ) {
        fs::create_directories(proc / dir);
        std::ofstream(proc / dir / "comm") << "kavelo-core\n";
        std::ofstream(proc / dir / "status") << status;
        if (environ) std::ofstream(proc / dir / "environ", std::ios::binary) << *environ;
    };
    const std::string env("A=1\0KAVELO_CORE_PARENT=42\0KAVELO_CORE_PARENTX=7\0EMPTY=\0", 55);
    add("20", "Name:\tkavelo-core\nPPid:\t42\nUid:\t1000\t1000\t1000\t1000\n", &env);
    add("21", "PPid:\tnope\nUid:\t1000\n", nullptr);  // another user's environ is unreadable
    auto found = Platform::processesNamed("kavelo-core", proc);
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].parent, 42);
    EXPECT_EQ(found[0].environment, (std::vector<std::string>{"A=1", "KAVELO_CORE_PARENT=42",
                                                              "KAVELO_CORE_PARENTX=7", "EMPTY="}));
    EXPECT_EQ(Platform::environmentValue(found[0].environment, "KAVELO_CORE_PARENT"), "42");
    EXPECT_EQ(Platform::environmentValue(found[0].environment, "EMPTY"), "");
    EXPECT_EQ(Platform::environmentValue(found[0].environment, "KAVELO_CORE"), std::nullopt);
    EXPECT_EQ(found[1].parent, 0);
    EXPECT_TRUE(found[1].environment.empty());
}
