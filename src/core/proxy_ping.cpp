// Latency of a server through a ping core of its own, one local inbound per routing
// alternative, measured side by side; the answer is the first alternative in cost order that
// works.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "core/http.h"
#include "core/net.h"
#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "platform/thread_pool.h"
#include "storage/paths.h"
#include "tun/tun_link.h"

namespace Net {

namespace {

constexpr int routeLimit = 8;
constexpr int pending = -3;
constexpr int64_t readinessMs = 4000;
// A ping core is up within about ten milliseconds; a coarser poll would see it late by up to
// the whole step, and a refused loopback connect costs only microseconds.
constexpr auto readinessPoll = std::chrono::milliseconds(1);
constexpr auto decisionPoll = std::chrono::milliseconds(30);

// Shared with the route tasks, which may outlive the call.
struct Routes {
    std::mutex m;
    std::condition_variable changed;
    std::vector<int> results;
    bool done = false;
};

int anyPort() {
    if (auto p = bindPort(0)) return *p;
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(20000, 39999)(gen);
}

// The answer once it is known: the first success with only failures before it, or -1 when
// everything failed; nothing while an entry that decides is still pending.
std::optional<int> decide(const std::vector<int>& results) {
    for (int r : results) {
        if (r == pending) return std::nullopt;
        if (r >= 0) return r;
    }
    return -1;
}

}  // namespace

int proxyPing(const ProfilePtr& profile, double timeout) {
    if (!profile) return -1;
    const int n = std::clamp(Cfg::pingRouteCount(*profile), 1, routeLimit);
    std::vector<int> ports;
    while (int(ports.size()) < n) {
        int p = anyPort();
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }

    std::string json = Cfg::buildForPing(*profile, ports);
    if (TunLink::shared()->isUp())
        if (auto primary = TunLink::primaryIf()) json = Cfg::bindOutbounds(json, *primary);

    Xray::Handle core = Xray::startPing(json);
    if (!core) {
        Paths::log("Не запущено ядро проверки");
        return -1;
    }

    if (!Xray::awaitPort(core, ports[0], readinessMs - 1, readinessPoll) || !core->running()) {
        Xray::stop(core);
        return -1;
    }

    auto routes = std::make_shared<Routes>();
    routes->results.assign(size_t(n), pending);
    for (int i = 0; i < n; ++i) {
        ThreadPool::shared().post([routes, i, port = ports[size_t(i)], timeout] {
            int r = attempts([&] {
                {
                    std::lock_guard g(routes->m);
                    if (routes->done) return -1;
                }
                return probe(port, timeout);
            });
            std::lock_guard g(routes->m);
            routes->results[size_t(i)] = r;
            routes->changed.notify_all();
        });
    }

    int answer = -1;
    {
        std::unique_lock lock(routes->m);
        for (;;) {
            if (auto a = decide(routes->results)) {
                answer = *a;
                break;
            }
            routes->changed.wait_for(lock, decisionPoll);
        }
        routes->done = true;
    }
    Xray::stop(core);
    return answer;
}

}  // namespace Net
