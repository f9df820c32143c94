#include "account/device_login.h"

#include <thread>

#include "account/pay_api.h"
#include "platform/thread_pool.h"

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
        const int64_t remaining = left.get<int64_t>();
        const auto deadline = timing_.now() + std::chrono::seconds(remaining);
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
