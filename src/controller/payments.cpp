// The payment screen: the offer, creating a payment, and following it until the service reports
// it completed or cancelled, or half an hour has passed.
#include <chrono>

#include "account/pay_api.h"
#include "controller/controller.h"
#include "platform/thread_pool.h"
#include "storage/paths.h"

namespace {

constexpr auto payPollEvery = std::chrono::seconds(4);
constexpr auto payPollFor = std::chrono::seconds(1800);

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPError& e) {
        return e.msg;
    } catch (const std::exception&) {
    }
    return "Нет связи с " + PayApi::host();
}

template <class T>
Json orNull(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void Controller::pushPay() {
    push({{"evt", "pay"},
          {"loading", payLoading},
          {"info", orNull(payInfo)},
          {"error", orNull(payError)},
          {"creating", orNull(payCreating)},
          {"waiting", orNull(payWaiting)},
          {"done", payDone}});
}

void Controller::payOpen() {
    const std::string sub = savedSub();
    if (sub.empty()) {
        payError = "Сначала добавьте подписку";
        pushPay();
        return;
    }
    payLoading = true;
    payError.reset();
    payDone = false;
    pushPay();
    std::weak_ptr<Controller> weak = weak_from_this();
    ThreadPool::shared().post([weak, sub] {
        std::optional<Json> answer;
        std::optional<std::string> error;
        try {
            answer = PayApi::info(sub);
        } catch (...) {
            error = errorText(std::current_exception());
        }
        auto c = weak.lock();
        if (!c) return;
        c->main([weak, answer, error] {
            auto c = weak.lock();
            if (!c) return;
            c->payLoading = false;
            c->payInfo = answer;
            c->payError = error;
            c->pushPay();
        });
    });
}

void Controller::payCreate(const std::string& plan, int64_t devices) {
    const std::string sub = savedSub();
    if (payCreating || sub.empty() || plan.empty()) return;
    payCreating = plan;
    payError.reset();
    pushPay();
    std::weak_ptr<Controller> weak = weak_from_this();
    ThreadPool::shared().post([weak, sub, plan, devices] {
        std::optional<Json> answer;
        std::string error;
        try {
            answer = PayApi::create(sub, plan, devices);
        } catch (...) {
            error = errorText(std::current_exception());
        }
        auto c = weak.lock();
        if (!c) return;
        c->main([weak, answer, error] {
            auto c = weak.lock();
            if (!c) return;
            c->payCreating.reset();
            const bool usable = answer && answer->contains("payment_id") &&
                                answer->contains("pay_url") && !(*answer)["pay_url"].is_null();
            if (!usable) {
                c->payError = answer ? "Сервер не вернул ссылку на оплату" : error;
                c->pushPay();
                return;
            }
            const Json& a = *answer;
            const Json amount = a.contains("amount") ? a["amount"] : Json(0);
            const Json label = a.contains("label") ? a["label"] : Json("");
            const std::string url = S(a["pay_url"]);
            c->payWaiting = Json{
                {"id", I(a["payment_id"], 0)}, {"url", url}, {"amount", amount}, {"label", label}};
            Paths::log("Платёж #" + S(a["payment_id"]) + ": " + S(label) + ", " + S(amount) +
                       " ₽");
            c->openUrl(url);
            c->payUntil = c->loop().now() + payPollFor;
            c->payTimer = c->loop().every(payPollEvery, c, [](Controller& c) { c.payPoll(); });
            c->pushPay();
        });
    });
}

void Controller::payPoll() {
    if (!payWaiting || loop_->now() >= payUntil) {
        payTimer.reset();  // a tick may end its own timer
        return;
    }
    if (payPolling) return;
    payPolling = true;
    const std::string sub = savedSub();
    const int64_t id = I(J::get(*payWaiting, "id"), 0);
    std::weak_ptr<Controller> weak = weak_from_this();
    ThreadPool::shared().post([weak, sub, id] {
        std::optional<std::string> status;
        try {
            status = PayApi::status(sub, id);
        } catch (const std::exception&) {
        }
        auto c = weak.lock();
        if (!c) return;
        c->main([weak, id, status] {
            auto c = weak.lock();
            if (!c) return;
            c->payPolling = false;
            if (!c->payWaiting || I(J::get(*c->payWaiting, "id"), 0) != id || !status) return;
            if (*status == "completed") {
                Paths::log("Платёж #" + std::to_string(id) + " оплачен");
                c->payWaiting.reset();
                c->payDone = true;
                c->payTimer.reset();
                c->pushPay();
                c->toast("Оплачено! Подписка продлена");
                c->doImport(c->savedSub(), true);
                c->withUi([](UIHost& host) { host.showWindow(); });
            } else if (*status == "canceled") {
                c->payWaiting.reset();
                c->payError = "Платёж отменён";
                c->payTimer.reset();
                c->pushPay();
            }
        });
    });
}
