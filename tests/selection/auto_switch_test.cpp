// The automatic switch of a running connection and the hourly refresh, through the controller
// on a manual loop with a virtual clock. The figures are real: ping cores measure VLESS server
// cores on loopback against a check host that answers each server as the test says, and the
// requests through the connection show which server it uses. Inside a network namespace each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "controller/controller.h"
#include "core/xray.h"
#include "platform/manual_loop.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "support/controller_fixture.h"
#include "support/netns.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/test_service.h"
#include "support/vpn_world.h"
#include "sysproxy/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;
using VpnWorld::viaProxy;

// The check host: answers "/generate_204" at once, late (1100 ms) or with an error, by the
// address the request comes from, that is by the server it went through.
class CheckHost {
  public:
    enum class Answer { fine, slow, broken };

    explicit CheckHost(TestCA& ca) : server_(ca) {
        server_.routes().Get("/generate_204",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 Answer a = answerFor(req.remote_addr);
                                 if (a == Answer::slow) std::this_thread::sleep_for(1100ms);
                                 res.status = a == Answer::broken ? 503 : 204;
                             });
        server_.start();
    }
    void set(const VpnWorld::Server& s, Answer a) {
        std::lock_guard g(m_);
        answers_[s.exit] = a;
    }
    std::string host() const { return server_.host(); }

  private:
    Answer answerFor(const std::string& from) {
        std::lock_guard g(m_);
        auto it = answers_.find(from);
        return it == answers_.end() ? Answer::fine : it->second;
    }
    std::mutex m_;
    std::map<std::string, Answer> answers_;
    TestServer server_;
};

class AutoSwitchTest : public TempHomeTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(Xray::installed()) << "no core in the build tree: bash scripts/fetch-xray.sh";
    }
    Desktop desktop;
};

struct Client {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<Controller> c;

    explicit Client(const std::vector<Json>& nodes) {
        EXPECT_TRUE(Paths::write(Paths::nodesFile(), J::str(Json(nodes))));
        Xray::reopenForTesting();
        c = Controller::create(loop, std::make_shared<RecordingOpener>());
        c->ui = host;
        EXPECT_TRUE(loop->runUntil([&] { return !c->restoring; }));
        c->onMessage({{"cmd", "ready"}});
        loop->runUntil([&] { return c->updateChecks == 0 && !c->pingRunning; }, 60s);
    }
    ~Client() {
        loop->runUntil([&] { return !c->pingRunning; }, 60s);
        c->cleanup();
        c->netQ.drain();
        loop->runPending();
    }
    Controller* operator->() { return c.get(); }

    // A latency cycle without (the "ping" command) or with the health check (the minute
    // timer), run to its end and to the end of any switch it started.
    void cycle(bool health) {
        if (health)
            loop->advance(60s);
        else
            c->onMessage({{"cmd", "ping"}});
        ASSERT_TRUE(loop->runUntil([&] { return !c->pingRunning; }, 120s));
        ASSERT_TRUE(loop->runUntil([&] { return !c->busy; }, 60s));
    }
    std::vector<std::string> switches() const {
        std::vector<std::string> out;
        for (const auto& e : host->events())
            if (e["evt"] == "toast" && S(e["msg"]).starts_with("Авто: ")) out.push_back(e["msg"]);
        return out;
    }
    std::string active() { return c->activeProfile ? c->activeProfile->clean() : ""; }
};

}  // namespace

