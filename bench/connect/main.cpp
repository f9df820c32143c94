// Connecting and switching against their baselines, in a network namespace of its own:
//   kavelo-connect-bench [ROUNDS]
// Each figure is the median of ROUNDS rounds, each round measuring the case and its baseline
// one after the other, so that a busy machine weighs on both alike.
// (d) kavelo-cli connect in proxy mode, from the command to the first answer through the proxy
//     port, with the helper started as part of it, against starting the same core
//     configuration by hand plus one request.
// (e) a reconnect in the same session (the helper running, the IPv6 block confirmed before),
//     from "connect" to the first answer, against the same baseline.
// (f) requests that fail while the controller switches servers 20 times under a request loop.
// (g) kavelo-cli connect in TUN mode, from the command to the first answer through the tunnel,
//     against the same core on a tun device set up by hand plus one request (information).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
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
#include "controller/start_work.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "platform/manual_loop.h"
#include "platform/process.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "support/netns.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/tun_world.h"
#include "support/vpn_world.h"
#include "test_paths.h"
#include "tun/tun_device.h"
#include "tun/tun_helper.h"
#include "tun/tun_helper_cmd.h"
#include "tun/tun_link.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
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

void report(const char* figure, const std::string& what, double value, double baseline,
            const char* goal) {
    std::printf("(%s) %s, %.1f ms / core by hand + one request, %.1f ms (%s): %.2f\n", figure,
                what.c_str(), value, baseline, goal, value / baseline);
    std::fflush(stdout);
}

// Waits until nothing listens on the loopback port any more, so that the next round's first
// answer cannot come from the core of the round before.
void waitPortFree(int port) {
    for (int i = 0; i < 2000; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool open = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (!open) return;
        std::this_thread::sleep_for(5ms);
    }
}

// The same core configuration started by hand, and its first answer.
double byHand(const std::string& config, const std::string& url) {
    auto t0 = Clock::now();
    auto core = Xray::start(config, StartWork::preferredHttp);
    double ms = firstAnswer(t0, StartWork::preferredHttp, url);
    Xray::stop(core);
    waitPortFree(StartWork::preferredHttp);
    return ms;
}

void benchConnect(int rounds) {
    VpnWorld::Origin origin;
    VpnWorld::Server a("127.0.0.2");
    const auto sub = Paths::dataDir() / "sub.json";
    const std::string body = J::str(Json::array({a.entry("🇩🇪 Германия")}));
    std::ofstream(sub) << body;
    auto profile = Sub::parse(body).at(0);
    const std::string config = Cfg::buildFromProfile(*profile, StartWork::preferredSocks,
                                                     StartWork::preferredHttp, true, false);

    std::vector<double> hand, connect;
    for (int r = 0; r < rounds; ++r) {
        hand.push_back(byHand(config, origin.url()));
        auto t0 = Clock::now();
        auto cli = spawnCli({"connect", "--server", "p0", sub.string()});
        connect.push_back(firstAnswer(t0, StartWork::preferredHttp, origin.url()));
        cli->terminate();
        cli->waitFor(30s);
        waitPortFree(StartWork::preferredHttp);
    }
    report("d", "first connect in proxy mode, the helper started with it", median(connect),
           median(hand), "goal <= 2.0");
}

// A controller of this process on a loop driven here, with the stored servers.
struct InProcess {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<Controller> c;

    explicit InProcess(const Json& servers) {
        Paths::write(Paths::nodesFile(), J::str(servers));
        c = Controller::create(loop, std::make_shared<RecordingOpener>());
        c->ui = host;
        loop->runUntil([&] { return !c->restoring; });
        {
            std::lock_guard g(c->pingsLock);
            for (const auto& p : c->profiles) c->pings[p->key()] = 50;
        }
        c->onMessage({{"cmd", "ready"}});
        c->onMessage({{"cmd", "select"}, {"tag", "p0"}});
    }
    ~InProcess() {
        c->cleanup();
        c->netQ.drain();
        loop->runPending();
    }
    bool connect() {
        c->onMessage({{"cmd", "connect"}});
        return loop->runUntil([&] { return c->connected && !c->busy; }, 30s);
    }
    bool disconnect() {
        c->onMessage({{"cmd", "disconnect"}});
        const bool done = loop->runUntil([&] { return !c->connected && !c->busy; }, 30s);
        waitPortFree(StartWork::preferredHttp);
        return done;
    }
    // "connect", then the loop runs while another thread asks through the proxy port every
    // 5 ms; milliseconds to the first answer.
    double timedConnect(const std::string& url) {
        std::atomic<bool> answered{false};
        auto t0 = Clock::now();
        std::thread asker([&] {
            firstAnswer(t0, StartWork::preferredHttp, url);
            answered = true;
        });
        c->onMessage({{"cmd", "connect"}});
        while (!answered && msSince(t0) < 20000)
            loop->runUntil([&] { return answered.load(); }, 5ms);
        const double ms = msSince(t0);
        asker.join();
        loop->runUntil([&] { return c->connected && !c->busy; }, 30s);
        return ms;
    }
};

void benchReconnect(int rounds) {
    VpnWorld::Origin origin;
    VpnWorld::Server a("127.0.0.2");
    auto profile = Sub::parse(J::str(Json::array({a.entry("🇩🇪 Германия")}))).at(0);
    const std::string config = Cfg::buildFromProfile(*profile, StartWork::preferredSocks,
                                                     StartWork::preferredHttp, true, false);
    InProcess session(Json::array({a.entry("🇩🇪 Германия")}));
    // The first connection starts the helper and has it confirm the IPv6 block.
    if (!session.connect() || !session.disconnect()) {
        std::string toasts;
        for (const auto& call : session.host->calls)
            if (call.op == "send" && S(J::get(call.arg, "evt")) == "toast")
                toasts += " " + S(J::get(call.arg, "msg"));
        std::printf("(e) a reconnect in the same session: no first connection:%s\n",
                    toasts.c_str());
        return;
    }
    std::vector<double> hand, again;
    for (int r = 0; r < rounds; ++r) {
        hand.push_back(byHand(config, origin.url()));
        again.push_back(session.timedConnect(origin.url()));
        session.disconnect();
    }
    report("e", "a reconnect in the same session, the helper running", median(again), median(hand),
           "goal <= 1.3");
}

