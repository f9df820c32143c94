#include "tun/tun_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> servers = {"1.1.1.1", "8.8.8.8"};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kavelo-dns-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ResolvConfDns, RewritesInPlaceAndRestoresByteForByte) {
    TempDir dir;
    const fs::path file = dir.path / "resolv.conf";
    // No final line end, a comment, options: all must come back unchanged.
    const std::string original = "# local\nnameserver 192.0.2.53\noptions edns0\nsearch lan";
    put(file, original);
    const ino_t before = inode(file);

    auto dns = makeResolvConfDns(file, dir.path / "state");
    EXPECT_FALSE(dns->active());
    ASSERT_TRUE(dns->set("tun0", servers));
    EXPECT_TRUE(dns->active());
    const std::string written = slurp(file);
    EXPECT_NE(written.find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);
    EXPECT_EQ(written.find("192.0.2.53"), std::string::npos);
    EXPECT_EQ(inode(file), before);

    dns->revert();
    EXPECT_EQ(slurp(file), original);
    EXPECT_EQ(inode(file), before);
    EXPECT_FALSE(dns->active());
    EXPECT_FALSE(fs::exists(dir.path / "state/resolv.conf.orig"));
    // A second revert has nothing left to restore.
    put(file, "nameserver 203.0.113.9\n");
    dns->revert();
    EXPECT_EQ(slurp(file), "nameserver 203.0.113.9\n");
}

TEST(ResolvConfDns, KeepsTheTextOfAnotherWriterAndFailsWithoutAFile) {
    TempDir dir;
    const fs::path file = dir.path / "resolv.conf";
    put(file, "nameserver 192.0.2.53\n");
    auto dns = makeResolvConfDns(file, dir.path / "state");
    ASSERT_TRUE(dns->set("tun0", servers));
    // A network manager writes its resolver while the tunnel is up: its text is the newer one.
    put(file, "nameserver 198.51.100.7\n");
    EXPECT_FALSE(dns->active());
    dns->revert();
    EXPECT_EQ(slurp(file), "nameserver 198.51.100.7\n");

    EXPECT_FALSE(fs::exists(dir.path / "state/resolv.conf.orig"));

    auto missing = makeResolvConfDns(dir.path / "none", dir.path / "state");
    EXPECT_FALSE(missing->set("tun0", servers));
    EXPECT_FALSE(missing->active());
    missing->revert();
    EXPECT_FALSE(fs::exists(dir.path / "none"));
}

