#include "selection/latency.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "core/net.h"
#include "core/xray.h"
#include "platform/thread_pool.h"

namespace Latency {

Method method(const std::string& pingMode) {
    return pingMode == "proxy" && Xray::installed() ? Method::proxy : Method::tcp;
}

size_t parallel(Method method) {
    return method == Method::proxy ? proxyParallel : tcpParallel;
}

int probe(const ProfilePtr& profile, Method method) {
    if (method == Method::proxy) return Net::proxyPing(profile, proxyTimeoutSec);
    return Net::tcpPing(profile->pingHost, profile->pingPort, tcpTimeoutMs);
}

std::vector<ProfilePtr> targets(const std::vector<ProfilePtr>& profiles) {
    std::vector<ProfilePtr> out;
    std::set<std::string> seen;
    for (const auto& p : profiles)
        if (p && !p->pingHost.empty() && seen.insert(p->key()).second) out.push_back(p);
    return out;
}

ThreadPool& probeWorkers() {
    // A whole TCP cycle and a single measurement beside it.
    static ThreadPool* pool = new ThreadPool(tcpParallel + 8);
    return *pool;
}

void forEachLimited(size_t count, size_t limit, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    struct Shared {
        std::mutex m;
        std::condition_variable finished;
        size_t next = 0;
        size_t running = 0;
    } shared;
    // Each runner takes the next item until none is left; `limit` runners make the limit.
    const size_t runners = std::min(count, limit ? limit : 1);
    shared.running = runners;
    for (size_t r = 0; r < runners; ++r) {
        probeWorkers().post([&shared, &work, count] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard g(shared.m);
                    if (shared.next == count) break;
                    i = shared.next++;
                }
                work(i);
            }
            std::lock_guard g(shared.m);
            if (--shared.running == 0) shared.finished.notify_all();
        });
    }
    std::unique_lock g(shared.m);
    shared.finished.wait(g, [&] { return shared.running == 0; });
}

}  // namespace Latency
