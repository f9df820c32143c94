// Subscription import through the controller on a manual loop, against the loopback test
// service: what is refused before any request, what the page and the stored files get, which
// import wins, and what a failed download or a failed write leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/paths.h"
#include "storage/sealed.h"
#include "support/controller_fixture.h"
#include "support/files.h"
#include "support/test_server.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using Answer = TestService::Answer;
using Names = std::vector<std::string>;

class ImportTest : public ControllerTest {
  protected:
    void TearDown() override {
        // The latency cycle an import starts ends before the controller goes.
        if (controller) {
            loop->runUntil([&] { return !controller->pingRunning; }, 60s);
            controller->cleanup();
        }
    }

    // Sends "import" and runs the loop until that import has ended one way or the other.
    void import(const std::string& url) {
        controller->onMessage({{"cmd", "import"}, {"url", url}});
        awaitImport();
    }
    void awaitImport() {
        ASSERT_TRUE(loop->runUntil([&] { return !controller->importingURL; }, 60s));
    }
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& e : host->events())
            if (e["evt"] == "toast") out.push_back(e["msg"]);
        return out;
    }
    // Events other than the latency cycle's.
    Names importEvents() const {
        Names out;
        for (const auto& n : host->eventNames())
            if (n != "pinging" && n != "ping") out.push_back(n);
        return out;
    }
    // Both hosts answer the subscription path with `a`, so the backup cannot step in.
    void bothAnswer(const Answer& a) {
        service.main().set("GET", "/sub/*", a);
        service.backup().set("GET", "/sub/*", a);
    }
    static std::string names(const Controller& c) {
        std::string out;
        for (const auto& p : c.profiles) out += p->name + ";";
        return out;
    }

    // Nothing but the update check of "ready" reached the main host.
    bool nothingAskedOfMain() {
        for (const auto& r : service.main().received())
            if (r.path != "/static/download/version.json") return false;
        return true;
    }

    TestService service;
    InstalledDeployment deployment{service.deployment()};
};

}  // namespace

TEST_F(ImportTest, StoresTheListSealedAndTellsThePage) {
    auto& c = startReady();
    import(service.subscriptionUrl());

    EXPECT_EQ(importEvents(),
              (Names{"importing", "servers", "state", "info", "imported", "toast"}));
    EXPECT_EQ(host->last("imported")["count"], 2);
    EXPECT_EQ(toasts(), (Names{"Подписка обновлена · серверов: 2"}));
    EXPECT_EQ(host->last("servers")["list"].size(), 2u);
    EXPECT_EQ(
        host->last("info"),
        (Json{{"evt", "info"}, {"used", 3072}, {"total", 10737418240}, {"expire", 4102444800}}));
    EXPECT_EQ(names(c), "Germany 1;Netherlands 2;");
    // The service saw this client's own User-Agent once, on the main host.
    auto got = service.main().received("/sub/tok");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].header("User-Agent").starts_with("KAVELO app/"))
        << got[0].header("User-Agent");
    EXPECT_TRUE(service.backup().received().empty());

    // The list and the URL are sealed on disk and read back in the clear.
    for (const auto& file : {Paths::nodesFile(), Paths::subFile()}) {
        const std::string raw = slurp(file);
        EXPECT_TRUE(raw.starts_with(Sealed::marker)) << file;
        EXPECT_EQ(raw.find("Germany"), std::string::npos);
        EXPECT_EQ(raw.find("/sub/tok"), std::string::npos);
    }
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl());
    EXPECT_NE(Paths::read(Paths::nodesFile()).find("Netherlands 2"), std::string::npos);
    EXPECT_EQ(slurp(Paths::userInfoFile()), TestService::servers().userinfo);
    EXPECT_EQ(slurp(Paths::selFile()), "auto");
    EXPECT_EQ(slurp(Paths::data("sel-route.txt")), "auto\n");
    EXPECT_NE(slurp(Paths::appLog()).find("Подписка: 2 профилей"), std::string::npos);
}

