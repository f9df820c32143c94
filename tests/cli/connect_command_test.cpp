// kavelo-cli connect as a user runs it: the built program, a subscription file, GNOME's settings
// in a keyfile, the real helper and cores, in a network namespace the test makes. In TUN mode the
// program runs as an ordinary user and brings its helper up through pkexec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/xray.h"
#include "platform/process.h"
#include "storage/paths.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/run_tool.h"
#include "support/tun_world.h"
#include "support/vpn_world.h"
#include "sysproxy/desktop_fixture.h"
#include "test_paths.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program's standard output, line by line, as it comes.
class Running {
  public:
    // `asUser`, when given, is the setpriv options that start the program as another user.
    // `input`, when given, is duplicated onto its standard input.
    // `env` entries ("NAME=value") replace those of this program's environment.
    explicit Running(const std::vector<std::string>& args,
                     const std::vector<std::string>& asUser = {}, int input = -1,
                     const std::vector<std::string>& env = {}) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        Process::Options o;
        const fs::path cli = fs::path(KAVELO_BUILD_DIR) / "bin/kavelo-cli";
        if (asUser.empty()) {
            o.executable = cli;
            o.args = args;
        } else {
            o.executable = "/usr/bin/setpriv";
            o.args = asUser;
            o.args.push_back(cli.string());
            o.args.insert(o.args.end(), args.begin(), args.end());
        }
        auto replaced = [&](const std::string& e) {
            return std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
                return e.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
            });
        };
        for (char** e = environ; e && *e; ++e)
            if (!replaced(*e)) o.env.emplace_back(*e);
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.outputFd = fds[1];
        o.stdinFd = input;
        std::string error;
        process_ = Process::spawn(o, error);
        ::close(fds[1]);
        EXPECT_TRUE(process_) << error;
    }
    ~Running() {
        if (process_ && process_->running()) {
            process_->kill();
            process_->waitFor(5s);
        }
        ::close(read_);
    }
    pid_t pid() const { return process_->pid(); }

    // Reads lines until one holds `text`; false after `limit`.
    bool waitForLine(const std::string& text, std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                lines.push_back(buffer_.substr(0, nl));
                buffer_.erase(0, nl + 1);
                if (lines.back().find(text) != std::string::npos) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(read_, buf, sizeof buf);
            if (n <= 0) return false;
            buffer_.append(buf, size_t(n));
        }
    }
    // Ends with `sig` and gives the exit status.
    int stop(int sig) {
        if (sig) process_->signal(sig);
        EXPECT_TRUE(process_->waitFor(30s));
        auto ex = process_->exitStatus();
        return ex ? (ex->signal ? 128 + ex->signal : ex->code) : -1;
    }

    std::vector<std::string> lines;

  private:
    std::shared_ptr<Process> process_;
    int read_ = -1;
    std::string buffer_;
};

// Processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 &&
           slurp("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// The helper serving this data directory, if one runs.
std::vector<pid_t> helpers() {
    std::vector<pid_t> out;
    const std::string socket = (Paths::dataDir() / "tun.sock").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmd = slurp(e.path() / "cmdline");
        if (cmd.find("kavelo-tun-helper") != std::string::npos &&
            cmd.find(socket) != std::string::npos)
            out.push_back(std::stoi(e.path().filename()));
    }
    return out;
}

// The real user id a process runs as, -1 when it is gone.
int uidOf(pid_t pid) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("\nUid:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 5);
}

class ConnectCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces and the helper need root";
        ASSERT_TRUE(Xray::installed());
    }
    Desktop desktop;
};

