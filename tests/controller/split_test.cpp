// Split tunnelling end to end: the controller on a manual loop and kavelo-cli connect, the real
// helper and cores, the chosen applications as desktop entries of the test's own, in network
// and mount namespaces each test makes. Where a connection arrives shows at the origin, which
// answers with the address it saw: the server's exit through the tunnel, the client's own
// address outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "controller/controller.h"
#include "core/xray.h"
#include "platform/manual_loop.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "support/controller_fixture.h"
#include "support/files.h"
#include "support/recording_host.h"
#include "support/run_tool.h"
#include "support/tun_world.h"
#include "support/v2ray_core.h"
#include "support/xdg_apps.h"
#include "sysproxy/desktop_fixture.h"
#include "test_paths.h"
#include "tun/tun_cgroup.h"
#include "tun/tun_link.h"
#include "tun/tun_split.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tunworld;

const char* const fetchId = "org.example.Fetch.desktop";
const char* const idleId = "org.example.Idle.desktop";

// One controller as the shell holds it, with the server `node` and the page shown.
struct Client : HeldController {
    explicit Client(const Json& node) {
        EXPECT_TRUE(Paths::write(Paths::nodesFile(), J::str(Json::array({node}))));
        create(true);
        knowAllPings();
    }
    // Turns the loop until `done`; also what changes outside it (a file, a process) is seen.
    bool until(const std::function<bool()>& done, MainLoop::Duration limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (loop->runUntil(done, 50ms)) return true;
        return false;
    }
    // The split event that follows the application of the mode now being applied.
    Json applied() {
        host->clear();
        c->applySplit();
        Json last;
        until([&] {
            last = host->last("split");
            return !last.is_null();
        });
        return last;
    }
    // A command run while the loop turns, as the program's own loop would go on meanwhile.
    template <class F>
    auto meanwhile(F f) {
        auto done = std::async(std::launch::async, f);
        until([&] { return done.wait_for(0s) == std::future_status::ready; }, 90s);
        return done.get();
    }
};

// kavelo-cli split-run -- ARGS, as a user runs it from a terminal.
tool::Result splitRun(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool::buildPath("bin/kavelo-cli"), "split-run", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool::run(argv);
}

tool::Result curlOrigin() {
    return splitRun({"/usr/bin/curl", "-s", "--max-time", "10", originUrl()});
}

// The cgroup v2 path of a process, "" when it is gone.
std::string groupOf(pid_t pid) {
    return TunHelper::Cgroup::v2Path(slurp("/proc/" + std::to_string(pid) + "/cgroup"))
        .value_or("");
}

// Groups of the feature made by the helpers `pids`.
std::vector<std::string> splitGroups(const std::vector<pid_t>& pids) {
    std::vector<std::string> out;
    auto mount = TunHelper::Cgroup::v2Mount();
    if (!mount) return out;
    for (const auto& e : fs::directory_iterator(*mount)) {
        const std::string name = e.path().filename();
        for (pid_t p : pids)
            if (name.starts_with(std::string(TunHelper::splitGroupPrefix) + std::to_string(p) +
                                 "."))
                out.push_back(name);
    }
    return out;
}

// Nothing of the feature in this network namespace, and no group of `helpers` on the machine.
void expectNothingLeft(const std::vector<pid_t>& helpers) {
    EXPECT_EQ(tool::run({"/usr/sbin/nft", "list", "tables"}).out.find(TunHelper::splitTable),
              std::string::npos);
    const std::string rules = tool::run({"/usr/sbin/ip", "-4", "rule", "show"}).out;
    EXPECT_EQ(rules.find(std::to_string(TunHelper::splitRulePriority)), std::string::npos) << rules;
    EXPECT_EQ(tool::run({"/usr/sbin/ip", "-4", "route", "show", "table",
                         std::to_string(TunHelper::splitRouteTable)})
                  .out,
              "");
    EXPECT_EQ(splitGroups(helpers), std::vector<std::string>{});
    EXPECT_EQ(tunDevice(), "");
    EXPECT_EQ(askDirect(), clientAddr);
}

