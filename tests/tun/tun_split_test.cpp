// What the helper's split tunnelling reads from the system: where the cgroup v2 hierarchy is,
// a process's facts, and the main table's routes it copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tun/tun_cgroup.h"
#include "tun/tun_split.h"

namespace {

using Routes = std::vector<std::vector<std::string>>;

TEST(TunSplitSystem, FindsTheWholeV2HierarchyAndAProcessOfAnyName) {
    const std::string hybrid =
        "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
    const struct {
        std::string mountinfo;
        std::optional<std::string> found;
    } cases[] = {
        {hybrid, "/sys/fs/cgroup/unified"},
        {"30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup"},
        // The standard place wins; a mount of a subtree is no view of the whole hierarchy.
        {"50 1 0:39 / /mnt/cg\\040two rw - cgroup2 none rw\n"
         "51 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup"},
        {"50 1 0:39 / /mnt/cg\\040two rw - cgroup2 none rw\n", "/mnt/cg two"},
        {"50 1 0:39 /user.slice /mnt/sub rw - cgroup2 none rw\n", std::nullopt},
        {"33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", std::nullopt},
        {"", std::nullopt},
        {"garbage\n1 2 3\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TunHelper::Cgroup::v2Mount(c.mountinfo), c.found) << c.mountinfo;

    EXPECT_EQ(TunHelper::Cgroup::v2Path("1:name=systemd:/\n0::/user.slice/app.scope\n"),
              "/user.slice/app.scope");
    for (const char* bad : {"1:cpu:/\n", "0::relative\n", "0::/a/../b\n", "0::/a//b\n"})
        EXPECT_EQ(TunHelper::Cgroup::v2Path(bad), std::nullopt) << bad;

    // A name with spaces and parentheses does not shift the fields after it.
    const std::string stat =
        "4242 (a) b (c) S 17 4242 4242 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 987654 1 1\n";
    auto p = TunHelper::Cgroup::parseProcess(stat, "Name:\tx\nUid:\t1000\t0\t0\t0\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, 'S');
    EXPECT_EQ(p->ppid, 17);
    EXPECT_EQ(p->start, 987654u);
    EXPECT_EQ(p->ruid, 1000u);
    EXPECT_EQ(p->euid, 0u);
    EXPECT_FALSE(TunHelper::Cgroup::parseProcess(stat, "Name:\tx\n"));
    EXPECT_FALSE(TunHelper::Cgroup::parseProcess("4242 (x S 1", "Uid:\t1\t1\t1\t1\n"));
}

TEST(TunSplitSystem, CopiesTheMainTableWithoutTheTunnelsRoutes) {
    const std::string main = R"([
      {"dst":"default","gateway":"192.0.2.1","dev":"wlan0","protocol":"dhcp","metric":600,"flags":[]},
      {"dst":"192.0.2.0/24","dev":"wlan0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.2","flags":[]},
      {"dst":"1.0.0.0/8","dev":"tun0","scope":"link","flags":["linkdown"]},
      {"dst":"10.77.77.1","dev":"tun0","protocol":"kernel","scope":"link","prefsrc":"10.77.77.2","flags":[]},
      {"dst":"198.51.100.0/24","flags":[],"nexthops":[{"gateway":"192.0.2.1","dev":"wlan0","weight":1,"flags":[]},
                                                      {"gateway":"192.0.2.9","dev":"wlan0","weight":2,"flags":[]}]},
      {"dst":"198.51.101.0/24","flags":[],"nexthops":[{"dev":"tun0","weight":1,"flags":[]}]},
      {"type":"unreachable","dst":"203.0.113.0/24","metric":5,"flags":[]},
      {"type":"broadcast","dst":"192.0.2.255","dev":"wlan0","flags":[]},
      {"dst":"10.1.0.0/16","gateway":"10.0.0.1","dev":"eth0","flags":["onlink"]},
      {"dst":"10.2.0.0/16","dev":"eth0 table 1","flags":[]},
      {"dst":"-10.3.0.0/16","dev":"eth0","flags":[]},
      "not a route"
    ])";
    const Routes expected = {
        {"default", "via", "192.0.2.1", "dev", "wlan0", "proto", "dhcp", "metric", "600"},
        {"192.0.2.0/24", "dev", "wlan0", "proto", "kernel", "scope", "link", "src", "192.0.2.2"},
        {"198.51.100.0/24", "nexthop", "via", "192.0.2.1", "dev", "wlan0", "weight", "1", "nexthop",
         "via", "192.0.2.9", "dev", "wlan0", "weight", "2"},
        {"unreachable", "203.0.113.0/24", "metric", "5"},
        {"10.1.0.0/16", "via", "10.0.0.1", "dev", "eth0", "onlink"},
    };
    EXPECT_EQ(TunHelper::splitRoutes(main, "tun0"), expected);
    EXPECT_TRUE(TunHelper::splitRoutes("{}", "tun0").empty());
    EXPECT_TRUE(TunHelper::splitRoutes("not json", "tun0").empty());
}

}  // namespace
