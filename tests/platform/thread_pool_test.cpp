#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
// Every task waits until all of them have started: only a pool that really runs them side by
// side gets through.
void expectParallel(ThreadPool& pool, int n) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0, finished = 0;
    bool allMet = true;
    for (int i = 0; i < n; ++i) {
        pool.post([&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == n; }))
                allMet = false;
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == n; }));
    EXPECT_TRUE(allMet);
}
}  // namespace

TEST(ThreadPool, RunsBlockingTasksSideBySideAndReusesIdleWorkers) {
    ThreadPool pool(16);
    expectParallel(pool, 8);
    expectParallel(pool, 8);  // the idle workers of the first round take these
    expectParallel(ThreadPool::shared(), 40);
}

TEST(ThreadPool, DestructionWaitsForQueuedWork) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2, std::chrono::milliseconds(5));
        for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
    }
    EXPECT_EQ(done, 50);
}
