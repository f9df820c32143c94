#include "subscription/fetch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "account/device.h"
#include "storage/paths.h"
#include "subscription/parse.h"
#include "subscription/user_agent.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/test_service.h"

namespace {

using Answer = TestService::Answer;
using Subscription = TestService::Subscription;

const std::string kApp = Sub::userAgent();
const std::string kV2rayNG = "v2rayNG/1.9.5 " + Sub::userAgent();

std::string failure(const std::string& url) {
    try {
        Sub::fetch(url);
    } catch (const HTTPError& e) {
        return e.msg;
    }
    return "(no error)";
}

std::vector<std::string> agents(const std::vector<TestService::Received>& got) {
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(r.header("User-Agent"));
    return out;
}

std::string appLog() {
    std::ifstream in(Paths::appLog());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only notices: traffic left and expiry, no server.
Subscription noticesOnly() {
    Subscription s;
    s.app = Answer::json(200, Json::array({TestService::config("proxy", "Осталось 0 ГБ"),
                                           TestService::config("proxy", "Истекает 01.01.2030")}));
    s.v2rayng = Answer::text(200, TestService::link("Осталось 0 ГБ"));
    return s;
}

class SubFetch : public TempHomeTest {
  protected:
    TestService service;
    InstalledDeployment dep{service.deployment()};
};

TEST_F(SubFetch, FullConfigurationsFromTheFirstRequestWithDeviceHeaders) {
    auto got = Sub::fetch(service.subscriptionUrl());
    EXPECT_EQ(got.body, TestService::servers().app.body);
    EXPECT_EQ(got.userinfo, TestService::servers().userinfo);

    auto received = service.main().received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/sub/tok");
    EXPECT_EQ(r.header("User-Agent"), kApp);
    EXPECT_EQ(r.header("Accept"), "*/*");
    for (const auto& [name, value] : Device::headers()) EXPECT_EQ(r.header(name), value) << name;
    EXPECT_EQ(r.header("x-device-os"), "Linux");
    EXPECT_TRUE(service.backup().received().empty());
}

TEST_F(SubFetch, LinkListsAreAskedForAgainAsV2rayNG) {
    Subscription s = TestService::servers();
    // Both answers are link lists; only the second one is kept.
    s.app = Answer::text(200, "\n  " + TestService::link("First") + "\n");
    service.main().subscription(s);
    auto got = Sub::fetch(service.subscriptionUrl());
    EXPECT_EQ(got.body, s.v2rayng.body);
    EXPECT_EQ(got.userinfo, s.userinfo);
    auto received = service.main().received();
    EXPECT_EQ(agents(received), (std::vector<std::string>{kApp, kV2rayNG}));
    for (const auto& [name, value] : Device::headers())
        EXPECT_EQ(received.at(1).header(name), value) << name;
}

TEST_F(SubFetch, PlainHttpInAnyCaseGoesOverTls) {
    // The test service speaks only TLS, so an answer proves the upgrade.
    std::string url = service.subscriptionUrl();
    for (std::string scheme : {"http", "HTTP", "hTTp"}) {
        std::string plain = scheme + url.substr(std::string("https").size());
        EXPECT_EQ(Sub::fetch(plain).body, TestService::servers().app.body) << plain;
    }
}

TEST_F(SubFetch, MissingUserinfoIsEmptyAndInvalidUtf8IsNoBody) {
    Subscription s = TestService::servers();
    s.userinfo.clear();
    service.main().subscription(s);
    EXPECT_EQ(Sub::fetchAs(service.subscriptionUrl(), kApp).userinfo, "");

    s.app = Answer::text(200, "[\xff\xfe]");
    service.main().subscription(s);
    EXPECT_EQ(Sub::fetchAs(service.subscriptionUrl(), kApp).body, "");
}

TEST_F(SubFetch, BackupWhenTheSubscriptionHostFails) {
    Subscription fromBackup = TestService::servers();
    fromBackup.userinfo = "upload=0; download=0; total=1; expire=0";
    service.backup().subscription(fromBackup);
    struct {
        const char* what;
        std::function<void()> breakMain;
        std::string mainError;
    } cases[] = {
        {"status", [&] { service.main().set("GET", "/sub/*", Answer::text(503, "busy")); },
         "HTTP 503"},
        {"no servers", [&] { service.main().subscription(noticesOnly()); },
         "в ответе нет серверов"},
        {"empty list",
         [&] { service.main().set("GET", "/sub/*", Answer::json(200, Json::array())); },
         "в ответе нет серверов"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakMain();
        service.main().forget();
        service.backup().forget();
        auto got = Sub::fetch(service.subscriptionUrl("abc") + "?x=1");
        EXPECT_EQ(got.userinfo, fromBackup.userinfo);
        auto atBackup = service.backup().received();
        ASSERT_EQ(atBackup.size(), 1u);
        EXPECT_EQ(atBackup[0].target, "/sub/abc?x=1");
        EXPECT_EQ(atBackup[0].header("User-Agent"), kApp);
        EXPECT_EQ(atBackup[0].header("x-hwid"), Device::hwid());
        EXPECT_NE(appLog().find(
                      "[Sub] основной адрес: " + c.mainError +
                      " — пробую резервный 127.0.0.1:" + std::to_string(service.backup().port())),
                  std::string::npos)
            << appLog();
    }
}

TEST_F(SubFetch, BothHostsFailingReportTheMainHostsError) {
    service.main().set("GET", "/sub/*", Answer::text(404, "gone"));
    service.backup().set("GET", "/sub/*", Answer::text(500, "down"));
    EXPECT_EQ(failure(service.subscriptionUrl()), "HTTP 404");
    service.backup().subscription(noticesOnly());
    EXPECT_EQ(failure(service.subscriptionUrl()), "HTTP 404");
    EXPECT_EQ(service.backup().received().size(), 2u);

    service.main().subscription(noticesOnly());
    service.backup().set("GET", "/sub/*", Answer::text(502, "down"));
    EXPECT_EQ(failure(service.subscriptionUrl()), "в ответе нет серверов");
}

TEST_F(SubFetch, ForeignHostsGetNoBackup) {
    service.main().set("GET", "/sub/*", Answer::text(503, "busy"));
    EXPECT_EQ(failure(service.foreignUrl()), "HTTP 503");
    // The subscription host's name on another port is another host.
    TestServer other(service.ca());
    other.routes().Get("/sub/tok",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    other.start();
    EXPECT_EQ(failure(other.url("/sub/tok")), "HTTP 503");
    EXPECT_TRUE(service.backup().received().empty());
    EXPECT_EQ(appLog().find("пробую резервный"), std::string::npos);
}

TEST_F(SubFetch, FailuresAsTheUserReadsThem) {
    service.main().set("GET", "/sub/teapot", Answer::text(418, ""));
    service.main().set("GET", "/sub/notices",
                       Answer::json(200, Json::array({TestService::config("p", "Осталось 0 ГБ")})));
    service.main().set("GET", "/sub/nohost",
                       Answer::json(200, Json::array({{{"remarks", "Без адреса"}}})));
    struct {
        std::string url;
        std::string want;
    } cases[] = {
        {service.foreignUrl("teapot"), "HTTP 418"},
        {service.foreignUrl("notices"), "в ответе нет серверов"},
        {service.foreignUrl("nohost"), "в ответе нет серверов"},
        {"https://127.0.0.1:" + std::to_string(closedPort()) + "/sub/tok",
         "не удалось подключиться к серверу"},
        {"not a link", "неверная ссылка"},
        {"https://[::1/sub/tok", "неверная ссылка"},
        {"https://bad host/sub/tok", "неверная ссылка"},
        {"", "неверная ссылка"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.url), c.want) << c.url;
}

TEST_F(SubFetch, TransportFailureOfBothHostsReachesTheUser) {
    Deployment d = service.deployment();
    int closed = closedPort();
    d.subscriptionHost = "127.0.0.1:" + std::to_string(closed);
    d.backupPort = closed;
    InstalledDeployment broken(d);
    EXPECT_EQ(failure("https://127.0.0.1:" + std::to_string(closed) + "/sub/tok"),
              "не удалось подключиться к серверу");
}

TEST_F(SubFetch, UntrustedCertificateIsAFailure) {
    Deployment d = service.deployment();
    d.caFile.clear();
    InstalledDeployment untrusted(d);
    EXPECT_EQ(failure(service.subscriptionUrl()), "не удалось установить защищённое соединение");
    EXPECT_TRUE(service.main().received().empty());
    EXPECT_TRUE(service.backup().received().empty());
}

TEST_F(SubFetch, SlowAnswerEndsAtTheTimeLimit) {
    service.main().set("GET", "/sub/*", Answer::json(200, Json::array()).delay(5000));
    try {
        Sub::fetchAs(service.subscriptionUrl(), kApp, 0.3);
        ADD_FAILURE() << "no error";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e.msg, "превышено время ожидания ответа");
    }
}

TEST_F(SubFetch, BodyPastTheLimitIsRefused) {
    std::string big = "[" + std::string(Sub::maxBodyBytes, ' ') + "]";
    service.main().set("GET", "/sub/*", Answer::text(200, big, "application/json"));
    try {
        Sub::fetchAs(service.foreignUrl(), kApp);
        ADD_FAILURE() << "no error";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e.msg, HTTP::tooLarge);
    }
}

TEST(SubBackupUrl, OnlyForTheSubscriptionHost) {
    Deployment d;
    d.subscriptionHost = "sub.kavelo.example";
    d.backupHost = "backup.kavelo.example";
    d.backupPort = 440;
    InstalledDeployment dep(d);
    struct {
        const char* url;
        const char* want;  // nullptr: no backup
    } cases[] = {
        {"https://sub.kavelo.example/abc?x=1", "https://backup.kavelo.example:440/abc?x=1"},
        {"http://sub.kavelo.example/abc?x=1#f", "https://backup.kavelo.example:440/abc?x=1#f"},
        {"HTTP://SUB.Kavelo.Example:8443/s/t", "https://backup.kavelo.example:440/s/t"},
        {"https://user@sub.kavelo.example/s", "https://user@backup.kavelo.example:440/s"},
        {"https://other.example/abc", nullptr},
        {"https://sub.kavelo.example.evil.example/abc", nullptr},
        {"not a url", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = Sub::backupURL(c.url);
        if (c.want)
            EXPECT_EQ(got.value_or("(none)"), c.want) << c.url;
        else
            EXPECT_FALSE(got) << c.url << " -> " << *got;
    }

    d.subscriptionHost = "sub.kavelo.example:8443";
    InstalledDeployment withPort(d);
    EXPECT_TRUE(Sub::backupURL("https://sub.kavelo.example:8443/s"));
    EXPECT_FALSE(Sub::backupURL("https://sub.kavelo.example/s"));
    EXPECT_FALSE(Sub::backupURL("https://sub.kavelo.example:9443/s"));
}

TEST(SubUsable, NeedsOneServerWithAnAddressThatIsNoNotice) {
    EXPECT_TRUE(Sub::usable(TestService::servers().app.body));
    EXPECT_TRUE(Sub::usable(TestService::servers().v2rayng.body));
    EXPECT_FALSE(Sub::usable(noticesOnly().app.body));
    EXPECT_FALSE(Sub::usable(""));
    EXPECT_FALSE(Sub::usable("<html>oops</html>"));
}

}  // namespace
