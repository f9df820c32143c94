// The payment screen: the offer, creating a payment, and following it until the service reports
// it completed or cancelled, or half an hour has passed.
#include <chrono>

#include "account/parsed_url.h"
#include "account/pay_api.h"
#include "controller/controller.h"
#include "controller/service_call.h"
#include "storage/paths.h"

namespace {

// Drives the payment screen from a set of controller fields that pushPay sends together as one
// event. payOpen loads the offer; payCreate requests a payment, opens its address and starts a
// repeating timer; payPoll then asks for the status at each tick until the payment is completed,
// cancelled or out of time. The service calls run in the background and their callbacks update the
// fields, with payCreating and payPolling keeping a second request from overlapping the first.
constexpr auto payPollEvery = std::chrono::seconds(4);
constexpr auto payPollFor = std::chrono::seconds(1800);

template <class T>
Json orNull(const std::optional<T>& v) {
    // An absent value goes out as JSON null, so the event has the same keys in every state.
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
    ServiceCall::inBackground(
        *this, [sub] { return PayApi::info(sub); },
        [](Controller& c, const std::optional<Json>& answer, const std::exception_ptr& error) {
            c.payLoading = false;
            // Taken as it comes: a call that ends without an answer also clears the offer loaded
            // earlier.
            c.payInfo = answer;
            c.payError = error ? std::optional(ServiceCall::failureText(error)) : std::nullopt;
            c.pushPay();
        });
}

void Controller::payCreate(const std::string& plan, int64_t devices) {
    const std::string sub = savedSub();
    if (payCreating || sub.empty() || plan.empty()) return;
    // Doubles as the busy flag checked above and as the plan name the page receives while the
    // request runs, so the callback must reset it on success and failure alike.
    payCreating = plan;
    payError.reset();
    pushPay();
    ServiceCall::inBackground(
        *this, [sub, plan, devices] { return PayApi::create(sub, plan, devices); },
        [](Controller& c, const std::optional<Json>& answer, const std::exception_ptr& error) {
            c.payCreating.reset();
            // A payment page is a web page: any other address is no link to pay at.
            const bool usable = answer && answer->contains("payment_id") &&
                                answer->contains("pay_url") && (*answer)["pay_url"].is_string() &&
                                ParsedUrl::webAddress(S((*answer)["pay_url"]));
            // The test above calls contains before it indexes, because operator[] on a const Json
            // has no defined result for a missing key.
            if (!usable) {
                c.payError =
                    answer ? "Сервер не вернул ссылку на оплату" : ServiceCall::failureText(error);
                c.pushPay();
                return;
            }
            const Json& a = *answer;
            const Json amount = a.contains("amount") ? a["amount"] : Json(0);
            const Json label = a.contains("label") ? a["label"] : Json("");
            const std::string url = S(a["pay_url"]);
            c.payWaiting = Json{
                {"id", I(a["payment_id"], 0)}, {"url", url}, {"amount", amount}, {"label", label}};
            Paths::log("Платёж #" + S(a["payment_id"]) + ": " + S(label) + ", " + S(amount) +
                       " ₽");
            c.openUrl(url);
            // Set before the timer starts, since each tick compares the clock with it. 1800
            // seconds at one tick every 4 makes about 450 ticks.
            c.payUntil = c.loop().now() + payPollFor;
            c.payTimer = c.loop().every(payPollEvery, c.shared_from_this(),
                                        [](Controller& c) { c.payPoll(); });
            c.pushPay();
        });
}

void Controller::payPoll() {
    // Running out of time ends only the timer; payWaiting stays, so payReopen can still open the
    // address.
    if (!payWaiting || loop_->now() >= payUntil) {
        payTimer.reset();  // a tick may end its own timer
        return;
    }
    // A status call may outlast the 4 seconds between ticks; such a tick is skipped instead of
    // stacking another request.
    if (payPolling) return;
    payPolling = true;
    const std::string sub = savedSub();
    const int64_t id = I(J::get(*payWaiting, "id"), 0);
    // A failed poll is tried again at the next tick.
    ServiceCall::inBackground(
        *this, [sub, id] { return PayApi::status(sub, id); },
        [id](Controller& c, const std::optional<std::string>& status, const std::exception_ptr&) {
            c.payPolling = false;
            // The payment may have ended or been replaced while the call ran. Comparing the IDs
            // keeps a late answer about the old one from completing or cancelling the new one. A
            // status other than the two below changes nothing, and polling goes on.
            if (!c.payWaiting || I(J::get(*c.payWaiting, "id"), 0) != id || !status) return;
            if (*status == "completed") {
                Paths::log("Платёж #" + std::to_string(id) + " оплачен");
                c.payWaiting.reset();
                c.payDone = true;
                c.payTimer.reset();
                c.pushPay();
                c.toast("Оплачено! Подписка продлена");
                c.doImport(c.savedSub(), true);
                c.withUi([](UIHost& host) { host.showWindow(); });
            } else if (*status == "canceled") {
                c.payWaiting.reset();
                c.payError = "Платёж отменён";
                c.payTimer.reset();
                c.pushPay();
            }
        });
}