// A program with its standard input and output on pipes, started from the calling thread (so in
// its namespaces); its lines read as they come.
class Piped {
  public:
    explicit Piped(const std::vector<std::string>& argv) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        write_ = in[1];
        read_ = out[0];
    }
    ~Piped() {
        closeInput();
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_);
    }
    void send(const Json& command) {
        const std::string line = J::str(command) + "\n";
        EXPECT_EQ(::write(write_, line.data(), line.size()), ssize_t(line.size()));
    }
    void closeInput() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // The next line holding every one of `parts`; nothing after `limit`.
    std::optional<std::string> waitFor(const std::vector<std::string>& parts,
                                       std::chrono::seconds limit = 60s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                        return line.find(p) != std::string::npos;
                    }))
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{read_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(read_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, size_t(n));
        }
    }
    // The exit status once it has ended, -1 when it has not within `limit`.
    int wait(std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int write_ = -1, read_ = -1;
    std::string buffer_;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SplitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces and the helper need root";
        ASSERT_TRUE(Xray::installed());
        // GLib reads the data directories once: before anything asks it.
        apps.use();
        const fs::path bin = apps.system() / "bin";
        fs::create_directories(bin);
        fetchOut = apps.system() / "fetched";
        apps.entry(fetchId, "Name=Fetch\nExec=/usr/bin/curl -s --max-time 10 -o " +
                                fetchOut.string() + " " + originUrl() + "\n");
        // A program of its own file, so that its processes are told by their program.
        idle = bin / "kv-idle";
        fs::copy_file("/bin/sleep", idle);
        apps.entry(idleId, "Name=Idle\nExec=" + idle.string() + " 60\n");
    }
    void TearDown() override {
        TunLink::replaceSharedForTesting({});
        // Cgroups are the whole machine's: what a failed case left of its helpers goes here.
        auto mount = TunHelper::Cgroup::v2Mount();
        if (!mount) return;
        for (const auto& name : splitGroups(helpersSeen)) {
            const fs::path dir = fs::path(*mount) / name;
            for (pid_t p : TunHelper::Cgroup::procs(dir.string()))
                std::ofstream(fs::path(*mount) / "cgroup.procs") << p;
            ::rmdir(dir.c_str());
        }
    }
    // Helpers whose groups TearDown removes if they are still there.
    std::vector<pid_t> helpersSeen;

    Desktop desktop;
    XdgApps apps;
    fs::path fetchOut;
    fs::path idle;
};

