// Sign-in, the device login, sign-out and the device list through the controller on a manual
// loop, against the loopback test service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "account/device.h"
#include "storage/paths.h"
#include "storage/user_defaults.h"
#include "support/controller_fixture.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using Answer = TestService::Answer;
using Names = std::vector<std::string>;

class AccountTest : public ControllerTest {
  protected:
    void TearDown() override {
        if (controller) {
            controller->deviceCancel();
            loop->runUntil([&] { return !controller->importingURL && !controller->pingRunning; },
                           60s);
            controller->cleanup();
        }
    }
    // A device login whose 2.5 s waits pass at once on a virtual clock (with a short real pause,
    // so that a test can act between polls).
    void virtualLoginClock(Controller& c, std::chrono::milliseconds pause = 0ms) {
        auto ticks = std::make_shared<std::atomic<int64_t>>(0);
        c.loginTiming = {
            [ticks, pause](std::chrono::milliseconds d) {
                if (pause.count()) std::this_thread::sleep_for(pause);
                *ticks += d.count();
            },
            [ticks] {
                return DeviceLogin::Clock::time_point(std::chrono::milliseconds(ticks->load()));
            }};
    }
    Names toasts() const {
        Names out;
        for (const auto& e : host->events())
            if (e["evt"] == "toast") out.push_back(e["msg"]);
        return out;
    }
    Names authStages() const {
        Names out;
        for (const auto& e : host->events())
            if (e["evt"] == "auth") out.push_back(e["stage"]);
        return out;
    }
    bool sawAuth() const { return !host->last("auth").is_null(); }
    void awaitImported(Controller& c) {
        ASSERT_TRUE(loop->runUntil([&] { return c.profiles.size() == 2 && !c.importingURL; }, 60s));
    }

    TestService service;
    InstalledDeployment deployment{service.deployment()};
};

}  // namespace

TEST_F(AccountTest, SignInByEmailCodeImportsTheSubscription) {
    auto& c = startReady();
    c.onMessage({{"cmd", "authStart"}, {"email", "  User@Example.COM \n"}});
    ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); }));
    EXPECT_EQ(authStages(), Names{"code"});
    EXPECT_EQ(toasts(), Names{"Код отправлен на почту"});
    auto start = service.main().received("/api/app/auth/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].json(), (Json{{"email", "user@example.com"}}));

    host->clear();
    c.onMessage({{"cmd", "authVerify"}, {"email", "User@Example.com"}, {"code", "123456"}});
    ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); }));
    awaitImported(c);
    auto verify = service.main().received("/api/app/auth/verify");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].json()["email"], "user@example.com");
    EXPECT_EQ(verify[0].json()["code"], "123456");
    EXPECT_EQ(UserDefaults::get("kavelo.email"), "user@example.com");
    EXPECT_EQ(authStages(), Names{"done"});
    EXPECT_EQ(host->last("account")["email"], "user@example.com");
    EXPECT_EQ(host->last("account")["signedIn"], true);
    EXPECT_EQ(toasts().at(0), "Вы вошли");
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl());
    EXPECT_EQ(service.main().received("/sub/tok").size(), 1u);
}

TEST_F(AccountTest, FailedSignInStepsShowTheirText) {
    auto& c = startReady();
    struct Case {
        const char* cmd;
        const char* path;
        Answer answer;
        std::string toast;
    } cases[] = {
        {"authVerify", "/api/app/auth/verify", Answer::json(400, {{"detail", "Неверный код"}}),
         "Неверный код"},
        {"authVerify", "/api/app/auth/verify", Answer::json(200, {{"ok", true}}),
         "Сервер не вернул подписку"},
        {"authStart", "/api/app/auth/start", Answer::json(429, {{"detail", "Слишком часто"}}),
         "Слишком часто"},
    };
    for (const auto& k : cases) {
        host->clear();
        service.main().set("POST", k.path, k.answer);
        c.onMessage({{"cmd", k.cmd}, {"email", "a@b.c"}, {"code", "000000"}});
        ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); })) << k.toast;
        EXPECT_EQ(authStages(), Names{"error"}) << k.toast;
        EXPECT_EQ(toasts(), Names{k.toast});
    }
    EXPECT_FALSE(UserDefaults::get("kavelo.email"));

    // Blanks only: nothing is sent, nothing shown.
    service.main().forget();
    host->clear();
    c.onMessage({{"cmd", "authStart"}, {"email", " \t\n"}});
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(host->calls.empty());
    EXPECT_TRUE(service.main().received("/api/app/auth/start").empty());
}

