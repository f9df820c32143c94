// kavelo-cli connect as a user runs it: the built program, a subscription file, GNOME's settings
// in a keyfile, the real helper and cores, in a network namespace the test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/xray.h"
#include "platform/process.h"
#include "storage/paths.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/vpn_world.h"
#include "sysproxy/desktop_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program's standard output, line by line, as it comes.
class Running {
  public:
    explicit Running(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        Process::Options o;
        o.executable = fs::path(KAVELO_BUILD_DIR) / "bin/kavelo-cli";
        o.args = args;
        for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
        o.outputFd = fds[1];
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
        if (cmd.find("--tun-helper") != std::string::npos && cmd.find(socket) != std::string::npos)
            out.push_back(std::stoi(e.path().filename()));
    }
    return out;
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
    }));
}

}  // namespace
