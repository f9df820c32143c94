#pragma once
// The thread that owns all controller state. Blocks posted from any thread run there in order;
// timers fire there. Programs use the GLib main context, tests a manual loop with a virtual clock.
#include <chrono>
#include <functional>
#include <memory>

class MainLoop {
  public:
    using Block = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    // A repeating timer. Destroying the handle cancels it.
    class Timer {
      public:
        virtual ~Timer() = default;
        // Stops further ticks; harmless when called again or from inside the tick.
        virtual void cancel() = 0;
    };
    using TimerPtr = std::unique_ptr<Timer>;

    virtual ~MainLoop() = default;

    // Runs `block` later on the loop's thread, never inside the call; safe from any thread.
    // Blocks posted from one thread run in the order they were posted.
    virtual void post(Block block) = 0;
    // Calls `tick` on the loop's thread every `interval`, first one interval from now.
    // Only from the loop's thread.
    virtual TimerPtr every(Duration interval, Block tick) = 0;
    // The loop's clock (virtual in tests).
    virtual Clock::time_point now() const = 0;

    // A timer that holds `owner` weakly: it never keeps the owner alive and does nothing once
    // the owner is gone.
    template <class T, class F>
    TimerPtr every(Duration interval, const std::shared_ptr<T>& owner, F tick) {
        std::weak_ptr<T> weak = owner;
        return every(interval, [weak, tick] {
            if (auto o = weak.lock()) tick(*o);
        });
    }
};