TEST_F(AccountTest, DeviceLoginCompletesAfterPolling) {
    auto& c = startReady();
    virtualLoginClock(c);
    auto polls = std::make_shared<std::atomic<int>>(0);
    const std::string sub = service.subscriptionUrl();
    service.main().on("POST", "/api/app/code/status", [polls, sub](const auto&) {
        return ++*polls < 3 ? Answer::json(200, {{"status", "pending"}})
                            : Answer::json(200, {{"sub_url", sub}, {"new", true}});
    });
    c.onMessage({{"cmd", "deviceStart"}, {"code", "K7-93"}});
    ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); }));
    awaitImported(c);
    EXPECT_EQ(host->last("deviceWait")["remaining"], 60);
    EXPECT_EQ(authStages(), Names{"done"});
    EXPECT_EQ(toasts().at(0), "Аккаунт создан");
    EXPECT_EQ(host->last("account")["email"], "");
    EXPECT_EQ(UserDefaults::get("kavelo.email"), "");
    // Signed in all the same, also for the next start's "ready".
    EXPECT_EQ(host->last("account")["signedIn"], true);
    host->clear();
    c.onMessage({{"cmd", "ready"}});
    EXPECT_EQ(host->last("account"), (Json{{"evt", "account"}, {"email", ""}, {"signedIn", true}}));
    EXPECT_FALSE(c.loginRequest);
    auto redeem = service.main().received("/api/app/code/redeem");
    ASSERT_EQ(redeem.size(), 1u);
    EXPECT_EQ(redeem[0].json(), (Json{{"code", "K7-93"}}));
    EXPECT_EQ(redeem[0].header("x-hwid"), Device::hwid());
    auto status = service.main().received("/api/app/code/status");
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0].json(), (Json{{"token", "poll-token"}}));
}

TEST_F(AccountTest, DeviceLoginEndsWithTheFlowsErrors) {
    auto& c = startReady();
    virtualLoginClock(c);
    service.main().set("POST", "/api/app/code/status", Answer::json(200, {{"status", "pending"}}));
    struct Case {
        Answer redeem;
        std::string toast;
        size_t polls;
    } cases[] = {
        {Answer::json(200, {{"token", "t"}, {"remaining", 0}}), "Код истёк, получите новый", 0},
        {Answer::json(200, {{"token", "t"}, {"remaining", 10}}), "Код истёк, получите новый", 4},
        {Answer::json(200, {{"token", ""}, {"remaining", 60}}), "Проверьте код", 0},
        {Answer::json(200, {{"token", "t"}, {"remaining", "60"}}), "Проверьте код", 0},
        {Answer::json(404, {{"detail", "Код не найден"}}), "Код не найден", 0},
    };
    for (const auto& k : cases) {
        host->clear();
        service.main().forget();
        service.main().set("POST", "/api/app/code/redeem", k.redeem);
        c.onMessage({{"cmd", "deviceStart"}, {"code", "X"}});
        ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); })) << k.toast;
        EXPECT_EQ(authStages(), Names{"error"});
        EXPECT_EQ(toasts(), Names{k.toast});
        EXPECT_EQ(service.main().received("/api/app/code/status").size(), k.polls) << k.toast;
    }
}

