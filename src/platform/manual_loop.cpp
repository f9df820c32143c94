#include "platform/manual_loop.h"

#include <algorithm>

struct ManualLoop::Entry {
    uint64_t id;
    Duration interval;
    Clock::time_point due;
    Block tick;
    bool cancelled = false;
};

class ManualLoop::Handle : public MainLoop::Timer {
  public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Handle() override { cancel(); }
    void cancel() override { entry_->cancelled = true; }

  private:
    std::shared_ptr<Entry> entry_;
};

// The virtual clock starts at an arbitrary point well away from the epoch.
ManualLoop::ManualLoop() : now_(Clock::time_point(std::chrono::hours(1000))) {}

void ManualLoop::post(Block block) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(block));
    }
    posted_.notify_all();
}

MainLoop::TimerPtr ManualLoop::every(Duration interval, Block tick) {
    auto e = std::make_shared<Entry>();
    e->id = nextId_++;
    e->interval = std::max(interval, Duration(1));
    e->due = now_ + e->interval;
    e->tick = std::move(tick);
    timers_.push_back(e);
    return std::make_unique<Handle>(e);
}

size_t ManualLoop::runPending() {
    size_t ran = 0;
    for (;;) {
        Block next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
        ++ran;
    }
}

void ManualLoop::advance(Duration d) {
    runPending();
    const Clock::time_point target = now_ + d;
    for (;;) {
        std::erase_if(timers_, [](const auto& e) { return e->cancelled; });
        std::shared_ptr<Entry> next;
        for (const auto& e : timers_) {
            if (e->due > target) continue;
            if (!next || e->due < next->due || (e->due == next->due && e->id < next->id)) next = e;
        }
        if (!next) break;
        now_ = next->due;
        next->due += next->interval;
        next->tick();
        runPending();
    }
    now_ = target;
}

bool ManualLoop::runUntil(const std::function<bool()>& done, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            runPending();
            return done();
        }
    }
}

size_t ManualLoop::timerCount() const {
    return size_t(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& e) { return !e->cancelled; }));
}
