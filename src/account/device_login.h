#pragma once
// One device-login attempt: a one-time code is redeemed for a polling token, then the service is
// asked every 2.5 s until it confirms the login or the code runs out. The flow runs on a worker
// of its own; both callbacks arrive on the main loop and only while the attempt is not cancelled.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/main_loop.h"
#include "storage/json.h"

class DeviceLogin : public std::enable_shared_from_this<DeviceLogin> {
  public:
    using Clock = std::chrono::steady_clock;
    // How the flow waits and tells the time; tests give a virtual clock.
    struct Timing {
        std::function<void(std::chrono::milliseconds)> sleep;
        std::function<Clock::time_point()> now;
        static Timing real();
    };
    static constexpr std::chrono::milliseconds pollInterval{2500};

    // The login's result object, or the text of the error that ended it.
    using Outcome = std::variant<Json, std::string>;
    using Waiting = std::function<void(int64_t remaining)>;
    using Finish = std::function<void(Outcome)>;

    DeviceLogin(std::shared_ptr<MainLoop> loop, Timing timing = Timing::real());

    void start(const std::string& code, Waiting waiting, Finish finish);
    void cancel();
    bool stopped() const;

  private:
    Outcome run(const std::string& code, const Waiting& waiting);
    // Runs `f` on the main loop unless the attempt is cancelled by then.
    void deliver(std::function<void()> f);

    std::shared_ptr<MainLoop> loop_;
    Timing timing_;
    mutable std::mutex lock_;
    bool stopped_ = false;
};