TEST_F(SplitTest, BypassSendsTheChosenApplicationsDirectAndOnlyTheReverseWithoutAReconnect) {
    inTunWorld([&](FarSide&, const std::string& userId) {
        ASSERT_TRUE(apps.inUse());
        Client c{entry(userId)};
        c->serveSplitSocket();
        EXPECT_EQ(fs::status(Paths::data("split.sock")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Before any connection: a message and a failure, the command not run.
        auto early = c.meanwhile([] { return splitRun({"/bin/echo", "ran"}); });
        EXPECT_EQ(early.status, 1);
        EXPECT_EQ(early.out, "");
        EXPECT_NE(early.err.find("подключитесь в режиме TUN"), std::string::npos) << early.err;

        c->splitRun(fetchId);
        EXPECT_EQ(c.lastToast(),
                  "Раздельное туннелирование работает при подключении в режиме "
                  "TUN — подключитесь в режиме TUN");

        c->settings->splitMode = "bypass";
        c->settings->splitApps = {idleId, fetchId};
        c->mode = "tun";
        c->selected = "p0";
        c->connect();
        ASSERT_TRUE(c.until([&] { return c->connected && !c->busy && c->splitActive; }))
            << c.lastToast();
        EXPECT_EQ(c.host->last("split"), (Json{{"evt", "split"}, {"active", true}, {"error", ""}}));
        const auto helpers = helperPids();
        helpersSeen = helpers;
        ASSERT_EQ(helpers.size(), 1u);
        const auto core = c->proc;

        // bypass: everything else through the server, the chosen ones from the client's address.
        EXPECT_EQ(askDirect(), serverExit);
        auto direct = c.meanwhile(curlOrigin);
        EXPECT_EQ(direct.status, 0) << direct.err;
        EXPECT_EQ(direct.out, clientAddr);
        EXPECT_EQ(c.meanwhile([] { return splitRun({"/bin/sh", "-c", "exit 7"}); }).status, 7);
        auto missing = c.meanwhile([] { return splitRun({"/no/such/program"}); });
        EXPECT_EQ(missing.status, 127);
        EXPECT_NE(missing.err.find("/no/such/program"), std::string::npos) << missing.err;

        // A launch from the page: held until moved, so even its first connection goes direct.
        c->splitRun(fetchId);
        ASSERT_TRUE(c.until([&] { return !slurp(fetchOut).empty(); }));
        EXPECT_EQ(slurp(fetchOut), clientAddr);
        ASSERT_TRUE(c.until([&] { return c.lastToast().find("Fetch") != std::string::npos; }));
        EXPECT_EQ(c.lastToast(),
                  "«Fetch» закрылось сразу после запуска — вероятно, оно уже было "
                  "открыто и передало запуск копии вне раздельного "
                  "туннелирования. Закройте приложение полностью и запустите "
                  "его снова отсюда");
        // One that stays is named; it runs in the group.
        c->splitRun(idleId);
        ASSERT_TRUE(c.until([&] { return c.lastToast().find("Idle") != std::string::npos; }));
        EXPECT_EQ(c.lastToast(), "«Idle» запущено с раздельным туннелированием");
        pid_t launched = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) == idle)
                launched = std::stoi(e.path().filename());
        }
        ASSERT_GT(launched, 0);
        EXPECT_NE(groupOf(launched).find(TunHelper::splitGroupPrefix), std::string::npos);
        ::kill(launched, SIGKILL);
        c->splitRun("org.example.Missing.desktop");
        ASSERT_TRUE(c.until([&] { return c.lastToast().find("Missing") != std::string::npos; }));

        // A chosen application started outside is found by its program and moved.
        tool::Child outside({idle.string(), "60"}, "", {});
        const std::string before = groupOf(outside.pid());
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(c.until([&] {
            c.loop->advance(2s);
            c->netQ.drain();
            return groupOf(outside.pid()).find(TunHelper::splitGroupPrefix) != std::string::npos;
        })) << groupOf(outside.pid());
        c.loop->advance(2s);

        // only: the reverse, at once, on the same core.
        c->settings->splitMode = "only";
        EXPECT_EQ(c.applied()["active"], true);
        EXPECT_EQ(c->proc, core);
        EXPECT_TRUE(core->running());
        EXPECT_EQ(askDirect(), clientAddr);
        auto tunnelled = c.meanwhile(curlOrigin);
        EXPECT_EQ(tunnelled.out, serverExit) << tunnelled.err;

        // off: everything through the tunnel again, the moved process back where it was.
        c->settings->splitMode = "off";
        EXPECT_EQ(c.applied(), (Json{{"evt", "split"}, {"active", false}, {"error", ""}}));
        EXPECT_EQ(groupOf(outside.pid()), before);
        EXPECT_EQ(askDirect(), serverExit);
        auto off = c.meanwhile([] { return splitRun({"/bin/echo", "ran"}); });
        EXPECT_EQ(off.status, 1);
        EXPECT_NE(off.err.find("выключено"), std::string::npos) << off.err;

        c->settings->splitMode = "bypass";
        EXPECT_EQ(c.applied()["active"], true);
        EXPECT_EQ(c.meanwhile(curlOrigin).out, clientAddr);
        ASSERT_TRUE(c.until([&] {
            c.loop->advance(2s);
            c->netQ.drain();
            return groupOf(outside.pid()).find(TunHelper::splitGroupPrefix) != std::string::npos;
        }));

        c->disconnect();
        c.settle();
        EXPECT_FALSE(c->splitActive);
        EXPECT_EQ(c.host->last("split")["active"], false);
        EXPECT_EQ(groupOf(outside.pid()), before);
        expectNothingLeft(helpers);
        EXPECT_EQ(c.meanwhile([] { return splitRun({"/bin/true"}); }).status, 1);
        EXPECT_TRUE(c->proc == nullptr);
        EXPECT_EQ(core->running(), false);
        outside.stop();
        c->cleanup();
        EXPECT_FALSE(fs::exists(Paths::data("split.sock")));
    });
}

