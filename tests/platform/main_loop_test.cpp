#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/glib_loop.h"
#include "platform/manual_loop.h"
#include "platform/serial_queue.h"

using namespace std::chrono_literals;

TEST(ManualLoop, PostsRunInOrderAndNeverInline) {
    ManualLoop loop;
    std::vector<int> seen;
    loop.post([&] {
        seen.push_back(1);
        loop.post([&] { seen.push_back(3); });
        seen.push_back(2);
    });
    loop.post([&] { seen.push_back(4); });
    EXPECT_TRUE(seen.empty());
    loop.runPending();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 3}));
}

TEST(ManualLoop, TimersFireInDueOrderWithTheirPostsBetween) {
    ManualLoop loop;
    std::vector<std::string> seen;
    auto start = loop.now();
    auto stamp = [&](const std::string& what) {
        seen.push_back(what + "@" +
                       std::to_string((loop.now() - start) / std::chrono::milliseconds(1)));
    };
    auto slow = loop.every(3s, [&] { stamp("slow"); });
    auto fast = loop.every(1s, [&] {
        stamp("fast");
        loop.post([&] { stamp("post"); });
    });
    loop.advance(500ms);
    EXPECT_TRUE(seen.empty()) << "no timer fires before its first interval";
    loop.advance(2500ms);
    // Equal due times go in order of creation: the 3 s timer was made first.
    EXPECT_EQ(seen, (std::vector<std::string>{"fast@1000", "post@1000", "fast@2000", "post@2000",
                                              "slow@3000", "fast@3000", "post@3000"}));
    EXPECT_EQ(loop.now() - start, 3000ms);
}

TEST(ManualLoop, CancelledOrDroppedTimersStop) {
    ManualLoop loop;
    int a = 0, b = 0, c = 0;
    auto ta = loop.every(1s, [&] { ++a; });
    MainLoop::TimerPtr tb;
    tb = loop.every(1s, [&] {
        if (++b == 2) tb->cancel();  // a tick may cancel its own timer
    });
    {
        auto tc = loop.every(1s, [&] { ++c; });
    }
    loop.advance(2s);
    ta.reset();
    loop.advance(5s);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(ManualLoop, WeakTimerNeitherKeepsItsOwnerNorFiresAfterIt) {
    ManualLoop loop;
    struct Owner {
        int ticks = 0;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = owner;
    int afterRelease = 0;
    auto timer = loop.every(1s, owner, [&](Owner& o) {
        ++o.ticks;
        if (watch.expired()) ++afterRelease;
    });
    loop.advance(2s);
    EXPECT_EQ(owner->ticks, 2);
    EXPECT_EQ(owner.use_count(), 1) << "the timer must not hold its owner";
    owner.reset();
    EXPECT_TRUE(watch.expired());
    loop.advance(3s);
    EXPECT_EQ(afterRelease, 0);
}

TEST(ManualLoop, RunUntilWaitsForOtherThreads) {
    ManualLoop loop;
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        loop.post([&] { ran = true; });
    });
    EXPECT_TRUE(loop.runUntil([&] { return ran.load(); }));
    worker.join();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 10ms));
}

namespace {
// Iterates a private context until `done` holds or a generous real-time limit passes.
bool iterateUntil(GMainContext* ctx, const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(ctx, TRUE);
    return done();
}
}  // namespace

TEST(GLibLoop, PostsFromAnyThreadRunOnTheLoopThreadInOrder) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    {
        GLibLoop loop(ctx);
        std::vector<int> seen;
        std::vector<std::thread::id> threads;
        bool inline_ran = false;
        loop.post([&] { inline_ran = true; });
        EXPECT_FALSE(inline_ran) << "post from the owning thread must not run inline";
        std::thread worker([&] {
            for (int i = 0; i < 100; ++i)
                loop.post([&, i] {
                    seen.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                });
        });
        worker.join();
        ASSERT_TRUE(iterateUntil(ctx, [&] { return seen.size() == 100; }));
        for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
        for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
        EXPECT_TRUE(inline_ran);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
}

TEST(GLibLoop, TimerRepeatsUntilCancelledAndHoldsItsOwnerWeakly) {
    GMainContext* ctx = g_main_context_new();
    {
        GLibLoop loop(ctx);
        int ticks = 0;
        MainLoop::TimerPtr timer;
        timer = loop.every(5ms, [&] {
            if (++ticks == 3) timer->cancel();
        });
        ASSERT_TRUE(iterateUntil(ctx, [&] { return ticks == 3; }));
        // Let further would-be ticks come due; none may run.
        bool later = false;
        auto probe = loop.every(30ms, [&] { later = true; });
        ASSERT_TRUE(iterateUntil(ctx, [&] { return later; }));
        EXPECT_EQ(ticks, 3);

        struct Owner {
            int ticks = 0;
        };
        auto owner = std::make_shared<Owner>();
        int calls = 0;
        auto weak = loop.every(5ms, owner, [&](Owner& o) {
            ++o.ticks;
            ++calls;
        });
        ASSERT_TRUE(iterateUntil(ctx, [&] { return owner->ticks >= 1; }));
        EXPECT_EQ(owner.use_count(), 1);
        owner.reset();
        const int before = calls;
        later = false;
        ASSERT_TRUE(iterateUntil(ctx, [&] { return later; }));
        EXPECT_EQ(calls, before);
    }
    g_main_context_unref(ctx);
}

TEST(SerialQueue, RunsOneAtATimeInOrderOnItsOwnThread) {
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::thread::id worker;
    {
        SerialQueue q("kavelo.net");
        EXPECT_EQ(q.label(), "kavelo.net");
        for (int i = 0; i < 50; ++i)
            q.async([&, i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                if (i % 10 == 0) std::this_thread::sleep_for(1ms);
                seen.push_back(i);
                worker = std::this_thread::get_id();
                inside.fetch_sub(1);
            });
        q.drain();
        EXPECT_EQ(seen.size(), 50u);
        char name[16] = {};
        q.async([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        q.drain();
        EXPECT_STREQ(name, "kavelo.net");
        // Work still queued when the queue goes away is run, not dropped.
        q.async([&] {
            std::this_thread::sleep_for(20ms);
            seen.push_back(50);
        });
    }
    ASSERT_EQ(seen.size(), 51u);
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(seen[size_t(i)], i);
    EXPECT_FALSE(overlapped);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, LastReferenceDyingInItsOwnBlockEndsTheQueueSafely) {
    // The owner of a queue whose last reference is held by a block running on that queue, as
    // with the controller and its netQ.
    struct Owner {
        SerialQueue q{"kavelo.owner"};
    };
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<int> ran;
    bool allRan = false;
    auto owner = std::make_shared<Owner>();
    owner->q.async([&, keep = owner]() mutable {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
        lock.unlock();
        keep.reset();  // the queue is destroyed here, on its own worker
        std::lock_guard g(m);
        ran.push_back(1);
    });
    // Queued behind the block that destroys the queue: still run, not dropped.
    owner->q.async([&] {
        std::lock_guard g(m);
        ran.push_back(2);
        allRan = true;
        cv.notify_all();
    });
    owner.reset();
    {
        std::lock_guard g(m);
        released = true;
    }
    cv.notify_all();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return allRan; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}
