// Payments through the controller on a manual loop with a virtual clock, against the loopback
// test service: the offer, a created payment followed every 4 s to its end.
#include <gtest/gtest.h>

#include <atomic>

#include "storage/paths.h"
#include "support/controller_fixture.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using Answer = TestService::Answer;
using Names = std::vector<std::string>;

// The loop's clock moves when a test advances it, while requests go to a real loopback server.
// Tests therefore advance time to fire a timer and then run the loop until the controller's flag
// shows that the answer has been handled.
class PaymentTest : public ControllerTest {
  protected:
    void TearDown() override {
        // A test may have dropped its controller. Otherwise a running import or latency cycle is
        // waited out before cleanup().
        if (controller) {
            loop->runUntil([&] { return !controller->importingURL && !controller->pingRunning; },
                           60s);
            controller->cleanup();
        }
    }
    Controller& begin() {
        // The subscription address must be in place before the controller starts, since the
        // payment requests depend on it.
        Paths::write(Paths::subFile(), service.subscriptionUrl());
        return startReady();
    }
    // "pay" for a month, then waits for the created payment.
    void pay(Controller& c, const Json& devices = "3") {
        c.onMessage({{"cmd", "pay"}, {"plan", "month"}, {"devices", devices}});
        ASSERT_TRUE(loop->runUntil([&] { return !c.payCreating; }));
    }
    // One 4 s step of the virtual clock and the status request it starts.
    void tick(Controller& c) {
        // Advancing the clock fires the poll timer; the answer comes over the network, so the loop
        // has to run until payPolling clears.
        loop->advance(4s);
        ASSERT_TRUE(loop->runUntil([&] { return !c.payPolling; }));
    }
    // Counts the status requests for payment 42 since the last forget(), which sets the count back
    // to zero.
    size_t polls() { return service.main().received("/api/app/pay/42").size(); }
    void answerStatus(std::vector<std::string> statuses) {
        // The counter is shared, so copies of the handler go on counting together, and atomic,
        // because the handler may run on a thread of the server.
        auto n = std::make_shared<std::atomic<size_t>>(0);
        service.main().on(
            "GET", "/api/app/pay/*", [n, statuses = std::move(statuses)](const auto&) {
                const size_t i = (*n)++;
                // Past the end of the list the last status repeats: with {"pending", "canceled"}
                // the third poll gets "canceled" again. An empty text stands for an answer without
                // a status.
                const std::string s = i < statuses.size() ? statuses[i] : statuses.back();
                return s.empty() ? Answer::json(200, Json::object())
                                 : Answer::json(200, {{"status", s}});
            });
    }

    // The order of these two members matters: the deployment is built from the running service and
    // is destroyed before it.
    TestService service;
    InstalledDeployment deployment{service.deployment()};
};

}  // namespace

TEST_F(PaymentTest, APaymentFollowedToCompletionRenewsTheSubscription) {
    auto& c = begin();
    c.onMessage({{"cmd", "payOpen"}});
    // The loading state is pushed at once, before the request is answered.
    EXPECT_TRUE(host->last("pay")["loading"]);
    ASSERT_TRUE(loop->runUntil([&] { return !c.payLoading; }));
    EXPECT_EQ(host->last("pay")["info"]["devices"], 3);
    EXPECT_EQ(service.main().received("/api/app/info").at(0).query("sub"), "tok");

    answerStatus({"pending", "", "completed"});
    pay(c);
    const std::string payUrl = service.main().url("/pay/42");
    EXPECT_EQ(opener->uris, Names{payUrl});
    EXPECT_EQ(host->last("pay")["waiting"],
              (Json{{"id", 42}, {"url", payUrl}, {"amount", 199}, {"label", "1 месяц"}}));
    auto created = service.main().received("/api/app/pay");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].json()["plan"], "month");
    // The page sent the text "3", but the service receives a number.
    EXPECT_EQ(created[0].json()["devices"], 3);

    c.onMessage({{"cmd", "payReopen"}});
    EXPECT_EQ(opener->uris, (Names{payUrl, payUrl}));

    loop->advance(3s);
    EXPECT_EQ(polls(), 0u) << "the first poll comes after 4 s";
    loop->advance(1s);
    ASSERT_TRUE(loop->runUntil([&] { return !c.payPolling; }));
    EXPECT_EQ(polls(), 1u);
    // This second poll, at 8 s, gets the answer without a status.
    tick(c);
    EXPECT_TRUE(c.payWaiting) << "no status counts as pending";
    host->clear();
    // Forgetting the earlier requests makes sure that the subscription fetch seen below was caused
    // by the completed payment and not by something before it.
    service.main().forget();
    // The third poll, at 12 s, brings "completed": the waiting payment and its timer go, the
    // window is shown and the subscription is fetched again.
    tick(c);
    EXPECT_EQ(host->last("pay")["done"], true);
    EXPECT_EQ(host->last("pay")["waiting"], nullptr);
    EXPECT_FALSE(c.payTimer);
    auto ops = host->ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "showWindow"), ops.end());
    ASSERT_TRUE(loop->runUntil([&] { return !service.main().received("/sub/tok").empty(); }));
    // The host was cleared before the last poll, so an info event found here belongs to the
    // renewed subscription.
    ASSERT_TRUE(loop->runUntil([&] { return !c.importingURL && !host->last("info").is_null(); }));
    EXPECT_EQ(host->last("info")["expire"], 4102444800);

    c.onMessage({{"cmd", "payClose"}});
    EXPECT_EQ(host->last("pay")["done"], false);
    EXPECT_EQ(host->last("pay")["info"], nullptr);
}