TEST_F(AutoSwitchTest, EachRuleMovesTheConnectionAndOnlyTheReturnToDirectWaits) {
    ASSERT_TRUE(inNewNetworkNamespace([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server de("127.0.0.2"), nl("127.0.0.3"), bypass("127.0.0.4"), de2("127.0.0.5");
        TestService service;
        CheckHost check(service.ca());
        Deployment d = service.deployment();
        d.probeHosts = {check.host()};
        InstalledDeployment installed(d);
        check.set(nl, CheckHost::Answer::slow);  // Германия is the best at first
        Client c({de.entry("🇩🇪 Германия"), nl.entry("🇳🇱 Нидерланды"),
                  bypass.entry("🇩🇪 Обход Германия")});
        ASSERT_TRUE(c.loop->runUntil([&] { return !c->pingRunning; }, 120s));

        c->onMessage({{"cmd", "connect"}});
        ASSERT_TRUE(c.loop->runUntil([&] { return c->connected && !c->busy; }, 60s));
        ASSERT_EQ(c.active(), "Германия");
        // Where a request through the running connection comes out; asked once no start is in
        // progress, and again a little later if a loaded machine let it time out.
        auto via = [&] {
            c.loop->runUntil([&] { return !c->busy; }, 60s);
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (auto exit = viaProxy(c->httpPort, origin.url())) return *exit;
                std::this_thread::sleep_for(500ms);
            }
            return std::string("none");
        };
        EXPECT_EQ(via(), de.exit);

        // Two direct servers that both answer: the connection stays, however the figures
        // compare from one cycle to the next.
        check.set(nl, CheckHost::Answer::fine);
        for (int i = 0; i < 3; ++i) c.cycle(i % 2 == 1);
        EXPECT_EQ(c.switches(), std::vector<std::string>{});
        EXPECT_EQ(c.active(), "Германия");

        // The current server stops answering: once the health check fails, it moves.
        check.set(de, CheckHost::Answer::broken);
        c.cycle(true);
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Нидерланды — текущий сервер не отвечает"});
        EXPECT_EQ(via(), nl.exit);
        EXPECT_EQ(c->healthFails, 0);

        // No direct server answers: to the bypass server at once.
        c.host->clear();
        check.set(nl, CheckHost::Answer::broken);
        c.cycle(false);
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Обход Германия — прямые серверы недоступны"});
        EXPECT_EQ(via(), bypass.exit);

        // A direct server is back, but the last switch was less than 300 s ago.
        c.host->clear();
        check.set(de, CheckHost::Answer::fine);
        c.loop->advance(180s);
        c.cycle(true);  // at 240 s
        EXPECT_EQ(c.switches(), std::vector<std::string>{});
        EXPECT_EQ(via(), bypass.exit);
        c.cycle(true);  // at 300 s
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Германия — прямые серверы снова доступны"});
        EXPECT_EQ(via(), de.exit);

        // Too slow, right after a switch: moves at once.
        c.host->clear();
        check.set(nl, CheckHost::Answer::fine);
        check.set(de, CheckHost::Answer::slow);
        // A probe that fails outright under load (-1) moves nothing here; the next one counts.
        for (int i = 0; i < 3 && c.switches().empty(); ++i) c.cycle(false);
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Нидерланды — слишком высокая задержка"});
        EXPECT_EQ(via(), nl.exit);
        EXPECT_NE(Paths::read(Paths::appLog())
                      .find("Авто: Германия → Нидерланды (слишком высокая задержка)"),
                  std::string::npos);

        // The subscription no longer has the current server: two servers of one name instead.
        service.main().subscription(
            {TestService::Answer::json(
                 200, Json::array({de.entry("🇩🇪 Германия"), de2.entry("🇩🇪 Германия"),
                                   bypass.entry("🇩🇪 Обход Германия")})),
             {},
             ""});
        check.set(de, CheckHost::Answer::fine);
        check.set(de2, CheckHost::Answer::broken);
        c.host->clear();
        c->onMessage({{"cmd", "import"}, {"url", service.subscriptionUrl()}});
        ASSERT_TRUE(c.loop->runUntil([&] { return !c->importingURL; }, 60s));
        ASSERT_TRUE(c.loop->runUntil([&] { return !c->pingRunning && !c->busy; }, 120s));
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Германия — сервер пропал из подписки"});
        EXPECT_EQ(via(), de.exit);

        // The first of the two fails its health check twice: the other one of the same name
        // takes over only then.
        c.host->clear();
        check.set(de2, CheckHost::Answer::fine);
        check.set(de, CheckHost::Answer::broken);
        c.cycle(true);
        EXPECT_EQ(c.switches(), std::vector<std::string>{});
        EXPECT_EQ(c->healthFails, 1);
        c.cycle(true);
        ASSERT_EQ(c.switches(),
                  std::vector<std::string>{"Авто: Германия — нет связи через текущий сервер"});
        EXPECT_EQ(via(), de2.exit);

        // A manual selection is left alone whatever the figures say.
        c.host->clear();
        c->onMessage({{"cmd", "select"}, {"tag", "p1"}});
        ASSERT_TRUE(c.loop->runUntil([&] { return c->connected && !c->busy; }, 60s));
        check.set(de2, CheckHost::Answer::broken);
        c.cycle(true);
        c.cycle(true);
        EXPECT_EQ(c->healthFails, 2);
        EXPECT_EQ(c.switches(), std::vector<std::string>{});
        EXPECT_EQ(via(), de2.exit);
    }));
}

// The hourly refresh needs no connection: the minute timer of a controller in a home of its own.
class HourlyRefreshTest : public ControllerTest {
  protected:
    void TearDown() override {
        if (!controller) return;
        loop->runUntil([&] { return !controller->pingRunning && !controller->importingURL; }, 60s);
        controller->cleanup();
    }
    TestService service;
    InstalledDeployment deployment{service.deployment()};
};

TEST_F(HourlyRefreshTest, OnceAnHourQuietlyAndOnlyWithAStoredSubscription) {
    auto& c = startReady();
    auto downloads = [&] { return service.main().received("/sub/tok").size(); };
    auto minutes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            loop->advance(60s);
            loop->runUntil([&] { return !c.importingURL; }, 60s);
        }
    };
    // Nothing stored: the hour passes without a request, and the next hour starts from it.
    minutes(61);
    EXPECT_TRUE(service.main().received("/sub/tok").empty());

    ASSERT_TRUE(Paths::write(Paths::subFile(), service.subscriptionUrl()));
    minutes(58);
    EXPECT_EQ(downloads(), 0u);
    minutes(1);

    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(c.profiles.size(), 2u);
    minutes(59);
    EXPECT_EQ(downloads(), 1u);
    minutes(1);
    EXPECT_EQ(downloads(), 2u);
    // Quiet: the list is announced, but nothing is shown.
    for (const auto& e : host->events()) {
        EXPECT_NE(e["evt"], "toast") << e;
        EXPECT_NE(e["evt"], "importing");
    }
    EXPECT_FALSE(host->last("imported").is_null());
}
