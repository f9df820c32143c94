#include "tun/tun_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

    auto dns = makeResolvConfDns(file);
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
    // A second revert has nothing left to restore.
    put(file, "nameserver 203.0.113.9\n");
    dns->revert();
    EXPECT_EQ(slurp(file), "nameserver 203.0.113.9\n");
}

TEST(ResolvConfDns, KeepsTheTextOfAnotherWriterAndFailsWithoutAFile) {
    TempDir dir;
    const fs::path file = dir.path / "resolv.conf";
    put(file, "nameserver 192.0.2.53\n");
    auto dns = makeResolvConfDns(file);
    ASSERT_TRUE(dns->set("tun0", servers));
    // A network manager writes its resolver while the tunnel is up: its text is the newer one.
    put(file, "nameserver 198.51.100.7\n");
    EXPECT_FALSE(dns->active());
    dns->revert();
    EXPECT_EQ(slurp(file), "nameserver 198.51.100.7\n");

    auto missing = makeResolvConfDns(dir.path / "none");
    EXPECT_FALSE(missing->set("tun0", servers));
    EXPECT_FALSE(missing->active());
    missing->revert();
    EXPECT_FALSE(fs::exists(dir.path / "none"));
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
