// A latency cycle over every server: proxy probes, five at a time, figures into `pings`.
#include <atomic>
#include <thread>

#include "controller/controller.h"
#include "core/net.h"
#include "platform/thread_pool.h"

void Controller::pingCycle(bool) {
    if (profiles.empty() || pingRunning) return;
    pingRunning = true;
    push({{"evt", "pinging"}, {"on", true}});
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    auto list = profiles;
    ThreadPool::shared().post([weak, loop, list] {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 5; ++i)
            workers.emplace_back([&] {
                for (size_t k; (k = next++) < list.size();) {
                    const int ms = Net::proxyPing(list[k], 6);
                    auto c = weak.lock();
                    if (!c) return;
                    {
                        std::lock_guard g(c->pingsLock);
                        c->pings[list[k]->key()] = ms;
                    }
                    loop->post([c = std::move(c)] {});  // released on the main loop
                }
            });
        for (auto& w : workers) w.join();
        loop->post([weak] {
            auto c = weak.lock();
            if (!c) return;
            c->pingRunning = false;
            c->push({{"evt", "pinging"}, {"on", false}});
            c->push({{"evt", "pings"}, {"map", c->pingsSnapshot()}});
            c->pushServers();
        });
    });
}