TEST_F(SplitTest, ConnectWithSplitOnlyTunnelsOnlyWhatSplitRunStartsAndLeavesNothingAtItsEnd) {
    inTunWorld(
        [&](FarSide&, const std::string& userId) {
            const fs::path sub = Paths::dataDir() / "sub.json";
            std::ofstream(sub) << J::str(Json::array({entry(userId)}));
            EXPECT_EQ(tool::run({tool::buildPath("bin/kavelo-cli"), "connect", "--mode", "proxy",
                                 "--split", "only", sub.string()})
                          .status,
                      2);
            tool::Child cli({tool::buildPath("bin/kavelo-cli"), "connect", "--mode", "tun",
                             "--split", "only", "--server", "p0", sub.string()},
                            "", {});
            // Answered once the tunnel is up with the mode applied.
            tool::Result probe;
            for (int i = 0; i < 300; ++i) {
                probe = splitRun({"/bin/true"});
                if (probe.status == 0 || !cli.running()) break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_EQ(probe.status, 0) << probe.err << slurp(Paths::appLog());
            const auto helpers = helperPids();
            helpersSeen = helpers;
            EXPECT_EQ(helpers.size(), 1u);

            EXPECT_EQ(askDirect(), clientAddr);
            auto tunnelled = curlOrigin();
            EXPECT_EQ(tunnelled.status, 0) << tunnelled.err;
            EXPECT_EQ(tunnelled.out, serverExit);
            EXPECT_EQ(splitRun({"/bin/sh", "-c", "exit 3"}).status, 3);
            // Not stored: the next run has split tunnelling off.
            EXPECT_EQ(Settings::load()->splitMode, "off");

            EXPECT_EQ(cli.stop(), 0);
            EXPECT_TRUE(helpersGoneWithin(2s));
            EXPECT_FALSE(fs::exists(Paths::data("split.sock")));
            expectNothingLeft(helpers);
            EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
        },
        false);
}

}  // namespace