// The helper's memory is gone (killed): only what the state directory holds is left.
TEST(ResolvConfDns, TheOriginalOutlivesAKilledHelper) {
    TempDir dir;
    const fs::path file = dir.path / "resolv.conf", state = dir.path / "state";
    const std::string original = "nameserver 192.0.2.53\noptions rotate";
    put(file, original);
    makeResolvConfDns(file, state)->set("tun0", servers);
    const std::string tunnels = slurp(file);
    ASSERT_NE(tunnels.find("nameserver 1.1.1.1"), std::string::npos);

    // Kept by root alone, as a plain file in a directory nobody else may enter.
    struct stat st {};
    ASSERT_EQ(lstat((state / "resolv.conf.orig").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(state / "resolv.conf.orig"), original);

    // The next helper's start puts it back, once.
    EXPECT_TRUE(restoreResolvConf(file, state));
    EXPECT_EQ(slurp(file), original);
    EXPECT_FALSE(fs::exists(state / "resolv.conf.orig"));
    EXPECT_TRUE(restoreResolvConf(file, state));
    EXPECT_EQ(slurp(file), original);

    // A helper that sets the servers over a killed one's text keeps the user's original, not
    // the tunnel's.
    makeResolvConfDns(file, state)->set("tun0", servers);
    auto next = makeResolvConfDns(file, state);
    ASSERT_TRUE(next->set("tun1", servers));
    EXPECT_TRUE(next->active());
    next->revert();
    EXPECT_EQ(slurp(file), original);
    EXPECT_FALSE(fs::exists(state / "resolv.conf.orig"));

    // A network manager that wrote the file after the kill has the newer word.
    makeResolvConfDns(file, state)->set("tun0", servers);
    put(file, "nameserver 198.51.100.7\n");
    EXPECT_TRUE(restoreResolvConf(file, state));
    EXPECT_EQ(slurp(file), "nameserver 198.51.100.7\n");
    EXPECT_FALSE(fs::exists(state / "resolv.conf.orig"));

    // No state directory: nothing to put back.
    EXPECT_TRUE(restoreResolvConf(file, dir.path / "none"));
}

TEST(ResolvConfDns, TheCopyIsNeverWrittenOrReadThroughALink) {
    TempDir dir;
    const fs::path file = dir.path / "resolv.conf", elsewhere = dir.path / "elsewhere";
    const std::string original = "nameserver 192.0.2.53\n";
    put(file, original);
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);

    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // the state directory to give
    };
    const Case cases[] = {
        {"the directory is a link",
         [&] {
             fs::create_directory_symlink(elsewhere, dir.path / "link");
             return dir.path / "link";
         }},
        {"the directory is open to others",
         [&] {
             fs::create_directory(dir.path / "open");
             fs::permissions(dir.path / "open", fs::perms::all, fs::perm_options::replace);
             return dir.path / "open";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path state = c.prepare();
        auto dns = makeResolvConfDns(file, state);
        // Without a safe copy the file is not touched at all.
        EXPECT_FALSE(dns->set("tun0", servers));
        EXPECT_EQ(slurp(file), original);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // A link in the copy's place is dropped without being followed.
    const fs::path state = dir.path / "state";
    auto dns = makeResolvConfDns(file, state);
    ASSERT_TRUE(dns->set("tun0", servers));
    const fs::path target = elsewhere / "secret";
    put(target, "root's own\n");
    fs::remove(state / "resolv.conf.orig");
    fs::create_symlink(target, state / "resolv.conf.orig");
    EXPECT_TRUE(restoreResolvConf(file, state));
    EXPECT_NE(slurp(file).find("nameserver 1.1.1.1"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(state / "resolv.conf.orig"));
    EXPECT_EQ(slurp(target), "root's own\n");

    // And a link where the temporary copy is written is replaced, not written through.
    put(file, original);
    fs::create_symlink(target, state / "resolv.conf.orig.tmp");
    auto again = makeResolvConfDns(file, state);
    ASSERT_TRUE(again->set("tun0", servers));
    EXPECT_EQ(slurp(target), "root's own\n");
    EXPECT_EQ(slurp(state / "resolv.conf.orig"), original);
    again->revert();
    EXPECT_EQ(slurp(file), original);
}

// resolved cannot run on this machine (no system bus, and installing it would take the
// machine's DNS away): a stand-in keeps per-link state as resolvectl shows it.
const char* fakeResolvectl = R"SH(#!/bin/sh
state="$(dirname "$0")/state"
echo "$*" >> "$(dirname "$0")/calls"
case "$1" in
  --no-pager) exit 0 ;;
  dns) if [ $# -gt 2 ]; then link=$2; shift 2; echo "$*" > "$state.$link"; exit 0; fi
       [ -f "$state.$2" ] && echo "Link 7 ($2): $(cat "$state.$2")" || echo "Link 7 ($2):"; exit 0 ;;
  domain) [ -f "$(dirname "$0")/fail-domain" ] && exit 1; exit 0 ;;
  default-route) exit 0 ;;
  revert) rm -f "$state.$2"; exit 0 ;;
esac
exit 1
)SH";

TEST(ResolvedDns, PublishesPerLinkConfirmsAndReverts) {
    TempDir dir;
    const fs::path tool = dir.path / "resolvectl";
    put(tool, fakeResolvectl);
    fs::permissions(tool, fs::perms::owner_all);
    EXPECT_TRUE(resolvedAnswers(tool));
    EXPECT_FALSE(resolvedAnswers((dir.path / "missing").string()));

    auto dns = makeResolvedDns(tool);
    ASSERT_TRUE(dns->set("tun3", servers));
    EXPECT_TRUE(dns->active());
    dns->revert();
    EXPECT_FALSE(dns->active());
    EXPECT_EQ(slurp(dir.path / "calls"),
              "--no-pager status\n"
              "dns tun3 1.1.1.1 8.8.8.8\ndomain tun3 ~.\ndefault-route tun3 yes\ndns tun3\n"
              "revert tun3\n");

    // A step that fails leaves nothing published.
    put(dir.path / "fail-domain", "");
    fs::remove(dir.path / "calls");
    EXPECT_FALSE(dns->set("tun3", servers));
    EXPECT_FALSE(dns->active());
    EXPECT_EQ(slurp(dir.path / "calls"), "dns tun3 1.1.1.1 8.8.8.8\ndomain tun3 ~.\nrevert tun3\n");
}

}  // namespace