// However long the service says a code stays valid, the login waits for it instead of
// expiring at once: the deadline never wraps round into the past.
TEST_F(AccountTest, DeviceLoginWaitsForAnyRemainingTime) {
    auto& c = startReady();
    service.main().set("POST", "/api/app/code/status", Answer::json(200, {{"status", "pending"}}));
    const int64_t top = std::numeric_limits<int64_t>::max();
    struct Case {
        Json remaining;
        int64_t shown;
    } cases[] = {
        {int64_t(9223372037), 9223372037},  // beyond the clock's range in nanoseconds
        {top, top},
        {std::numeric_limits<uint64_t>::max(), top},
    };
    for (const auto& k : cases) {
        virtualLoginClock(c, 5ms);
        host->clear();
        service.main().forget();
        service.main().set("POST", "/api/app/code/redeem",
                           Answer::json(200, {{"token", "t"}, {"remaining", k.remaining}}));
        c.onMessage({{"cmd", "deviceStart"}, {"code", "X"}});
        ASSERT_TRUE(loop->runUntil([&] { return !host->last("deviceWait").is_null(); }));
        // The polls post nothing to the loop: watched from here.
        for (int i = 0; i < 2000 && service.main().received("/api/app/code/status").size() < 3; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(service.main().received("/api/app/code/status").size(), 3u) << k.remaining;
        loop->runPending();
        EXPECT_FALSE(sawAuth()) << k.remaining;
        EXPECT_EQ(host->last("deviceWait")["remaining"], k.shown);
        c.onMessage({{"cmd", "deviceCancel"}});
        // The flow ends by telling the service; it must not run on past the test.
        auto told = [&] {
            for (const auto& r : service.main().received("/api/app/code/status"))
                if (r.json().contains("cancel")) return true;
            return false;
        };
        for (int i = 0; i < 2000 && !told(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(told()) << k.remaining;
        loop->runUntil([] { return false; }, 100ms);
    }
    // Below zero: expired at once.
    host->clear();
    service.main().forget();
    service.main().set("POST", "/api/app/code/redeem",
                       Answer::json(200, {{"token", "t"}, {"remaining", -5}}));
    c.onMessage({{"cmd", "deviceStart"}, {"code", "X"}});
    ASSERT_TRUE(loop->runUntil([&] { return sawAuth(); }));
    EXPECT_EQ(toasts(), Names{"Код истёк, получите новый"});
    EXPECT_TRUE(service.main().received("/api/app/code/status").empty());
}

TEST_F(AccountTest, CancelledDeviceLoginTellsTheServiceAndDeliversNothing) {
    auto& c = startReady();
    virtualLoginClock(c, 20ms);
    service.main().set("POST", "/api/app/code/status", Answer::json(200, {{"status", "pending"}}));
    service.main().set("POST", "/api/app/code/redeem",
                       Answer::json(200, {{"token", "poll-token"}, {"remaining", 3600}}));
    c.onMessage({{"cmd", "deviceStart"}, {"code", "X"}});
    ASSERT_TRUE(loop->runUntil([&] { return !host->last("deviceWait").is_null(); }));
    ASSERT_TRUE(
        loop->runUntil([&] { return !service.main().received("/api/app/code/status").empty(); }));
    c.onMessage({{"cmd", "deviceCancel"}});
    EXPECT_FALSE(c.loginRequest);
    auto cancelled = [&] {
        for (const auto& r : service.main().received("/api/app/code/status"))
            if (r.json() == Json{{"token", "poll-token"}, {"cancel", true}}) return true;
        return false;
    };
    ASSERT_TRUE(loop->runUntil(cancelled));
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_FALSE(sawAuth());
    size_t cancels = 0;
    for (const auto& r : service.main().received("/api/app/code/status"))
        cancels += r.json().contains("cancel");
    EXPECT_EQ(cancels, 1u);
}

TEST_F(AccountTest, SignOutForgetsTheAccountAndTheSubscription) {
    auto& c = startReady();
    c.onMessage({{"cmd", "authVerify"}, {"email", "a@b.c"}, {"code", "1"}});
    awaitImported(c);
    c.selected = c.profiles[0]->tag;
    c.saveSel();
    setPings(c, {{c.profiles[0]->tag, 80}});
    host->clear();
    c.onMessage({{"cmd", "logout"}});
    EXPECT_FALSE(UserDefaults::get("kavelo.email"));
    for (const auto& f : {Paths::subFile(), Paths::nodesFile(), Paths::userInfoFile(),
                          Paths::selFile(), Paths::data("sel-route.txt")})
        EXPECT_FALSE(std::filesystem::exists(f)) << f;
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_FALSE(c.subInfo);
    EXPECT_EQ(c.selected, "auto");
    EXPECT_TRUE(c.pingsSnapshot().empty());
    EXPECT_EQ(host->eventNames(), (Names{"account", "servers", "state", "pings"}));
    EXPECT_EQ(host->last("account"),
              (Json{{"evt", "account"}, {"email", ""}, {"signedIn", false}}));
    EXPECT_EQ(host->last("servers")["list"], Json::array());
}

TEST_F(AccountTest, DeviceListMarksThisMachineAndRemovesADevice) {
    auto& c = startReady();
    // Without a saved subscription neither the list nor a removal is asked for.
    c.onMessage({{"cmd", "devices"}});
    c.onMessage({{"cmd", "deviceDelete"}, {"hwid", "abc"}});
    loop->runUntil([] { return false; }, 100ms);
    EXPECT_TRUE(service.main().received("/api/app/devices").empty());
    EXPECT_TRUE(service.main().received("/api/app/devices/delete").empty());

    Paths::write(Paths::subFile(), service.subscriptionUrl());
    const Json list = {{"limit", 3},
                       {"devices", {{{"hwid", Device::hwid()}}, {{"hwid", "other"}}}}};
    service.main().set("GET", "/api/app/devices", Answer::json(200, list));
    c.onMessage({{"cmd", "devices"}});
    ASSERT_TRUE(loop->runUntil([&] { return !host->last("devices").is_null(); }));
    EXPECT_EQ(host->last("devices"),
              (Json{{"evt", "devices"}, {"me", Device::hwid()}, {"ok", true}, {"data", list}}));
    EXPECT_EQ(service.main().received("/api/app/devices").at(0).query("sub"), "tok");

    host->clear();
    c.onMessage({{"cmd", "deviceDelete"}, {"hwid", ""}});
    c.onMessage({{"cmd", "deviceDelete"}, {"hwid", "other"}});
    ASSERT_TRUE(loop->runUntil([&] { return !host->last("devices").is_null(); }));
    EXPECT_EQ(toasts(), Names{"Устройство удалено"});
    auto del = service.main().received("/api/app/devices/delete");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].json()["hwid"], "other");

    host->clear();
    service.main().set("GET", "/api/app/devices", Answer::json(502, Json::object()));
    c.onMessage({{"cmd", "devices"}});
    ASSERT_TRUE(loop->runUntil([&] { return !host->last("devices").is_null(); }));
    EXPECT_EQ(host->last("devices")["ok"], false);
    EXPECT_FALSE(S(host->last("devices")["error"]).empty());
}

TEST_F(AccountTest, SupportPageCarriesTheEncodedToken) {
    auto& c = startReady();
    const std::string base = service.deployment().serviceBase;
    c.onMessage({{"cmd", "supportChat"}});
    Paths::write(Paths::subFile(), service.subscriptionUrl("ab-c_d.e~f"));
    c.onMessage({{"cmd", "supportChat"}});
    EXPECT_EQ(opener->uris, (Names{base + "/support", base + "/app/support?t=ab%2Dc%5Fd%2Ee%7Ef"}));
}
