#include "account/device_login.h"

#include <cstdint>
#include <limits>
#include <thread>

#include "account/pay_api.h"
#include "platform/thread_pool.h"

namespace {

// The seconds a redeemed code stays valid; a count beyond the signed range is the largest one.
int64_t secondsOf(const Json& left) {
    if (left.is_number_unsigned()) {
        const uint64_t n = left.get<uint64_t>();
        return n > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : int64_t(n);
    }
    return left.get<int64_t>();
}

// `now` plus `seconds`, held at the clock's last moment instead of wrapping round into the past;
// a count below zero is `now`.
DeviceLogin::Clock::time_point endAfter(DeviceLogin::Clock::time_point now, int64_t seconds) {
    using Clock = DeviceLogin::Clock;
    if (seconds <= 0) return now;
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= room.count()) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

}  // namespace

DeviceLogin::Timing DeviceLogin::Timing::real() {
    return {[](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
            [] { return Clock::now(); }};
}

DeviceLogin::DeviceLogin(std::shared_ptr<MainLoop> loop, Timing timing)
    : loop_(std::move(loop)), timing_(std::move(timing)) {}

void DeviceLogin::start(const std::string& code, Waiting waiting, Finish finish) {
    auto self = shared_from_this();
    ThreadPool::shared().post(
        [self, code, waiting = std::move(waiting), finish = std::move(finish)] {
            Outcome outcome = self->run(code, waiting);
            self->deliver([finish, outcome = std::move(outcome)] { finish(outcome); });
        });
}

void DeviceLogin::cancel() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

bool DeviceLogin::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

void DeviceLogin::deliver(std::function<void()> f) {
    auto self = shared_from_this();
    loop_->post([self, f = std::move(f)] {
        if (!self->stopped()) f();
    });
}

DeviceLogin::Outcome DeviceLogin::run(const std::string& code, const Waiting& waiting) {
    try {
        const Json redeemed = PayApi::codeRedeem(code);
        const std::string token = S(J::get(redeemed, "token"));
        const Json& left = J::get(redeemed, "remaining");
        if (token.empty() || !left.is_number_integer()) return std::string("Проверьте код");
        const int64_t remaining = secondsOf(left);
        const auto deadline = endAfter(timing_.now(), remaining);
        deliver([waiting, remaining] { waiting(remaining); });

        while (!stopped() && timing_.now() < deadline) {
            timing_.sleep(pollInterval);
            if (stopped()) break;
            Json answer = PayApi::codeStatus(token, false);
            if (!S(J::get(answer, "sub_url")).empty()) return answer;
            if (stopped()) break;
        }
        if (stopped()) {
            try {
                PayApi::codeStatus(token, true);
            } catch (const std::exception&) {
            }
        }
        return std::string("Код истёк, получите новый");
    } catch (const HTTPError& e) {
        return e.msg;
    }
}
