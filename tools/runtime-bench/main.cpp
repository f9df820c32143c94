// Measures the core runner and the probes against their hand-made baselines, side by side in
// one run, and prints the ratios:
//   (a) a ping core's start-to-ready time / the same core started by hand until its port accepts
//   (b) one proxy ping of a loopback server / three check requests through a running core
//   (c) kavelo-cli ping over 40 servers / 8 single proxy pings (the ideal for five at a time)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/net.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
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

// Runs a program to its end; its exit status.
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

void line(const char* what, double ours, double base, double target) {
    double r = ours / base;
    std::printf("%s: %.2f  (%.1f ms against %.1f ms; target <= %.1f)%s\n", what, r, ours, base,
                target, r <= target ? "" : "  ABOVE TARGET");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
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

    // (a) start to ready
    std::vector<double> oursA, handA, stopA;
    for (int i = 0; i < rounds; ++i) {
        int port = closedPort();
        std::string json = Cfg::buildForPing(*profile, {port});
        auto t0 = Clock::now();
        auto core = Xray::start(json, 0);
        Xray::awaitPort(core, port, 4000,
                        std::chrono::milliseconds(5));  // as the proxy probe waits
        oursA.push_back(msSince(t0));
        t0 = Clock::now();
        Xray::stop(core);
        stopA.push_back(msSince(t0));

        port = closedPort();
        auto file = home.root() / "by-hand.json";
        std::ofstream(file, std::ios::trunc) << Cfg::buildForPing(*profile, {port});
        Process::Options o;
        o.executable = Paths::xray();
        o.args = {"run", "-c", file.string()};
        o.workingDir = Paths::xray().parent_path();
        for (char** e = environ; *e; ++e) o.env.emplace_back(*e);
        o.env.push_back("XRAY_LOCATION_ASSET=" + Paths::assets().string());
        std::string error;
        t0 = Clock::now();
        auto hand = Process::spawn(o, error);
        while (hand && hand->running() && !Net::portOpen(port))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handA.push_back(msSince(t0));
        if (hand) {
            hand->kill();
            hand->waitFor(std::chrono::seconds(5));
        }
    }

    // (b) one proxy ping against three check requests through a running core
    std::vector<double> oursB, baseB;
    {
        int port = closedPort();
        auto core = Xray::start(Cfg::buildForPing(*profile, {port}), 0);
        while (core && core->running() && !Net::portOpen(port))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            Net::proxyPing(profile, 6);
            oursB.push_back(msSince(t0));
            t0 = Clock::now();
            for (int k = 0; k < 3; ++k) Net::probe(port, 6);
            baseB.push_back(msSince(t0));
        }
        Xray::stop(core);
    }

    // (c) the command over 40 servers against 8 single proxy pings
    Json sub = Json::array();
    for (int i = 0; i < 40; ++i)
        sub.push_back(serverProfile(server.port, server.id, "s" + std::to_string(i))->config());
    auto subFile = home.root() / "sub.json";
    std::ofstream(subFile) << J::str(sub);
    std::vector<double> oursC, baseC;
    for (int i = 0; i < std::max(1, rounds / 2); ++i) {
        auto t0 = Clock::now();
        int rc = runToEnd({KAVELO_BUILD_DIR "/bin/kavelo-cli", "ping", subFile.string()});
        oursC.push_back(msSince(t0));
        if (rc != 0) std::fprintf(stderr, "kavelo-cli ping exited with %d\n", rc);
        t0 = Clock::now();
        for (int k = 0; k < 8; ++k) Net::proxyPing(profile, 6);
        baseC.push_back(msSince(t0));
    }

    std::printf("medians of %d rounds\n", rounds);
    line("(a) ping core start-to-ready / core by hand until its port accepts", median(oursA),
         median(handA), 1.2);
    std::printf("    (stopping a ping core takes %.1f ms)\n", median(stopA));
    line("(b) one proxyPing / three probe requests through a running core", median(oursB),
         median(baseB), 1.5);
    line("(c) kavelo-cli ping of 40 servers / 8 single proxyPing runs", median(oursC),
         median(baseC), 1.3);
    return 0;
}