TEST_F(PaymentTest, ACancelledPaymentStopsPolling) {
    auto& c = begin();
    answerStatus({"pending", "canceled"});
    // A device count of 0 is left out of the request.
    pay(c, 0);
    EXPECT_FALSE(service.main().received("/api/app/pay").at(0).json().contains("devices"));
    tick(c);
    tick(c);
    EXPECT_EQ(host->last("pay")["error"], "Платёж отменён");
    EXPECT_EQ(host->last("pay")["waiting"], nullptr);
    EXPECT_FALSE(c.payTimer);
    // Forty seconds would be time for ten more polls, yet the count stays at the two already made.
    loop->advance(40s);
    EXPECT_EQ(polls(), 2u);
}

TEST_F(PaymentTest, PollingEndsSilentlyAfterHalfAnHour) {
    auto& c = begin();
    answerStatus({"pending"});
    pay(c);
    // 450 steps of 4 s make exactly 1800 s. The last step sends no request, so its wait ends at
    // once.
    for (int i = 0; i < 450; ++i) tick(c);
    // Polls at 4 s, 8 s, ... 1796 s; the tick at 1800 s ends the timer.
    EXPECT_EQ(polls(), 449u);
    EXPECT_FALSE(c.payTimer);
    EXPECT_TRUE(c.payWaiting) << "the page can still reopen the payment";
    loop->advance(60s);
    EXPECT_EQ(polls(), 449u);
}

TEST_F(PaymentTest, UnusableCreationsShowTheirError) {
    auto& c = begin();
    // Covers a missing link, a missing id, a link that is not http or https, a link of the wrong
    // type and a refusal by the service, whose "detail" text is shown as it came.
    struct Case {
        Answer answer;
        std::string error;
    } cases[] = {
        {Answer::json(200, {{"payment_id", 7}, {"pay_url", nullptr}}),
         "Сервер не вернул ссылку на оплату"},
        {Answer::json(200, {{"pay_url", "https://x"}}), "Сервер не вернул ссылку на оплату"},
        // Only a web page is a place to pay: nothing else reaches the desktop's opener.
        {Answer::json(200, {{"payment_id", 7}, {"pay_url", "file:///etc/passwd"}}),
         "Сервер не вернул ссылку на оплату"},
        {Answer::json(200, {{"payment_id", 7}, {"pay_url", "smb://host/share/pay.desktop"}}),
         "Сервер не вернул ссылку на оплату"},
        {Answer::json(200, {{"payment_id", 7}, {"pay_url", "kavelo-pay://run"}}),
         "Сервер не вернул ссылку на оплату"},
        {Answer::json(200, {{"payment_id", 7}, {"pay_url", 12}}),
         "Сервер не вернул ссылку на оплату"},
        {Answer::json(400, {{"detail", "Тариф не найден"}}), "Тариф не найден"},
    };
    for (const auto& k : cases) {
        service.main().set("POST", "/api/app/pay", k.answer);
        pay(c);
        EXPECT_EQ(host->last("pay")["error"], k.error);
        EXPECT_FALSE(c.payTimer);
        // No case may open anything, so the recorder is not cleared between them.
        EXPECT_TRUE(opener->uris.empty());
    }
    // Without amount and label the waiting payment has 0 and "".
    service.main().set(
        "POST", "/api/app/pay",
        Answer::json(200, {{"payment_id", "9"}, {"pay_url", "https://127.0.0.1/p"}}));
    // The id arrives as the text "9" and is kept as the number 9.
    pay(c);
    EXPECT_EQ(host->last("pay")["waiting"],
              (Json{{"id", 9}, {"url", "https://127.0.0.1/p"}, {"amount", 0}, {"label", ""}}));

    // An empty plan, or a second "pay" while one is created, sends nothing.
    service.main().forget();
    c.onMessage({{"cmd", "pay"}, {"plan", ""}});
    // The loop does not run between these two messages, so the first payment is still being
    // created when the second one arrives. The single request counted below belongs to one of
    // them.
    c.onMessage({{"cmd", "pay"}, {"plan", "month"}});
    c.onMessage({{"cmd", "pay"}, {"plan", "year"}});
    ASSERT_TRUE(loop->runUntil([&] { return !c.payCreating; }));
    EXPECT_EQ(service.main().received("/api/app/pay").size(), 1u);
}

TEST_F(PaymentTest, OpeningWithoutSubscriptionAsksForOne) {
    // startReady() instead of begin(): no subscription address has been written, and the error is
    // there without running the loop.
    auto& c = startReady();
    c.onMessage({{"cmd", "payOpen"}});
    EXPECT_EQ(host->last("pay")["error"], "Сначала добавьте подписку");
}

TEST_F(PaymentTest, DeviceCountOfPay) {
    auto& c = begin();
    // One leading "+" is accepted and fractions are cut, so 2.7 becomes 2. Signs in a row,
    // trailing letters, negative numbers and numbers too large for the type leave the field out,
    // but the payment is still created.
    struct Case {
        Json devices;
        int expected;  // -1: not sent
    } cases[] = {{"3", 3},   {3, 3},     {nullptr, -1},
                 {"+4", 4},  {"-2", -1}, {"+-2", -1},
                 {"3x", -1}, {2.7, 2},   {"99999999999999999999", -1}};
    for (const auto& k : cases) {
        // Each case creates a new payment while the one before is still waiting, so the old
        // requests are forgotten to leave exactly one to inspect.
        service.main().forget();
        pay(c, k.devices);
        auto got = service.main().received("/api/app/pay");
        ASSERT_EQ(got.size(), 1u);
        if (k.expected < 0)
            EXPECT_FALSE(got[0].json().contains("devices")) << k.devices;
        else
            EXPECT_EQ(got[0].json()["devices"], k.expected) << k.devices;
    }
}
