// The latency cycle over every server, the health check of the running connection and the
// single measurement.
#include "controller/controller.h"
#include "core/net.h"
#include "platform/thread_pool.h"
#include "storage/paths.h"
#include "storage/settings.h"

namespace {

// Measures latencies on worker threads and brings the outcome back to the main loop, where flags,
// events and the choice of server are handled. pingCycle starts a round, pingAllSync measures the
// targets on a pool thread, and pingCycleDone closes the round, using sameKeys to see whether the
// list or its order changed meanwhile. pingOne runs apart from the rounds under its own flag.
// Workers write results into the shared pings map under pingsLock.
bool sameKeys(const std::vector<ProfilePtr>& a, const std::vector<ProfilePtr>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i]->key() != b[i]->key()) return false;
    return true;
}

}  // namespace

void Controller::pingCycle(bool health) {
    // One round at a time: a call during a running round is dropped, not queued.
    if (profiles.empty() || pingRunning) return;
    pingRunning = true;
    push({{"evt", "pinging"}, {"on", true}});

    // Copied here because these fields may change on the loop while the worker measures. The port
    // and process also let pingCycleDone tell whether the health result still belongs to the
    // current connection.
    auto list = profiles;
    const bool check = health && connected && !busy;
    const int port = httpPort;
    auto process = proc;
    const auto method = Latency::method(settings->pingMode);
    std::weak_ptr<Controller> weak = weak_from_this();
    // The task holds the controller while it measures and hands it back to the main loop with
    // the outcome, so that the controller is never released on another thread.
    ThreadPool::shared().post([weak, list, check, port, process, method] {
        auto c = weak.lock();
        if (!c) return;
        c->pingAllSync(list, method);
        // Empty means that no check was made, which must not count as a failure.
        std::optional<bool> healthy;
        if (check) healthy = Net::health(port);
        // The call needs a pointer of its own because c is moved into the closure, which then
        // carries the reference to the loop.
        Controller* raw = c.get();
        raw->main([c = std::move(c), list, healthy, port, process] {
            c->pingCycleDone(list, healthy, port, process);
        });
    });
}

void Controller::pingCycleDone(const std::vector<ProfilePtr>& list, std::optional<bool> healthy,
                               int port, const std::shared_ptr<Process>& process) {
    pingRunning = false;
    push({{"evt", "pinging"}, {"on", false}});
    // A changed list calls for a fresh round, and this round's health result is discarded with it.
    if (!sameKeys(list, profiles)) {
        pingCycle(false);
        return;
    }
    // A reconnect during the round changes the process or port; without this test the old
    // connection's failure would count against the new one.
    if (healthy && connected && !busy && proc == process && httpPort == port) {
        if (*healthy) {
            // Only consecutive failures add up: two failures, a success and another failure leave
            // 1. pushState reports the connection as stalled at AutoPick::deadFails.
            healthFails = 0;
        } else {
            ++healthFails;
            Paths::log("Проверка связи не прошла (подряд: " + std::to_string(healthFails) + ")");
        }
    }
    pushServers();
    pushState();
    decideAuto();
}

void Controller::pingAllSync(const std::vector<ProfilePtr>& list, Latency::Method method) {
    const auto targets = Latency::targets(list);
    std::weak_ptr<Controller> weak = weak_from_this();
    // The callback borrows locals by reference, so forEachLimited must finish all its calls before
    // it returns.
    Latency::forEachLimited(targets.size(), Latency::parallel(method), [&](size_t i) {
        const auto& p = targets[i];
        const int ms = Latency::probe(p, method);
        const std::string key = p->key();
        {
            // Locked for the write alone; holding it during the probe would make the parallel
            // measurements wait for each other.
            std::lock_guard g(pingsLock);
            pings[key] = ms;
        }
        main([weak, key, ms] {
            if (auto c = weak.lock()) c->push({{"evt", "ping"}, {"key", key}, {"ms", ms}});
        });
    });
}

void Controller::pingOne() {
    ProfilePtr target;
    // The running server comes first, then a fixed selection, then the best automatic candidate.
    if (connected && activeProfile) {
        target = activeProfile;
    } else if (!AutoPick::isAuto(selected)) {
        target = byTag(selected);
    } else {
        target = AutoPick::best(profiles, pingsSnapshot(), AutoPick::only(selected)).profile;
    }
    if (!target) {
        toast("Сервер ещё не выбран");
        return;
    }
    if (pingOneRunning) return;
    pingOneRunning = true;
    push({{"evt", "pingingOne"}, {"on", true}});

    const auto method = Latency::method(settings->pingMode);
    std::weak_ptr<Controller> weak = weak_from_this();
    Latency::probeWorkers().post([weak, target, method] {
        auto c = weak.lock();
        if (!c) return;
        const int ms = Latency::probe(target, method);
        {
            std::lock_guard g(c->pingsLock);
            c->pings[target->key()] = ms;
        }
        Controller* raw = c.get();
        raw->main([c = std::move(c), target, ms] {
            c->pingOneRunning = false;
            c->push({{"evt", "pingingOne"}, {"on", false}});
            c->push({{"evt", "ping"}, {"key", target->key()}, {"ms", ms}});
            // A negative time stands for no answer; it is stored in pings and sent to the page all
            // the same.
            c->toast(ms < 0 ? target->clean() + " не отвечает"
                            : target->clean() + ": " + std::to_string(ms) + " мс");
        });
    });
}
