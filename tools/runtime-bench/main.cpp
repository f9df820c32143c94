// Measures the core runner and the probes against hand-made baselines on loopback. Every round
// takes one sample of each measurement, in turns (the order flips every round), so that a change
// in the machine's load falls on all of them alike; the figures are ratios of medians:
//   (a) a ping core's start-to-ready time / the same core started by hand until its port accepts
//       (and, for information, / bare v2ray with the same configuration: the launcher's share)
//   (b) one proxy ping / the same core started by hand until its port accepts plus three check
//       requests through it (and, for information, / three check requests through a core that
//       is already running: its floor is the core's own start)
//   (c) a latency cycle of 40 servers in this process, five at a time / 8 single proxy pings;
//       kavelo-cli ping of the 40 / 8 single proxy pings plus the command's own start;
//       the controller's latency cycle of the 40 (the "ping" command to the end of the cycle on
//       its main loop) / 8 single proxy pings, the ideal for five at a time
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "controller/controller.h"
#include "core/net.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "platform/manual_loop.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"
#include "test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int minRounds = 7;
// As the proxy probe waits for its core.
constexpr auto readinessPoll = std::chrono::milliseconds(1);

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

ProfilePtr serverProfile(int port, const std::string& id, const std::string& tag = "proxy") {
    auto p = std::make_shared<Profile>();
    p->tag = tag;
    p->name = tag;
    p->pingHost = "127.0.0.1";
    p->pingPort = port;
    p->setConfig({{"remarks", tag}, {"outbounds", {V2rayCore::vlessOutbound(tag, port, id)}}});
    return p;
}

// Runs a program to its end with standard output on the null device; its exit status.
int runToEnd(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A core started the way one would by hand: the configuration in a file, the plain environment.
std::shared_ptr<Process> byHand(const std::filesystem::path& exe,
                                const std::vector<std::string>& args, const std::string& assetVar) {
    Process::Options o;
    o.executable = exe;
    o.args = args;
    o.workingDir = exe.parent_path();
    for (char** e = environ; *e; ++e) o.env.emplace_back(*e);
    o.env.push_back(assetVar + "=" + Paths::assets().string());
    std::string error;
    auto p = Process::spawn(o, error);
    if (!p) std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), error.c_str());
    return p;
}

void awaitByHand(const std::shared_ptr<Process>& p, int port) {
    while (p && p->running() && !Net::portOpen(port)) std::this_thread::sleep_for(readinessPoll);
}

void end(const std::shared_ptr<Process>& p) {
    if (!p) return;
    p->kill();
    p->waitFor(std::chrono::seconds(5));
}

// Busy and steal jiffies of all CPUs so far.
struct CpuTimes {
    unsigned long long total = 0, steal = 0;
};
CpuTimes cpuTimes() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    CpuTimes t;
    for (int i = 0; i < 10; ++i) {
        unsigned long long v = 0;
        if (!(in >> v)) break;
        if (i < 8) t.total += v;  // guest times are already inside user and nice
        if (i == 7) t.steal = v;
    }
    return t;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void figure(const char* what, double ours, double base, const std::string& baseText, double goal) {
    double r = ours / base;
    std::printf("%s: %.2f  (%.1f ms against %s; goal <= %.1f)%s\n", what, r, ours, baseText.c_str(),
                goal, r <= goal ? "" : "  ABOVE GOAL");
}

void information(const char* what, double ours, double base, const std::string& note) {
    std::printf("%s: %.2f  (%.1f ms against %.1f ms; information: %s)\n", what, ours / base, ours,
                base, note.c_str());
}

std::string ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", v);
    return buf;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a failed bench run may end in std::terminate
