// kavelo-cli ping [--tcp] [FILE]: the latency of every server, measured as the client measures
// it: through a ping core when the core is installed, else (or with --tcp) by TCP connect.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/subscription_input.h"
#include "core/net.h"
#include "core/xray.h"
#include "platform/shutdown.h"

namespace {

constexpr int proxyTimeout = 6;
constexpr int proxyParallel = 5;
constexpr int tcpTimeoutMs = 1500;
constexpr int tcpParallel = 64;

// Servers with a probe address, the first of each key.
std::vector<ProfilePtr> targets(const std::vector<ProfilePtr>& profiles) {
    std::vector<ProfilePtr> out;
    std::set<std::string> seen;
    for (const auto& p : profiles)
        if (!p->pingHost.empty() && seen.insert(p->key()).second) out.push_back(p);
    return out;
}

int run(Cli::Args args) {
    bool tcp = Cli::takeFlag(args, "--tcp");
    std::string file = Cli::fileArgument(args);
    auto list = targets(Cli::loadProfiles(file));
    bool proxy = !tcp && Xray::installed();
    // Killed while measuring: the ping cores go with it, and nothing is printed.
    Shutdown::catchSignals([](int sig) {
        Xray::stopAll();
        Shutdown::exitProcess(128 + sig);
    });
    const int parallel = proxy ? proxyParallel : tcpParallel;
    const bool progress = isatty(STDERR_FILENO);

    std::vector<int> results(list.size(), -1);
    std::atomic<size_t> next{0};
    std::mutex m;
    size_t done = 0;
    auto report = [&] {
        if (!progress) return;
        std::fprintf(stderr, "\r%s: %zu/%zu", proxy ? "proxy ping" : "tcp ping", done, list.size());
        std::fflush(stderr);
    };
    {
        std::lock_guard g(m);
        report();
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < std::min<int>(parallel, int(list.size())); ++w) {
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < list.size();) {
                const auto& p = list[i];
                int ms = proxy ? Net::proxyPing(p, proxyTimeout)
                               : Net::tcpPing(p->pingHost, p->pingPort, tcpTimeoutMs);
                std::lock_guard g(m);
                results[i] = ms;
                ++done;
                report();
            }
        });
    }
    for (auto& t : workers) t.join();
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (int sig = Shutdown::signalled()) return 128 + sig;  // cut short: no figures to show

    Json out = Json::object();
    for (size_t i = 0; i < list.size(); ++i) out[list[i]->key()] = results[i];
    Cli::printJson(out);
    return 0;
}

const Cli::Registrar reg({"ping",
                          "ping [--tcp] [FILE]  latency of every server in ms (-1 no answer): "
                          "through the core, or by TCP connect",
                          run});
}  // namespace