TEST_F(ImportTest, RefusesWhatIsNoSubscriptionLinkBeforeAnyRequest) {
    const std::string subHost = service.deployment().subscriptionHost;
    const std::string notALink = "Это не похоже на ссылку";
    const std::string foreign = "Принимаются только ссылки " + subHost;
    struct Case {
        std::string url, toast;
    } cases[] = {
        {"", notALink},
        {"just words", notALink},
        {"http://" + subHost + "/sub/tok", notALink},
        {"HTTPS://" + subHost + "/sub/tok", notALink},
        {"https://user:pw@" + subHost + "/sub/tok", notALink},
        {service.foreignUrl(), foreign},
        {"https://127.0.0.1:1/sub/tok", foreign},
    };
    auto& c = startReady();
    for (const auto& k : cases) {
        host->clear();
        c.onMessage({{"cmd", "import"}, {"url", k.url}});
        EXPECT_EQ(toasts(), (Names{k.toast})) << k.url;
        EXPECT_EQ(importEvents(), (Names{"toast"})) << k.url;
        EXPECT_FALSE(c.importingURL) << k.url;
        // Silent: the same refusal without a word.
        host->clear();
        c.doImport(k.url, true);
        EXPECT_TRUE(host->events().empty()) << k.url;
    }
    EXPECT_EQ(c.importID, 0);
    EXPECT_TRUE(nothingAskedOfMain());
    EXPECT_TRUE(service.backup().received().empty());

    // Blanks around the link do not matter, and neither does the case of the host.
    host->clear();
    import("  \n" + service.subscriptionUrl() + "\n");
    EXPECT_EQ(host->last("imported")["count"], 2);
    Deployment named = service.deployment();
    named.subscriptionHost = "localhost:" + std::to_string(service.main().port());
    InstalledDeployment byName(named);
    host->clear();
    import("https://LocalHost:" + std::to_string(service.main().port()) + "/sub/tok");
    EXPECT_EQ(host->last("imported")["count"], 2);
}

TEST_F(ImportTest, DownloadErrorsReachTheUserAfterErrorAndStoreNothing) {
    Answer redirect = Answer::text(302, "").header("Location", "gopher://127.0.0.1/x");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string toast;
    } cases[] = {
        {"status", [&] { bothAnswer(Answer::text(503, "busy")); }, "Ошибка: HTTP 503"},
        {"no servers", [&] { bothAnswer(Answer::json(200, Json::array())); },
         "Ошибка: в ответе нет серверов"},
        {"unsupported redirect", [&] { bothAnswer(redirect); }, "Ошибка: неверная ссылка"},
    };
    auto& c = startReady();
    for (const auto& k : cases) {
        k.arrange();
        host->clear();
        import(service.subscriptionUrl());
        EXPECT_EQ(toasts(), (Names{k.toast})) << k.what;
        EXPECT_EQ(importEvents(), (Names{"importing", "toast", "importDone"})) << k.what;
        EXPECT_TRUE(c.profiles.empty()) << k.what;
        EXPECT_FALSE(Paths::exists(Paths::subFile())) << k.what;
        EXPECT_FALSE(Paths::exists(Paths::nodesFile())) << k.what;
    }
    EXPECT_NE(slurp(Paths::appLog()).find("[Import] HTTP 503"), std::string::npos);

    // Nobody answers on the subscription host or on the backup: the transport's own words.
    Deployment closed = service.deployment();
    closed.subscriptionHost = "127.0.0.1:" + std::to_string(closedPort());
    closed.backupPort = closedPort();
    InstalledDeployment nowhere(closed);
    host->clear();
    import("https://" + closed.subscriptionHost + "/sub/tok");
    EXPECT_EQ(toasts(), (Names{"Ошибка: не удалось подключиться к серверу"}));
    EXPECT_EQ(host->last("importDone"), (Json{{"evt", "importDone"}}));

    // Silent: no toast, but the end of the import is still announced.
    host->clear();
    c.doImport("https://" + closed.subscriptionHost + "/sub/tok", true);
    awaitImport();
    EXPECT_EQ(importEvents(), (Names{"importDone"}));
}

TEST_F(ImportTest, TheLatestImportWinsAndAnOlderOneChangesNothing) {
    // "slow" has three servers and answers after the quick one has been stored.
    TestService::Subscription three = TestService::servers();
    three.app = Answer::json(200, Json::array({TestService::config("proxy", "Slow 1"),
                                               TestService::config("proxy", "Slow 2", 2),
                                               TestService::config("proxy", "Slow 3", 3)}));
    three.app.delay(1500);
    service.main().set("GET", "/sub/slow", three.app);
    auto& c = startReady();

    c.onMessage({{"cmd", "import"}, {"url", service.subscriptionUrl("slow")}});
    ASSERT_TRUE(loop->runUntil([&] { return !service.main().received("/sub/slow").empty(); }));
    const int64_t slowId = c.importID;
    import(service.subscriptionUrl("quick"));
    EXPECT_EQ(c.importID, slowId + 1);
    EXPECT_EQ(host->last("imported")["count"], 2);

    // The slow answer arrives and is dropped without a word.
    ASSERT_TRUE(loop->runUntil([&] { return !c.pingRunning; }, 60s));
    host->clear();
    loop->runUntil([] { return false; }, 2500ms);
    EXPECT_EQ(importEvents(), Names{});
    EXPECT_EQ(names(c), "Germany 1;Netherlands 2;");
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl("quick"));

    // A quiet refresh of the stored subscription never interrupts an import in flight; one of
    // another subscription supersedes it.
    c.onMessage({{"cmd", "import"}, {"url", service.subscriptionUrl("slow")}});
    const int64_t userId = c.importID;
    c.doImport(service.subscriptionUrl("quick"), true);
    EXPECT_EQ(c.importID, userId);
    c.doImport(service.subscriptionUrl("other"), true);
    EXPECT_EQ(c.importID, userId + 1);
    awaitImport();
    loop->runUntil([] { return false; }, 2500ms);
    EXPECT_EQ(names(c), "Germany 1;Netherlands 2;");
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl("other"));
}

