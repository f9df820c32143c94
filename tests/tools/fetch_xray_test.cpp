// scripts/fetch-xray.sh on a tree of its own: which core it installs, where the assets come
// from, and that a repeated run leaves everything as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace fs = std::filesystem;

namespace {

class FetchXray : public TempHomeTest {
  protected:
    void SetUp() override {
        if (fs::exists("/usr/bin/xray") || fs::exists("/bin/xray"))
            GTEST_SKIP() << "an Xray executable on the standard PATH always wins";
        tree_ = tempHome_.root() / "tree";
        fs::create_directories(tree_ / "lib/kavelo");
        for (const char* p : {"kavelo-core-launcher", "kavelo-geo-assets"})
            fs::copy_file(tool::buildPath(std::string("lib/kavelo/") + p),
                          tree_ / "lib/kavelo" / p);
        // The core with a tun inbound as the build made it: the script finds it up to date
        // instead of building it again.
        fs::copy(tool::buildPath("lib/kavelo/tun-core"), tree_ / "lib/kavelo/tun-core");
    }
    tool::Result fetch(const tool::Env& extra = {}) {
        tool::Env env = {
            {"PATH", "/usr/bin:/bin"}, {"XRAY_BIN", tool::unset}, {"XRAY_ASSETS", tool::unset}};
        for (const auto& [k, v] : extra) env[k] = v;
        return tool::run({"/bin/bash", std::string(KAVELO_SOURCE_DIR) + "/scripts/fetch-xray.sh",
                          tree_.string()},
                         "", env);
    }
    fs::path core() const { return tree_ / "lib/kavelo/kavelo-core"; }
    fs::path asset(const char* name) const { return tree_ / "share/kavelo/xray" / name; }

    fs::path tree_;
};

}  // namespace

TEST_F(FetchXray, WithoutXrayV2rayServesBehindTheLauncherWithGeneratedAssets) {
    tool::Result r = fetch();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(core()), "kavelo-core-launcher");
    EXPECT_EQ(fs::read_symlink(tree_ / "lib/kavelo/v2ray/kavelo-core"), "/usr/bin/v2ray");
    EXPECT_TRUE(fs::exists(tree_ / "lib/kavelo/tun-core/kavelo-core"));
    // The generated list names are there in the protobuf text.
    EXPECT_NE(slurp(asset("geoip.dat")).find("PRIVATE"), std::string::npos);
    EXPECT_NE(slurp(asset("geosite.dat")).find("CATEGORY-RU"), std::string::npos);
    EXPECT_NE(slurp(asset("geosite.dat")).find("xn--p1ai"), std::string::npos);

    struct stat before {
    }, after{};
    lstat(asset("geoip.dat").c_str(), &before);
    r = fetch();
    ASSERT_EQ(r.status, 0) << r.err;
    lstat(asset("geoip.dat").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged asset file is not rewritten";
    EXPECT_EQ(fs::read_symlink(core()), "kavelo-core-launcher");
}

TEST_F(FetchXray, AnXrayExecutableIsCopiedWithTheAssetsBesideIt) {
    fs::path src = tempHome_.root() / "xray-dist";
    fs::create_directories(src);
    std::ofstream(src / "xray") << "#!/bin/sh\necho fake core\n";
    fs::permissions(src / "xray", fs::perms::owner_all);
    std::ofstream(src / "geoip.dat") << "real geoip";
    std::ofstream(src / "geosite.dat") << "real geosite";

    ASSERT_EQ(fetch().status, 0);  // first the launcher, then Xray replaces it
    tool::Result r = fetch({{"XRAY_BIN", (src / "xray").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(core()));
    EXPECT_EQ(slurp(core()), slurp(src / "xray"));
    EXPECT_TRUE((fs::status(core()).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(slurp(asset("geoip.dat")), "real geoip");
    EXPECT_EQ(slurp(asset("geosite.dat")), "real geosite");

    // Found on PATH just the same.
    std::ofstream(src / "xray", std::ios::app) << "# v2\n";
    r = fetch({{"PATH", src.string() + ":/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(core()), slurp(src / "xray"));

    // Without it again: back to the launcher and the generated assets.
    r = fetch();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(core()), "kavelo-core-launcher");
    EXPECT_NE(slurp(asset("geoip.dat")).find("PRIVATE"), std::string::npos);
}

TEST_F(FetchXray, AnUnusableXrayBinIsAnError) {
    tool::Result r = fetch({{"XRAY_BIN", (tempHome_.root() / "missing-xray").string()}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("is not an executable"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(core()));
}