int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(minRounds, std::atoi(argv[1])) : 11;
    TempHome home;
    if (!Xray::installed()) {
        std::fprintf(stderr, "no core at %s: run scripts/fetch-xray.sh\n", Paths::xray().c_str());
        return 1;
    }
    TestCA ca;
    TestServer check1(ca), check2(ca);
    check1.add204().start();
    check2.add204().start();
    Deployment d;
    d.probeHosts = {check1.host(), check2.host()};
    d.caFile = ca.cert().string();
    Deployment::install(d);
    auto depFile = home.root() / "deployment.json";
    std::ofstream(depFile) << J::str({{"probeHosts", d.probeHosts}, {"caFile", d.caFile}});
    setenv("KAVELO_DEPLOYMENT", depFile.c_str(), 1);
    VlessServer server;
    auto profile = serverProfile(server.port, server.id);

    std::vector<ProfilePtr> forty;
    Json sub = Json::array();
    for (int i = 0; i < 40; ++i) {
        forty.push_back(serverProfile(server.port, server.id, "s" + std::to_string(i)));
        sub.push_back(forty.back()->config());
    }
    auto subFile = home.root() / "sub.json", emptyFile = home.root() / "empty.json";
    std::ofstream(subFile) << J::str(sub);
    std::ofstream(emptyFile) << "[]";
    Paths::write(Paths::nodesFile(), J::str(sub));
    auto loop = std::make_shared<ManualLoop>();
    auto pageHost = std::make_shared<RecordingHost>();
    auto controller = Controller::create(loop, std::make_shared<RecordingOpener>());
    controller->ui = pageHost;
    controller->onMessage({{"cmd", "ready"}});
    const std::string cli = KAVELO_BUILD_DIR "/bin/kavelo-cli";
    auto file = home.root() / "by-hand.json";
    // The configuration of a ping core, in a file for the cores started by hand.
    auto handConfig = [&] {
        int port = closedPort();
        std::ofstream(file, std::ios::trunc) << Cfg::buildForPing(*profile, {port});
        return port;
    };

    // For (b) as it was: a core that stays up for the whole run.
    int runningPort = closedPort();
    auto runningCore = Xray::startPing(Cfg::buildForPing(*profile, {runningPort}));
    Xray::awaitPort(runningCore, runningPort, 4000, readinessPoll);

    std::vector<double> oursA, handA, bareA, stopA, oursB, handB, oldB, cycleC, singlesC, cliC,
        cliStartC, controllerC;
    std::atomic<int> failed{0};
    auto ping = [&](const ProfilePtr& p) {
        if (Net::proxyPing(p, 6) < 0) ++failed;
    };

    const std::vector<std::function<void()>> steps = {
        [&] {  // (a) ours
            int port = closedPort();
            std::string json = Cfg::buildForPing(*profile, {port});
            auto t0 = Clock::now();
            auto core = Xray::startPing(json);
            Xray::awaitPort(core, port, 4000, readinessPoll);
            oursA.push_back(msSince(t0));
            t0 = Clock::now();
            Xray::stop(core);
            stopA.push_back(msSince(t0));
        },
        [&] {  // (a) the same core by hand
            int port = handConfig();
            auto t0 = Clock::now();
            auto p = byHand(Paths::xray(), {"run", "-c", file.string()}, "XRAY_LOCATION_ASSET");
            awaitByHand(p, port);
            handA.push_back(msSince(t0));
            end(p);
        },
        [&] {  // (a) bare v2ray
            int port = handConfig();
            auto t0 = Clock::now();
            auto p = byHand("/usr/bin/v2ray", {"-config", file.string(), "-format", "json"},
                            "V2RAY_LOCATION_ASSET");
            awaitByHand(p, port);
            bareA.push_back(msSince(t0));
            end(p);
        },
        [&] {  // (b) ours
            auto t0 = Clock::now();
            ping(profile);
            oursB.push_back(msSince(t0));
        },
        [&] {  // (b) by hand
            int port = handConfig();
            auto t0 = Clock::now();
            auto p = byHand(Paths::xray(), {"run", "-c", file.string()}, "XRAY_LOCATION_ASSET");
            awaitByHand(p, port);
            for (int k = 0; k < 3; ++k) Net::probe(port, 6);
            handB.push_back(msSince(t0));
            end(p);
        },
        [&] {  // (b) as it was
            auto t0 = Clock::now();
            for (int k = 0; k < 3; ++k) Net::probe(runningPort, 6);
            oldB.push_back(msSince(t0));
        },
        [&] {  // (c) a cycle in this process, five at a time
            std::atomic<size_t> next{0};
            auto t0 = Clock::now();
            std::vector<std::thread> workers;
            for (int w = 0; w < 5; ++w)
                workers.emplace_back([&] {
                    for (size_t i; (i = next++) < forty.size();) ping(forty[i]);
                });
            for (auto& t : workers) t.join();
            cycleC.push_back(msSince(t0));
        },
        [&] {  // (c) 8 single runs
            auto t0 = Clock::now();
            for (int k = 0; k < 8; ++k) ping(profile);
            singlesC.push_back(msSince(t0));
        },
        [&] {  // (c) the command
            auto t0 = Clock::now();
            int rc = runToEnd({cli, "ping", subFile.string()});
            cliC.push_back(msSince(t0));
            if (rc != 0) std::fprintf(stderr, "kavelo-cli ping exited with %d\n", rc);
        },
        [&] {  // (c) the controller's cycle
            pageHost->clear();
            auto t0 = Clock::now();
            controller->onMessage({{"cmd", "ping"}});
            loop->runUntil([&] { return !controller->pingRunning; }, std::chrono::minutes(5));
            controllerC.push_back(msSince(t0));
            for (const auto& e : pageHost->events())
                if (e["evt"] == "ping" && e["ms"].get<int>() < 0) ++failed;
        },
        [&] {  // (c) the command's own start
            auto t0 = Clock::now();
            runToEnd({cli, "ping", emptyFile.string()});
            cliStartC.push_back(msSince(t0));
        },
    };

    std::string loadBefore = loadAverage();
    CpuTimes before = cpuTimes();
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0)
            for (auto& s : steps) s();
        else
            for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
    CpuTimes after = cpuTimes();
    controller->cleanup();
    Xray::stop(runningCore);

    double total = double(after.total - before.total);
    std::printf(
        "load average %s at the start, %s at the end; CPU steal %.1f %% during the run; "
        "%u CPUs\n",
        loadBefore.c_str(), loadAverage().c_str(),
        total > 0 ? 100.0 * double(after.steal - before.steal) / total : 0.0,
        std::thread::hardware_concurrency());
    std::printf(
        "medians of %d interleaved rounds%s\n", rounds,
        failed ? (", " + std::to_string(failed.load()) + " proxy pings FAILED").c_str() : "");
    figure("(a) ping core start-to-ready / the same core by hand until its port accepts",
           median(oursA), median(handA), ms(median(handA)), 1.1);
    information("(a) ping core start-to-ready / bare v2ray until its port accepts", median(oursA),
                median(bareA), "includes the launcher's own start");
    std::printf("    (stopping a ping core takes %.1f ms)\n", median(stopA));
    figure("(b) one proxyPing / the same core by hand until its port accepts, plus three probes",
           median(oursB), median(handB), ms(median(handB)), 1.1);
    information("(b) one proxyPing / three probes through an already running core", median(oursB),
                median(oldB), "its floor is the core's own start, about 1.8");
    figure("(c) latency cycle of 40 servers in process, five at a time / 8 single proxyPing runs",
           median(cycleC), median(singlesC), ms(median(singlesC)), 1.2);
    figure("(c) the controller's latency cycle of 40 servers / 8 single proxyPing runs",
           median(controllerC), median(singlesC), ms(median(singlesC)), 1.2);
    figure("(c) kavelo-cli ping of 40 servers / 8 single proxyPing runs + the command's start",
           median(cliC), median(singlesC) + median(cliStartC),
           ms(median(singlesC)) + " + " + ms(median(cliStartC)), 1.2);
    return 0;
}