TEST_F(ConnectCommandTest, ConnectsUntilSigtermThenLeavesNoProxyNoCoreNoHelper) {
    ASSERT_TRUE(inNewNetworkNamespace([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
        const fs::path sub = Paths::dataDir() / "sub.json";
        std::ofstream(sub) << J::str(
            Json::array({a.entry("🇩🇪 Германия"), b.entry("🇫🇮 Финляндия")}));

        Running cli({"connect", "--server", "p1", sub.string()});
        ASSERT_TRUE(cli.waitForLine("\"connected\":true"));
        auto proxy = VpnWorld::gnomeProxy();
        EXPECT_EQ(proxy.mode, "manual");
        EXPECT_EQ(VpnWorld::viaProxy(proxy.port, origin.url()), b.exit);
        // The connection core, and the ping cores of the first latency cycle.
        const auto cores = childrenOf(cli.pid());
        EXPECT_GE(cores.size(), 1u);
        EXPECT_EQ(helpers().size(), 1u);
        // Every line is an event of the three kinds.
        for (const auto& line : cli.lines) {
            auto e = J::parse(line);
            ASSERT_TRUE(e && e->is_object()) << line;
            const std::string evt = S(J::get(*e, "evt"));
            EXPECT_TRUE(evt == "state" || evt == "servers" || evt == "toast") << line;
        }

        EXPECT_EQ(cli.stop(SIGTERM), 0);
        EXPECT_EQ(VpnWorld::gnomeProxy().mode, "none");
        EXPECT_FALSE(Paths::exists(Paths::portFile()));
        for (pid_t p : cores) EXPECT_FALSE(alive(p)) << p;
        for (int i = 0; i < 100 && !helpers().empty(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(helpers().empty());
    }));
}

// Without FILE the servers and the choice are the ones the application stored; standard input
// is read only for FILE "-".
TEST_F(ConnectCommandTest, WithoutAFileItUsesTheStoredSubscriptionAndSelection) {
    ASSERT_TRUE(inNewNetworkNamespace([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
        const std::string stored =
            J::str(Json::array({a.entry("🇩🇪 Германия"), b.entry("🇫🇮 Финляндия")}));
        ASSERT_TRUE(Paths::write(Paths::nodesFile(), stored));
        ASSERT_TRUE(Paths::write(Paths::selFile(), "p1"));
        const fs::path other = Paths::dataDir() / "other.json";
        std::ofstream(other) << J::str(Json::array({a.entry("🇳🇱 Нидерланды")}));
        const int input = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        {
            Running cli({"connect"}, {}, input);
            ASSERT_TRUE(cli.waitForLine("\"connected\":true")) << slurp(Paths::appLog());
            EXPECT_NE(cli.lines.back().find("\"server\":\"Финляндия\""), std::string::npos)
                << cli.lines.back();
            EXPECT_EQ(VpnWorld::viaProxy(VpnWorld::gnomeProxy().port, origin.url()), b.exit);
            EXPECT_EQ(cli.stop(SIGTERM), 0);
        }
        {
            // A tag of the stored list for this run only.
            Running cli({"connect", "--server", "p0"}, {}, input);
            ASSERT_TRUE(cli.waitForLine("\"connected\":true"));
            EXPECT_EQ(VpnWorld::viaProxy(VpnWorld::gnomeProxy().port, origin.url()), a.exit);
            EXPECT_EQ(cli.stop(SIGTERM), 0);
        }
        {
            Running cli({"connect", "--server", "p0", "-"}, {}, input);
            ASSERT_TRUE(cli.waitForLine("\"connected\":true"));
            EXPECT_NE(cli.lines.back().find("Нидерланды"), std::string::npos) << cli.lines.back();
            EXPECT_EQ(cli.stop(SIGTERM), 0);
        }
        ::close(input);
        EXPECT_EQ(Paths::read(Paths::nodesFile()), stored);
        EXPECT_EQ(Paths::read(Paths::selFile()), "p1");

        // A tag the stored list does not have is refused before anything starts.
        Running missing({"connect", "--server", "p7"});
        EXPECT_EQ(missing.stop(0), 2);
        EXPECT_EQ(VpnWorld::gnomeProxy().mode, "none");
    }));
}

TEST_F(ConnectCommandTest, AConnectionThatCannotBeMadeExitsWithOne) {
    ASSERT_TRUE(inNewNetworkNamespace([&] {
        Json refused = {{"remarks", "🇳🇱 Нидерланды"},
                        {"outbounds", {V2rayCore::vlessOutbound("proxy", 1, testUuid())}}};
        refused["outbounds"][0]["streamSettings"]["security"] = "reality";
        const fs::path sub = Paths::dataDir() / "sub.json";
        std::ofstream(sub) << J::str(Json::array({refused}));

        Running cli({"connect", "--server", "p0", sub.string()});
        EXPECT_EQ(cli.stop(0), 1);
        cli.waitForLine("Xray не запустился — подробности в журнале", 1s);
        EXPECT_NE(cli.lines.back().find("\"evt\":\"toast\""), std::string::npos);
        EXPECT_EQ(VpnWorld::gnomeProxy().mode, "none");
        EXPECT_TRUE(childrenOf(cli.pid()).empty());
        // The log the toast names holds the core's own reason.
        std::string coreLog = slurp(Paths::xrayLog());
        std::transform(coreLog.begin(), coreLog.end(), coreLog.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_NE(coreLog.find("reality"), std::string::npos) << coreLog;
    }));
}

// The process listening on 127.0.0.1:port (TCP), 0 when none.
pid_t listenerOf(int port) {
    tool::Result r = tool::run(
        {"/usr/bin/ss", "-H", "-l", "-n", "-t", "-p", "sport", "=", ":" + std::to_string(port)});
    std::smatch m;
    if (r.status == 0 && std::regex_search(r.out, m, std::regex("pid=([0-9]+),")))
        return std::stoi(m[1]);
    return 0;
}

// A client of its own: home, data directory, desktop settings and subscription file.
struct Client {
    Client(const fs::path& root, const Json& entry) : dir(root) {
        for (const char* d : {"home", "data", "config"}) fs::create_directories(dir / d);
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        sub = dir / "sub.json";
        std::ofstream(sub) << J::str(Json::array({entry}));
    }
    std::vector<std::string> env() const {
        return {"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "XDG_RUNTIME_DIR=" + (dir / "runtime").string()};
    }
    fs::path dataDir() const { return dir / "data/KAVELO"; }
    // The ports of the proxy its connection set, from its port record: "HTTP SOCKS".
    int httpPort() const { return std::atoi(slurp(dataDir() / "port.txt").c_str()); }
    std::string log() const { return slurp(dataDir() / "kavelo-app.log"); }
    std::unique_ptr<Running> connect() const {
        auto r = std::make_unique<Running>(
            std::vector<std::string>{"connect", "--server", "p0", sub.string()},
            std::vector<std::string>{}, -1, env());
        bool connected = r->waitForLine("\"connected\":true");
        std::string said;
        for (const auto& line : r->lines) said += line + "\n";
        EXPECT_TRUE(connected) << dir << "\n" << said << log();
        return r;
    }
    fs::path dir, sub;
};

TEST_F(ConnectCommandTest, TwoDataDirectoriesKeepTheirCoresWhenTheOtherStarts) {
    ASSERT_TRUE(inNewNetworkNamespace([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
        Client first(desktop.home.root() / "first", a.entry("🇩🇪 Германия"));
        Client second(desktop.home.root() / "second", b.entry("🇫🇮 Финляндия"));

        auto runFirst = first.connect();
        const int firstPort = first.httpPort();
        const pid_t firstCore = listenerOf(firstPort);
        ASSERT_GT(firstCore, 0);
        EXPECT_EQ(VpnWorld::viaProxy(firstPort, origin.url()), a.exit);

        // A core the first directory's crashed run left behind, its starter gone.
        const fs::path stray = desktop.home.root() / "kavelo-core";
        fs::copy_file("/bin/sleep", stray);
        const std::string mark = std::string(Xray::dataDirVariable) + "='" +
                                 first.dataDir().string() + "' " +
                                 std::string(Xray::parentVariable) + "=$$";
        tool::Result left =
            tool::run({"/bin/sh", "-c", mark + " \"$0\" 60 </dev/null >/dev/null 2>&1 & echo $!",
                       stray.string()});
        const pid_t strayPid = std::atoi(left.out.c_str());
        ASSERT_GT(strayPid, 0);
        ASSERT_TRUE(alive(strayPid));

        // The second directory's start ends neither the first one's core nor that stray.
        auto runSecond = second.connect();
        const int secondPort = second.httpPort();
        const pid_t secondCore = listenerOf(secondPort);
        ASSERT_GT(secondCore, 0);
        EXPECT_NE(secondPort, firstPort);
        EXPECT_EQ(listenerOf(firstPort), firstCore);
        EXPECT_TRUE(alive(firstCore));
        EXPECT_TRUE(alive(strayPid));
        EXPECT_EQ(VpnWorld::viaProxy(firstPort, origin.url()), a.exit);
        EXPECT_EQ(VpnWorld::viaProxy(secondPort, origin.url()), b.exit);

        // The first one ends and starts again: the second keeps its core, the stray is gone.
        EXPECT_EQ(runFirst->stop(SIGTERM), 0);
        EXPECT_FALSE(alive(firstCore));
        runFirst = first.connect();
        for (int i = 0; i < 100 && alive(strayPid); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(alive(strayPid)) << "the stray core of the first directory still runs";
        EXPECT_EQ(listenerOf(secondPort), secondCore);
        EXPECT_TRUE(alive(secondCore));
        EXPECT_EQ(VpnWorld::viaProxy(secondPort, origin.url()), b.exit);
        EXPECT_EQ(VpnWorld::viaProxy(first.httpPort(), origin.url()), a.exit);
        for (const Client* c : {&first, &second})
            EXPECT_EQ(c->log().find("завершился сам"), std::string::npos) << c->log();

        EXPECT_EQ(runFirst->stop(SIGTERM), 0);
        EXPECT_EQ(runSecond->stop(SIGTERM), 0);
        if (alive(strayPid)) ::kill(strayPid, SIGKILL);
    }));
}

// The wrapper runs this as root in namespaces of its own, with a polkit rule that lets the user
// it names start the helper; the test starts the client as that user.
TEST(ConnectTunAsUser, CarriesTcpAndDnsThroughTheServerWithOnlyTheHelperAsRoot) {
    using namespace tunworld;
    const char* userVar = std::getenv("KAVELO_TEST_USER");
    if (!userVar || geteuid() != 0) GTEST_SKIP() << "runs inside tests/tun/with_polkit.sh";
    const std::string user = userVar;
    ASSERT_TRUE(Xray::installed());
    Desktop desktop;
    // The wrapper's private copy of the file.
    std::ofstream("/etc/resolv.conf") << resolvConf;
    FarSide far;
    ASSERT_TRUE(far.ns.made());
    const std::string userId = testUuid();
    ASSERT_NO_THROW(wire(far, userId));
    const fs::path sub = Paths::dataDir() / "sub.json";
    std::ofstream(sub) << J::str(Json::array({entry(userId)}));
    ASSERT_EQ(
        tool::run({"/bin/chown", "-R", user + ":" + user, desktop.home.root().string()}).status, 0);
    EXPECT_EQ(askDirect(), clientAddr);

    Running cli({"connect", "--mode", "tun", "--server", "p0", sub.string()},
                {"--reuid=" + user, "--regid=" + user, "--clear-groups"});
    ASSERT_TRUE(cli.waitForLine("\"connected\":true", 60s)) << slurp(Paths::appLog());
    EXPECT_NE(cli.lines.back().find("\"mode\":\"tun\""), std::string::npos) << cli.lines.back();
    const std::string dev = tunDevice();
    ASSERT_FALSE(dev.empty()) << "no tunnel routes";
    EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
    EXPECT_EQ(VpnWorld::gnomeProxy().mode, "none");

    // Only the helper holds root; the client and its cores stay the user's.
    const auto helper = helpers();
    ASSERT_EQ(helper.size(), 1u);
    EXPECT_EQ(uidOf(helper[0]), 0);
    EXPECT_EQ(uidOf(cli.pid()), std::stoi(user));
    const auto cores = childrenOf(cli.pid());
    EXPECT_GE(cores.size(), 1u);
    for (pid_t p : cores) EXPECT_EQ(uidOf(p), std::stoi(user)) << p;

    // A plain connection and a query by the system's resolver arrive from the server's side,
    // and nothing but the core's connection to the server crosses the veth.
    far.resetCounts();
    const long tunBefore = tunPackets(dev);
    EXPECT_EQ(askDirect(), serverExit);
    EXPECT_TRUE(resolve("during.origin.test"));
    // Asked of the first resolver, or of the second when the first seemed slow.
    std::string asker = far.resolvers[0]->askerOf("during.origin.test");
    if (asker.empty()) asker = far.resolvers[1]->askerOf("during.origin.test");
    EXPECT_EQ(asker, serverExit) << far.resolvers[0]->history() << far.resolvers[1]->history();
    EXPECT_FALSE(sendV6());
    EXPECT_GT(tunPackets(dev), tunBefore + 4);
    EXPECT_GT(far.count("vless"), 0);
    EXPECT_EQ(far.count("dns"), 0);
    EXPECT_EQ(far.count("v6"), 0);

    EXPECT_EQ(cli.stop(SIGTERM), 0);
    EXPECT_EQ(tunDevice(), "");
    EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
    for (pid_t p : cores) EXPECT_FALSE(alive(p)) << p;
    for (int i = 0; i < 100 && !helpers().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(helpers().empty());
    EXPECT_EQ(askDirect(), clientAddr);
}

}  // namespace
