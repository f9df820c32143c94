// Links that open the application from outside, through the controller on a manual loop with a
// recording host that answers the confirmation, against the loopback test service.
#include <gtest/gtest.h>

#include "storage/paths.h"
#include "support/controller_fixture.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

class LinksTest : public ControllerTest {
  protected:
    void TearDown() override {
        if (controller) {
            loop->runUntil([&] { return !controller->pingRunning; }, 60s);
            controller->cleanup();
        }
    }
    // Runs the loop until the work a link started has ended.
    void settle() {
        loop->runUntil([&] { return !controller->importingURL; }, 60s);
        loop->runPending();
    }
    Names toasts() const {
        Names out;
        for (const auto& e : host->events())
            if (e["evt"] == "toast") out.push_back(e["msg"]);
        return out;
    }
    size_t questions() const {
        auto ops = host->ops();
        return size_t(std::count(ops.begin(), ops.end(), "confirm"));
    }
    std::string subHost() const { return service.deployment().subscriptionHost; }

    TestService service;
    InstalledDeployment deployment{service.deployment()};
};

const std::string code43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";

}  // namespace

TEST_F(LinksTest, ClaimLinksMustMatchExactlyAndAreConfirmedFirst) {
    ASSERT_EQ(code43.size(), 43u);
    auto& c = startReady();
    for (const std::string& bad :
         {"kavelo://claim/" + code43.substr(1), "kavelo://claim/" + code43 + "x",
          "kavelo://claim/" + code43.substr(1) + "!", "kavelo://claim/" + code43 + "\n",
          "other://claim/" + code43}) {
        host->clear();
        c.handleLink(bad);
        EXPECT_EQ(toasts(), (Names{"Неверная ссылка"})) << bad;
        EXPECT_EQ(questions(), 0u) << bad;
    }
    // Declined: nothing is sent.
    host->clear();
    c.handleLink("KAVELOAPP://Claim/" + code43);
    ASSERT_EQ(questions(), 1u);
    EXPECT_EQ(host->calls.back().arg, (Json{{"message", "Добавить аккаунт из ссылки?"},
                                            {"detail", "Текущая подписка может измениться."}}));
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(service.main().received("/api/app/claim").empty());

    // Accepted: the claim goes out with the code and the subscription it names is imported.
    host->confirmAnswer = true;
    host->clear();
    c.handleLink("kavelo://claim/" + code43);
    ASSERT_TRUE(loop->runUntil([&] { return !host->last("imported").is_null(); }, 60s));
    auto sent = service.main().received("/api/app/claim");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["code"], code43);
    EXPECT_EQ(host->last("auth")["stage"], "done");
    EXPECT_EQ(toasts(), (Names{"Аккаунт создан"})) << "the import itself is quiet";
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl());
}

TEST_F(LinksTest, ShortcutLinks) {
    auto& c = startReady();
    struct Case {
        std::string link;
        Names events;
    } cases[] = {
        {"kavelo://pay", {"openPay", "pay"}},
        {"kavelo://pay?from=mail", {"openPay", "pay"}},
        // With nothing to connect to, the start itself says so.
        {"kavelo://CONNECT/", {"openHome", "toast"}},
        {"kavelo://open", {}},
        {"kavelo://", {}},
        {"kavelo:///?", {}},
        {"no scheme at all", {}},
        {"", {}},
    };
    for (const auto& k : cases) {
        host->clear();
        c.handleLink(k.link);
        EXPECT_EQ(host->eventNames(), k.events) << k.link;
    }
    host->clear();
    c.handleLink("kavelo://connect");
    EXPECT_EQ(toasts(), (Names{"Сначала импортируйте подписку"}));
}

TEST_F(LinksTest, SubscriptionLinks) {
    auto& c = startReady();
    const std::string encoded =
        "kavelo://import?url=https%3A%2F%2F" + subHost() + "%2Fsub%2Ftok%2F&x=1";

    // Nothing stored: the user decides.
    c.handleLink(encoded);
    EXPECT_EQ(questions(), 1u);
    settle();
    EXPECT_TRUE(service.main().received("/sub/tok/").empty()) << "declined";
    EXPECT_TRUE(service.main().received("/sub/tok").empty()) << "declined";

    host->confirmAnswer = true;
    host->clear();
    c.handleLink(encoded);
    EXPECT_EQ(questions(), 1u);
    settle();
    EXPECT_EQ(host->last("imported")["count"], 2);
    // Trailing "/" taken off the match.
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl());

    // Stored: the same token imports at once, without a question, also without a scheme in the
    // link; another token goes to the page.
    host->clear();
    c.handleLink("kavelo://add/" + subHost() + "/sub/tok");
    EXPECT_EQ(questions(), 0u);
    EXPECT_EQ(host->eventNames().front(), "importing");
    settle();
    EXPECT_EQ(service.main().received("/sub/tok").size(), 2u);

    host->clear();
    c.handleLink("kavelo://add?u=https://" + subHost() + "/sub/other.");
    EXPECT_EQ(host->events(), (std::vector<Json>{{{"evt", "confirmReplace"},
                                                  {"url", service.subscriptionUrl("other")}}}));
    EXPECT_EQ(questions(), 0u);
    EXPECT_FALSE(c.importingURL);

    // The page's answer to it is an ordinary import.
    c.onMessage({{"cmd", "import"}, {"url", host->last("confirmReplace")["url"]}});
    settle();
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl("other"));

    struct Case {
        std::string link, toast;
    } refused[] = {
        {"kavelo://add?u=https://example.org/sub/tok", "В ссылке нет подписки " + subHost()},
        {"kavelo://add/" + subHost(), "В ссылке нет подписки " + subHost()},
        // The scheme the link carries stays, and doImport refuses it.
        {"kavelo://add?u=http://" + subHost() + "/sub/other", "Это не похоже на ссылку"},
    };
    for (const auto& k : refused) {
        host->clear();
        c.handleLink(k.link);
        EXPECT_EQ(toasts(), (Names{k.toast})) << k.link;
    }
}

TEST_F(LinksTest, ALinkBeforeReadyWaitsAndOnlyTheLastOne) {
    auto& c = start();
    c.handleLink("kavelo://connect");
    c.handleLink("kavelo://pay");
    EXPECT_EQ(c.startLink, "kavelo://pay");
    EXPECT_TRUE(host->events().empty());
    c.onMessage({{"cmd", "ready"}});
    EXPECT_FALSE(c.startLink);
    Names names = host->eventNames();
    ASSERT_GE(names.size(), 2u);
    // The payment screen opens, then its offer (here: the request for a subscription).
    EXPECT_EQ(names[names.size() - 2], "openPay");
    EXPECT_EQ(names.back(), "pay");
    EXPECT_EQ(std::count(names.begin(), names.end(), "openHome"), 0);
    // A second "ready" has nothing left to hand over.
    host->clear();
    c.onMessage({{"cmd", "ready"}});
    names = host->eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "openPay"), 0);
}
