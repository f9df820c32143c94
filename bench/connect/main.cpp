// Connecting and switching against their baselines, in a network namespace of its own:
//   kavelo-connect-bench [ROUNDS]
// 1. kavelo-cli connect, from the command to the first answer through the proxy port, against
//    starting the same core configuration by hand plus one request (median of ROUNDS each).
// 2. Requests that fail while the controller switches servers 20 times under a request loop.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "controller/controller.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "platform/manual_loop.h"
#include "platform/process.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "support/netns.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/vpn_world.h"
#include "test_paths.h"
#include "tun/tun_link.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Polls the proxy port every 5 ms until a request gets its answer; milliseconds from `t0`.
double firstAnswer(Clock::time_point t0, int port, const std::string& url) {
    while (msSince(t0) < 20000) {
        if (VpnWorld::viaProxy(port, url, 1)) return msSince(t0);
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::shared_ptr<Process> spawnCli(const std::vector<std::string>& args) {
    Process::Options o;
    o.executable = std::string(KAVELO_BUILD_DIR) + "/bin/kavelo-cli";
    o.args = args;
    for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
    std::string error;
    return Process::spawn(o, error);
}

void benchConnect(int rounds) {
    VpnWorld::Origin origin;
    VpnWorld::Server a("127.0.0.2");
    const auto sub = Paths::dataDir() / "sub.json";
    const std::string body = J::str(Json::array({a.entry("🇩🇪 Германия")}));
    std::ofstream(sub) << body;
    auto profile = Sub::parse(body).at(0);
    const std::string config = Cfg::buildFromProfile(*profile, 10808, 10809, true, false);

    std::vector<double> byHand, connect;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto core = Xray::start(config, 10809);
        byHand.push_back(firstAnswer(t0, 10809, origin.url()));
        Xray::stop(core);

        t0 = Clock::now();
        auto cli = spawnCli({"connect", "--server", "p0", sub.string()});
        connect.push_back(firstAnswer(t0, 10809, origin.url()));
        cli->terminate();
        cli->waitFor(30s);
    }
    const double h = median(byHand), c = median(connect);
    std::printf(
        "connect to first byte        %8.1f ms   core by hand + request %8.1f ms   "
        "ratio %.2f (target <= 1.2)\n",
        c, h, c / h);
}

void benchSwitches(int switches) {
    VpnWorld::Origin origin;
    VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
    Paths::write(Paths::nodesFile(),
                 J::str(Json::array({a.entry("🇩🇪 Германия"), b.entry("🇫🇮 Финляндия")})));
    auto loop = std::make_shared<ManualLoop>();
    auto host = std::make_shared<RecordingHost>();
    auto c = Controller::create(loop, std::make_shared<RecordingOpener>());
    c->ui = host;
    loop->runUntil([&] { return !c->restoring; });
    {
        std::lock_guard g(c->pingsLock);
        for (const auto& p : c->profiles) c->pings[p->key()] = 50;
    }
    c->onMessage({{"cmd", "ready"}});
    c->onMessage({{"cmd", "select"}, {"tag", "p0"}});
    c->onMessage({{"cmd", "connect"}});
    loop->runUntil([&] { return c->connected && !c->busy; }, 30s);

    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, failed{0};
    std::thread client([&] {
        while (!stop)
            (VpnWorld::viaProxy(VpnWorld::gnomeProxy().port, origin.url()) ? ok : failed)++;
    });
    int made = 0;
    for (int i = 0; i < switches; ++i) {
        auto before = c->proc;
        c->onMessage({{"cmd", "select"}, {"tag", i % 2 ? "p0" : "p1"}});
        if (loop->runUntil([&] { return !c->busy && c->proc && c->proc != before; }, 30s)) ++made;
    }
    stop = true;
    client.join();
    std::printf("%d server switches (%d made)   requests %d ok, %d failed (target 0)\n", switches,
                made, int(ok), int(failed));
    c->cleanup();
    c->netQ.drain();
    loop->runPending();
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "kavelo-connect-bench: needs root (network namespace, helper)\n");
        return 77;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::signal(SIGPIPE, SIG_IGN);
    TempHome home;
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::unsetenv("DISPLAY");
    bool made = inNewNetworkNamespace([&] {
        benchConnect(rounds);
        Xray::reopenForTesting();
        benchSwitches(20);
    });
    if (!made) {
        std::fprintf(stderr, "kavelo-connect-bench: no network namespace\n");
        return 1;
    }
    return 0;
}