TEST_F(SplitTest, ALostHelperAndAQuitLeaveNothingOfTheFeature) {
    inTunWorld([&](FarSide&, const std::string& userId) {
        ASSERT_TRUE(apps.inUse());
        Client c{entry(userId)};
        c->serveSplitSocket();
        c->settings->splitMode = "bypass";
        c->settings->splitApps = {idleId};
        c->mode = "tun";
        c->selected = "p0";
        tool::Child outside({idle.string(), "60"}, "", {});
        const std::string before = groupOf(outside.pid());
        auto moved = [&] {
            return c.until([&] {
                c.loop->advance(2s);
                c->netQ.drain();
                return groupOf(outside.pid()).find(TunHelper::splitGroupPrefix) !=
                       std::string::npos;
            });
        };
        c->connect();
        ASSERT_TRUE(c.until([&] { return c->connected && !c->busy && c->splitActive; }))
            << c.lastToast();
        ASSERT_TRUE(moved()) << groupOf(outside.pid());
        const auto lost = helperPids();
        helpersSeen = lost;
        ASSERT_EQ(lost.size(), 1u);

        // Killed outright: the tunnel watch ends the session and split tunnelling with it.
        ::kill(lost[0], SIGKILL);
        helpersGoneWithin(2s);
        ASSERT_TRUE(c.until([&] {
            c.loop->advance(3s);
            return !c->connected;
        }));
        c.settle();
        EXPECT_FALSE(c->splitActive);
        EXPECT_EQ(c.host->last("split")["active"], false);
        EXPECT_EQ(c.meanwhile([] { return splitRun({"/bin/true"}); }).status, 1);

        // The next session's helper first removes what the killed one left.
        c->connect();
        ASSERT_TRUE(c.until([&] { return c->connected && !c->busy && c->splitActive; }))
            << c.lastToast();
        EXPECT_EQ(splitGroups(lost), std::vector<std::string>{});
        ASSERT_TRUE(moved()) << groupOf(outside.pid());
        EXPECT_EQ(c.meanwhile(curlOrigin).out, clientAddr);
        auto helpers = helperPids();
        helpersSeen.insert(helpersSeen.end(), helpers.begin(), helpers.end());
        ASSERT_EQ(helpers.size(), 1u);

        // Quitting (also how a power-off ends) shuts the link: the helper undoes it all.
        c->cleanup();
        EXPECT_TRUE(helpersGoneWithin(4s));
        EXPECT_FALSE(fs::exists(Paths::data("split.sock")));
        EXPECT_EQ(groupOf(outside.pid()), before);
        helpers.insert(helpers.end(), lost.begin(), lost.end());
        expectNothingLeft(helpers);
        outside.stop();
    });
}

TEST_F(SplitTest, TheBridgeChangesTheModeOfTheRunningConnectionWithoutAReconnect) {
    inTunWorld(
        [&](FarSide&, const std::string& userId) {
            ASSERT_TRUE(Paths::write(Paths::nodesFile(), J::str(Json::array({entry(userId)}))));
            Piped bridge({tool::buildPath("bin/kavelo-cli"), "bridge"});
            bridge.send({{"cmd", "ready"}});
            bridge.send({{"cmd", "mode"}, {"v", "tun"}});
            bridge.send({{"cmd", "select"}, {"tag", "p0"}});
            bridge.send({{"cmd", "connect"}});
            ASSERT_TRUE(bridge.waitFor({"\"evt\":\"state\"", "\"connected\":true"}))
                << slurp(Paths::appLog());
            EXPECT_EQ(askDirect(), serverExit);

            bridge.send({{"cmd", "setSplitMode"}, {"v", "bypass"}});
            ASSERT_TRUE(bridge.waitFor({"\"evt\":\"split\"", "\"active\":true"}));
            EXPECT_EQ(askDirect(), serverExit);
            EXPECT_EQ(curlOrigin().out, clientAddr);

            bridge.send({{"cmd", "setSplitMode"}, {"v", "only"}});
            ASSERT_TRUE(bridge.waitFor({"\"evt\":\"settings\"", "\"splitMode\":\"only\""}));
            ASSERT_TRUE(bridge.waitFor({"\"evt\":\"split\"", "\"active\":true"}));
            EXPECT_EQ(askDirect(), clientAddr);
            EXPECT_EQ(curlOrigin().out, serverExit);
            // One connection all along: the mode changed under it.
            const std::string log = slurp(Paths::appLog());
            EXPECT_EQ(count(log, "Подключено:"), 1u) << log;
            EXPECT_EQ(count(log, "TUN поднят"), 1u) << log;
            const auto helpers = helperPids();
            helpersSeen = helpers;

            bridge.closeInput();
            EXPECT_EQ(bridge.wait(), 0);
            EXPECT_TRUE(helpersGoneWithin(4s));
            EXPECT_FALSE(fs::exists(Paths::data("split.sock")));
            expectNothingLeft(helpers);
        },
        false);
}