void benchSwitches(int switches) {
    VpnWorld::Origin origin;
    VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
    InProcess session(Json::array({a.entry("🇩🇪 Германия"), b.entry("🇫🇮 Финляндия")}));
    auto& c = session.c;
    if (!session.connect()) {
        std::printf("(f) requests failed during %d server switches: no first connection\n",
                    switches);
        return;
    }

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
        if (session.loop->runUntil([&] { return !c->busy && c->proc && c->proc != before; }, 30s))
            ++made;
    }
    stop = true;
    client.join();
    std::printf(
        "(f) requests failed during %d server switches under a request loop (%d switches "
        "made, %d requests answered, goal 0): %d\n",
        switches, made, int(ok), int(failed));
    std::fflush(stdout);
}

// A GET to the origin that gives up quickly, so that a request sent before the tunnel carries
// anything does not hold up the next one: the address the origin saw, "" on failure.
std::string askQuickly() {
    httplib::Client c(tunworld::originAddr, tunworld::originPort);
    c.set_connection_timeout(0, 100000);
    c.set_read_timeout(2s);
    auto res = c.Get("/who");
    return res && res->status == 200 ? res->body : "";
}

// Milliseconds from `t0` until the origin sees the request come from the server's side.
double throughTunnel(Clock::time_point t0) {
    while (msSince(t0) < 20000) {
        if (askQuickly() == tunworld::serverExit) return msSince(t0);
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

void waitTunnelGone() {
    for (int i = 0; i < 2000 && !tunworld::tunDevice().empty(); ++i)
        std::this_thread::sleep_for(5ms);
}

// The core on a tun device made here with the helper's own addresses and routes.
double tunByHand(const Profile& profile) {
    auto t0 = Clock::now();
    auto tun = TunDevice::open();
    if (tun.fd < 0) return -1;
    using TunHelper::cmd;
    cmd("ip", {"-4", "address", "add", std::string(TunHelper::local) + "/32", "peer",
               std::string(TunHelper::peer) + "/32", "dev", tun.name});
    cmd("ip", {"link", "set", "dev", tun.name, "mtu", std::to_string(TunHelper::mtu), "up"});
    for (const auto& net : TunHelper::routes4)
        cmd("ip", {"-4", "route", "add", net, "dev", tun.name});
    const std::string config =
        Cfg::buildForTun(profile, StartWork::preferredSocks, StartWork::preferredHttp, false, {});
    auto core = Xray::start(config, StartWork::preferredHttp, tun.fd);
    const double ms = core ? throughTunnel(t0) : -1;
    Xray::stop(core);
    ::close(tun.fd);
    waitPortFree(StartWork::preferredHttp);
    waitTunnelGone();
    return ms;
}

void benchTun(int rounds) {
    const fs::path dir = Paths::dataDir() / "tunworld";
    fs::create_directories(dir);
    std::thread([&] {
        // The helper rewrites /etc/resolv.conf: here it is a file of this run's own.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::printf("(g) first connect in TUN mode: no namespaces\n");
            return;
        }
        std::ofstream(dir / "resolv.conf") << tunworld::resolvConf;
        if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
                0 ||
            !loopbackUp()) {
            std::printf("(g) first connect in TUN mode: no private resolv.conf\n");
            return;
        }
        tunworld::FarSide far;
        const std::string userId = testUuid();
        tunworld::wire(far, userId);
        const std::string body = J::str(Json::array({tunworld::entry(userId)}));
        const auto sub = dir / "sub.json";
        std::ofstream(sub) << body;
        auto profile = Sub::parse(body).at(0);
        // Children are born in the spawning thread's mount namespace: kavelo-cli and its helper
        // enter this one.
        const std::string mountNs = "--mount=/proc/" + std::to_string(::getpid()) + "/task/" +
                                    std::to_string(::gettid()) + "/ns/mnt";
        std::vector<double> hand, connect;
        for (int r = 0; r < rounds; ++r) {
            hand.push_back(tunByHand(*profile));
            auto t0 = Clock::now();
            Process::Options o;
            o.executable = "/usr/bin/nsenter";
            o.args = {mountNs,    "--",     std::string(KAVELO_BUILD_DIR) + "/bin/kavelo-cli",
                      "connect",  "--mode", "tun",
                      "--server", "p0",     sub.string()};
            for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
            std::string error;
            auto cli = Process::spawn(o, error);
            connect.push_back(cli ? throughTunnel(t0) : -1);
            if (cli) {
                cli->terminate();
                cli->waitFor(30s);
            }
            waitPortFree(StartWork::preferredHttp);
            waitTunnelGone();
        }
        std::printf(
            "(g) first connect in TUN mode, the helper started with it, %.1f ms / the core on a "
            "tun device made by hand + one request, %.1f ms (information): %.2f\n",
            median(connect), median(hand), median(connect) / median(hand));
        std::fflush(stdout);
    }).join();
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
        benchReconnect(rounds);
        Xray::reopenForTesting();
        benchSwitches(20);
        Xray::reopenForTesting();
        benchTun(rounds);
    });
    if (!made) {
        std::fprintf(stderr, "kavelo-connect-bench: no network namespace\n");
        return 1;
    }
    return 0;
}
