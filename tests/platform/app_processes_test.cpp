// Recognising a desktop application's processes: unit names as desktops start them, a /proc tree
// of the test's own, and the real table.
#include "platform/app_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace Platform;

// The .desktop suffix goes, and each byte that may not stand in the name becomes \x and two hex
// digits. A hyphen is escaped because it separates the parts of a unit name, and a dot only at the
// start. Escaping works on bytes, not letters: two Cyrillic letters give four escapes.
TEST(AppProcesses, DesktopIdsAreEscapedAsSystemdNamesUnits) {
    struct Case {
        const char* id;
        const char* unit;
    } cases[] = {
        {"org.gnome.Calculator.desktop", "org.gnome.Calculator"},
        {"google-chrome.desktop", "google\\x2dchrome"},
        {"my app.desktop", "my\\x20app"},
        {".hidden.desktop", "\\x2ehidden"},
        {"kde_org:x.desktop", "kde_org:x"},
        {"ру.desktop", "\\xd1\\x80\\xd1\\x83"},
        {"firefox", "firefox"},
    };
    for (const auto& c : cases) EXPECT_EQ(unitIdOf(c.id), c.unit) << c.id;
}

// The id must fill its whole part of the unit name: neither "chrome" inside google\x2dchrome nor
// Calculator before an X matches. The launcher part, such as gnome, is optional, and so is a
// service's @ suffix. An empty id matches nothing.
TEST(AppProcesses, AUnitStartedForTheEntryAtAnyLevelOfTheCgroupPath) {
    const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    struct Case {
        std::string cgroup;
        const char* unit;
        bool in;
    } cases[] = {
        {user + "app-gnome-org.gnome.Calculator-4242.scope\n", "org.gnome.Calculator", true},
        {user + "app-org.kde.dolphin-a1b2c3.scope\n", "org.kde.dolphin", true},
        {user + "app-gnome-firefox@3f2a.service\n", "firefox", true},
        {user + "app-firefox.service\n", "firefox", true},
        {user + "app-gnome-google\\x2dchrome-77.scope\n", "google\\x2dchrome", true},
        {user + "app-gnome-google\\x2dchrome-77.scope\n", "chrome", false},
        {user + "app-gnome-org.gnome.CalculatorX-1.scope\n", "org.gnome.Calculator", false},
        {user + "app-gnome-org.gnome.Calculator-1.scope/tab-3\n", "org.gnome.Calculator", true},
        // Hybrid hierarchies: the systemd line names the unit as well.
        {"12:pids:/user.slice\n1:name=systemd:/user.slice/app-gnome-foo-9.scope\n0::/x\n", "foo",
         true},
        {user + "app-gnome-foo.scope\n", "foo", false},  // a scope always has its random part
        {user + "session-2.scope\n", "session", false},
        {"0::/user.slice/app.slice\n", "app", false},
        {user + "app-gnome-foo-9.scope\n", "", false},
        {"garbage without colons\n", "foo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(inAppUnit(c.cgroup, c.unit), c.in) << c.cgroup << c.unit;
}

TEST(AppProcesses, StartTimeFromAStatLineWhoseNameHoldsSpacesAndParentheses) {
    std::string fields;
    // Field f holds ten times its number, so the expected 220 is field 22, the start time.
    // Counting from the first closing parenthesis instead of the last would take "c)" for a field
    // and give 210.
    for (int f = 3; f <= 30; ++f) fields += " " + std::to_string(f == 3 ? 0 : f * 10);
    EXPECT_EQ(startFromStat("4242 (a b) c)" + fields), 220u);
    EXPECT_FALSE(startFromStat("4242 (short) S 1 2"));
    EXPECT_FALSE(startFromStat("no parentheses"));
    EXPECT_FALSE(startFromStat(""));
}

namespace {

std::string statWithStart(unsigned long long start) {
    std::string s = "1 (x) S";
    // The S is field 3 and these zeros are fields 4 to 21, which puts the start time at field 22.
    for (int f = 4; f <= 21; ++f) s += " 0";
    s += " " + std::to_string(start) + " 0 0\n";
    return s;
}

}  // namespace

TEST(AppProcesses, TheProcessesOfOneUserFromAProcTreeAndWhichOfThemBelongToAnApplication) {
    TempHome home;
    const fs::path proc = home.root() / "proc";
    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    std::ofstream(bin / "viewer") << "\x7f"
                                     "ELF";
    std::ofstream(bin / "tool.sh") << "#!/bin/sh\n";
    fs::create_symlink(bin / "viewer", bin / "viewer-link");
    // Only the first Uid number, the real user, is set; the others are 0, so a reader that took
    // the effective user would find nobody. The start time is seven times the pid, 70 for pid 10.
    auto add = [&](const char* pid, const char* uid, const std::string& cgroup, const fs::path& exe,
                   bool withStat = true) {
        fs::create_directories(proc / pid);
        std::ofstream(proc / pid / "status") << "Name:\tx\nUid:\t" << uid << "\t0\t0\t0\n";
        if (withStat)
            std::ofstream(proc / pid / "stat") << statWithStart(7ULL * unsigned(std::atoi(pid)));
        std::ofstream(proc / pid / "cgroup") << cgroup;
        if (!exe.empty()) fs::create_symlink(exe, proc / pid / "exe");
    };
    const std::string slice = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    // Tied to the application by its unit alone, as its program is another one.
    add("10", "1000", slice + "app-gnome-org.example.Viewer-10.scope\n", "/usr/bin/other");
    add("11", "1000", slice + "app.slice\n", bin / "viewer");
    // Linux adds " (deleted)" to the link of a running program whose file was removed or replaced,
    // as an update does.
    add("12", "1000", slice + "app.slice\n", (bin / "viewer").string() + " (deleted)");
    add("13", "1001", slice + "app-gnome-org.example.Viewer-13.scope\n", bin / "viewer");
    // Matches by unit and by program, so only the user id keeps it out.
    add("14", "1000", slice + "app.slice\n", "/usr/bin/python3");
    add("15", "1000", slice + "app.slice\n", "");  // exe unreadable
    add("16", "1000", slice + "app-gnome-org.example.Viewer-1.scope\n", "", false);  // ended
    add("self", "1000", slice, "/usr/bin/other");

    auto mine = processesOf(1000, proc);
    // Directory order is unspecified, and the checks below go by index.
    std::sort(mine.begin(), mine.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    // Pids 10, 11, 12, 14 and 15 remain: 13 has another user, 16 has no stat file, and "self" is
    // not a number.
    ASSERT_EQ(mine.size(), 5u);
    EXPECT_EQ(mine[0].pid, 10);
    EXPECT_EQ(mine[0].start, 70u);
    EXPECT_EQ(mine[1].exe, (bin / "viewer").string());
    EXPECT_EQ(mine[4].pid, 15);
    EXPECT_EQ(mine[4].exe, "");

    // The link is resolved to the real file, the form in which /proc names a running program.
    const std::string viewer = signatureExecutable(bin / "viewer-link");
    EXPECT_EQ(viewer, fs::canonical(bin / "viewer").string());
    EXPECT_EQ(signatureExecutable(bin / "tool.sh"), "");
    EXPECT_EQ(signatureExecutable(bin / "missing"), "");
    EXPECT_EQ(signatureExecutable(bin), "");
    // Programs that run others stand for no one application.
    for (const char* runner : {"sh", "env", "python3.11", "flatpak"}) {
        // These have the same ELF start as the viewer, so only their names can rule them out.
        std::ofstream(bin / runner) << "\x7f"
                                       "ELF";
        EXPECT_EQ(signatureExecutable(bin / runner), "") << runner;
    }
    // The name is judged after the link is resolved, so another name does not hide a shell.
    fs::create_symlink(bin / "sh", bin / "my-shell");
    EXPECT_EQ(signatureExecutable(bin / "my-shell"), "");

    // By its unit, by its program (also one replaced on disk); never a process whose program
    // is unknown, and never through a script's interpreter.
    EXPECT_EQ(appProcesses(mine, {{"org.example.Viewer.desktop", viewer}}),
              (std::vector<pid_t>{10, 11, 12}));
    // With no signature only the unit counts; an empty one must not match pid 15, whose program is
    // empty too.
    EXPECT_EQ(appProcesses(mine, {{"org.example.Viewer.desktop", ""}}), (std::vector<pid_t>{10}));
    // Pid 14 runs python3 and must not be picked for a script.
    EXPECT_EQ(appProcesses(mine, {{"tool.desktop", signatureExecutable(bin / "tool.sh")}}),
              (std::vector<pid_t>{}));
    EXPECT_EQ(appProcesses(mine, {}), (std::vector<pid_t>{}));
    EXPECT_TRUE(processesOf(1000, proc / "missing").empty());
}

TEST(AppProcesses, TheRealTableListsThisProcessWithItsProgramAndGroup) {
    auto mine = processesOf(getuid());
    auto self = std::find_if(mine.begin(), mine.end(), [](auto& p) { return p.pid == getpid(); });
    // Has to stop the test here, since the lines below dereference the iterator.
    ASSERT_NE(self, mine.end());
    EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").string());
    EXPECT_NE(self->cgroup.find("::"), std::string::npos);
    EXPECT_GT(self->start, 0u);
}