TEST_F(ImportTest, ACancelledImportEndsAtOnceAndItsLateAnswerChangesNothing) {
    TestService::Subscription hung = TestService::servers();
    hung.app.delay(1500);
    service.main().set("GET", "/sub/hung", hung.app);
    auto& c = startReady();
    loop->runUntil([&] { return !c.pingRunning; }, 60s);

    // Nothing to cancel: no event, no toast.
    host->clear();
    c.onMessage({{"cmd", "importCancel"}});
    EXPECT_EQ(importEvents(), Names{});

    c.onMessage({{"cmd", "import"}, {"url", service.subscriptionUrl("hung")}});
    ASSERT_TRUE(c.importingURL);
    loop->runUntil([] { return false; }, 300ms);  // the download is under way, its answer held back
    host->clear();
    c.onMessage({{"cmd", "importCancel"}});
    EXPECT_FALSE(c.importingURL);
    EXPECT_EQ(importEvents(), (Names{"toast", "importDone"}));
    EXPECT_EQ(toasts(), Names{"Загрузка подписки отменена"});

    // The answer comes after all and is dropped: nothing stored, nothing shown.
    host->clear();
    ASSERT_TRUE(loop->runUntil([&] { return !service.main().received("/sub/hung").empty(); }));
    loop->runUntil([] { return false; }, 2500ms);
    EXPECT_EQ(importEvents(), Names{});
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_FALSE(std::filesystem::exists(Paths::subFile()));
}

TEST_F(ImportTest, AFailedWriteKeepsTheListInMemoryAndSaysSo) {
    writeNodes({node("🇩🇪 Германия", "127.0.0.1")});
    auto& c = startReady();
    // The URL file cannot be written: a directory stands in its place.
    std::filesystem::create_directories(Paths::subFile());
    import(service.subscriptionUrl());
    EXPECT_EQ(toasts(), (Names{"Не удалось сохранить подписку: на месте файла " +
                               Paths::subFile().string() + " находится каталог — уберите его"}));
    EXPECT_EQ(importEvents(), (Names{"importing", "toast", "importDone"}));
    EXPECT_EQ(names(c), "🇩🇪 Германия;");
    EXPECT_FALSE(c.importingURL);
}

TEST_F(ImportTest, TheSelectionFollowsItsServerAcrossARefreshAndResetsForAnotherSubscription) {
    auto& c = startReady();
    import(service.subscriptionUrl());
    c.onMessage({{"cmd", "select"}, {"tag", "p1"}});  // Netherlands 2
    const std::string key = c.byTag("p1")->key();

    // The refreshed list has a new server in front: the same server is selected by its key.
    TestService::Subscription fresh = TestService::servers();
    fresh.app =
        Answer::json(200, Json::array({TestService::config("proxy", "Finland 0", 9443),
                                       TestService::config("proxy", "Germany 1"),
                                       TestService::config("proxy", "Netherlands 2", 8443)}));
    service.main().subscription(fresh);
    host->clear();
    c.onMessage({{"cmd", "refreshSub"}});
    EXPECT_EQ(importEvents().front(), "importing");
    awaitImport();
    EXPECT_EQ(c.selected, "p2");
    EXPECT_EQ(host->last("servers")["selected"], "p2");
    EXPECT_EQ(slurp(Paths::data("sel-route.txt")), "p2\n" + key);
    EXPECT_EQ(slurp(Paths::selFile()), "p2");

    // Another subscription starts from the automatic selection.
    import(service.subscriptionUrl("other"));
    EXPECT_EQ(c.selected, "auto");
    EXPECT_EQ(slurp(Paths::selFile()), "auto");
}

TEST_F(ImportTest, RefreshWithoutAStoredSubscriptionAsksForOne) {
    auto& c = startReady();
    c.onMessage({{"cmd", "refreshSub"}});
    EXPECT_EQ(toasts(), (Names{"Сначала добавьте подписку"}));
    EXPECT_FALSE(c.importingURL);
    EXPECT_TRUE(nothingAskedOfMain());
}

TEST_F(ImportTest, ReadyRefreshesTheStoredSubscriptionQuietly) {
    ASSERT_TRUE(Paths::write(Paths::subFile(), service.subscriptionUrl()));
    auto& c = start();
    c.onMessage({{"cmd", "ready"}});
    ASSERT_TRUE(c.importingURL);
    awaitImport();
    EXPECT_EQ(host->last("imported")["count"], 2);
    EXPECT_TRUE(toasts().empty());
    Names names = importEvents();
    EXPECT_EQ(std::count(names.begin(), names.end(), "importing"), 0);
    EXPECT_EQ(service.main().received("/sub/tok").size(), 1u);
}
