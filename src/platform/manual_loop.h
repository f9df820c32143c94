#pragma once
// A MainLoop driven by hand, with a virtual clock: tests run what was posted and move time on,
// firing the timers that fall due in order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/main_loop.h"

class ManualLoop : public MainLoop {
  public:
    ManualLoop();

    void post(Block block) override;
    using MainLoop::every;
    TimerPtr every(Duration interval, Block tick) override;
    Clock::time_point now() const override { return now_; }

    // Runs posted blocks, including those they post, until none is left; returns how many ran.
    size_t runPending();
    // Moves the clock on by `d`, firing every timer that falls due on the way in order of its
    // due time (ties in order of creation) and running the posted blocks after each tick.
    void advance(Duration d);
    // Runs posted blocks until `done` holds, waiting for blocks from other threads for at most
    // `limit` of real time; returns `done()`.
    bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(10));
    // Active timers.
    size_t timerCount() const;

  private:
    struct Entry;
    class Handle;

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Block> queue_;
    Clock::time_point now_;
    uint64_t nextId_ = 0;
    std::vector<std::shared_ptr<Entry>> timers_;
};
