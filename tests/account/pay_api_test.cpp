#include "account/pay_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "account/device.h"
#include "subscription/user_agent.h"
#include "support/test_server.h"
#include "support/test_service.h"

namespace {

using Answer = TestService::Answer;

class PayApiTest : public ::testing::Test {
  protected:
    TestService service;
    InstalledDeployment dep{service.deployment()};
    std::string sub = service.subscriptionUrl("abc123");
};

TEST_F(PayApiTest, EveryOperationAsTheServiceReceivesIt) {
    struct {
        const char* what;
        std::function<void()> call;
        const char* method;
        const char* path;
        std::string sub;  // expected "sub" query value, "" for none
        Json body;        // null for none
        bool device;
    } cases[] = {
        {"info", [&] { PayApi::info(sub); }, "GET", "/api/app/info", "abc123", nullptr, false},
        {"devices", [&] { PayApi::devices(sub); }, "GET", "/api/app/devices", "abc123", nullptr,
         false},
        {"deviceDelete",
         [&] { PayApi::deviceDelete(sub, "h1"); },
         "POST",
         "/api/app/devices/delete",
         "",
         {{"sub", "abc123"}, {"hwid", "h1"}},
         false},
        {"authStart",
         [&] { PayApi::authStart("a@b.example"); },
         "POST",
         "/api/app/auth/start",
         "",
         {{"email", "a@b.example"}},
         false},
        {"authVerify",
         [&] { PayApi::authVerify("a@b.example", "1234"); },
         "POST",
         "/api/app/auth/verify",
         "",
         {{"email", "a@b.example"}, {"code", "1234"}},
         true},
        {"claim",
         [&] { PayApi::claim("c0de"); },
         "POST",
         "/api/app/claim",
         "",
         {{"code", "c0de"}},
         true},
        {"create",
         [&] { PayApi::create(sub, "month", 0); },
         "POST",
         "/api/app/pay",
         "",
         {{"sub", "abc123"}, {"plan", "month"}},
         false},
        {"create with devices",
         [&] { PayApi::create(sub, "month", 2); },
         "POST",
         "/api/app/pay",
         "",
         {{"sub", "abc123"}, {"plan", "month"}, {"devices", 2}},
         false},
        {"status", [&] { EXPECT_EQ(PayApi::status(sub, 42), "completed"); }, "GET",
         "/api/app/pay/42", "abc123", nullptr, false},
        {"code redeem",
         [&] { PayApi::codeRedeem("X7"); },
         "POST",
         "/api/app/code/redeem",
         "",
         {{"code", "X7"}},
         true},
        {"code status",
         [&] { PayApi::codeStatus("t1", false); },
         "POST",
         "/api/app/code/status",
         "",
         {{"token", "t1"}},
         true},
        {"code cancel",
         [&] { PayApi::codeStatus("t1", true); },
         "POST",
         "/api/app/code/status",
         "",
         {{"token", "t1"}, {"cancel", true}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.main().forget();
        ASSERT_NO_THROW(c.call());
        auto got = service.main().received();
        ASSERT_EQ(got.size(), 1u);
        const auto& r = got[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query("sub"), c.sub);
        EXPECT_EQ(r.header("User-Agent"), Sub::userAgent());
        EXPECT_EQ(r.header("Accept"), "application/json");
        if (c.body.is_null()) {
            EXPECT_EQ(r.body, "");
            EXPECT_FALSE(r.hasHeader("Content-Type"));
        } else {
            EXPECT_EQ(r.json(), c.body);
            EXPECT_EQ(r.json()["devices"].is_number_integer(), c.body.contains("devices"));
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        }
        for (const auto& [name, value] : Device::headers()) {
            if (c.device)
                EXPECT_EQ(r.header(name), value) << name;
            else
                EXPECT_FALSE(r.hasHeader(name)) << name;
        }
    }
}

TEST_F(PayApiTest, AnswersComeBackWhole) {
    Json devices = {{"devices", Json::array()}, {"limit", 5}, {"extra", {{"x", 1}}}};
    service.main().set("GET", "/api/app/devices", Answer::json(200, devices));
    EXPECT_EQ(PayApi::devices(sub), devices);
    service.main().set("GET", "/api/app/pay/7", Answer::json(200, {{"id", 7}}));
    EXPECT_EQ(PayApi::status(sub, 7), "pending");
    service.main().set("GET", "/api/app/pay/8", Answer::json(200, {{"status", "canceled"}}));
    EXPECT_EQ(PayApi::status(sub, 8), "canceled");
}

TEST_F(PayApiTest, FailuresOfTheEnvelope) {
    struct {
        const char* what;
        Answer answer;
        std::string want;
    } cases[] = {
        {"detail text", Answer::json(400, {{"detail", "Неверный код"}}), "Неверный код"},
        {"detail list",
         Answer::json(422, {{"detail", {{{"loc", {"body", "email"}}, {"msg", "bad"}}}}}),
         "Проверьте введённые данные"},
        {"error member", Answer::json(409, {{"error", "Лимит устройств"}}), "Лимит устройств"},
        {"error number", Answer::json(400, {{"error", 17}}), "17"},
        {"detail wins over error", Answer::json(400, {{"detail", "d"}, {"error", "e"}}), "d"},
        {"404 Not Found", Answer::json(404, {{"detail", "Not Found"}}),
         "Функция пока недоступна на сервере"},
        {"404 empty", Answer::text(404, ""), "Функция пока недоступна на сервере"},
        {"404 own text", Answer::json(404, {{"detail", "Платёж не найден"}}), "Платёж не найден"},
        {"502 html", Answer::text(502, "<html><body>Bad Gateway</body></html>", "text/html"),
         "Сервер недоступен (HTTP 502)"},
        {"500 object without text", Answer::json(500, {{"detail", nullptr}}),
         "Сервер недоступен (HTTP 500)"},
        {"200 empty body", Answer::text(200, ""), "Сервер недоступен (HTTP 200)"},
        {"200 array", Answer::json(200, Json::array({1})), "Сервер недоступен (HTTP 200)"},
        {"200 malformed", Answer::text(200, "{\"sub_url\": ", "application/json"),
         "Сервер недоступен (HTTP 200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.main().set("POST", "/api/app/claim", c.answer);
        try {
            PayApi::claim("c");
            ADD_FAILURE() << "no error";
        } catch (const HTTPError& e) {
            EXPECT_EQ(e.msg, c.want);
        }
    }
    // A route the service does not have at all.
    service.main().set("GET", "/api/app/info", Answer::json(404, {{"detail", "Not Found"}}));
    EXPECT_THROW(PayApi::info(sub), HTTPError);
}

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const HTTPError& e) {
        return e.msg;
    }
    return "(no error)";
}

TEST(PayApiNoConnection, EveryTransportFailureNamesTheHost) {
    TestService service;
    Deployment closed = service.deployment();
    closed.serviceBase = "https://127.0.0.1:" + std::to_string(closedPort());
    Deployment untrusted = service.deployment();
    untrusted.caFile.clear();
    Deployment broken = service.deployment();
    broken.serviceBase = "https://bad host";
    struct {
        const char* what;
        Deployment d;
        std::string want;
    } cases[] = {
        {"nothing listening", closed, "Нет связи с 127.0.0.1"},
        {"certificate of an unknown CA", untrusted, "Нет связи с 127.0.0.1"},
        {"base that is no URL", broken, "Нет связи с "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledDeployment dep(c.d);
        EXPECT_EQ(failure([] { PayApi::authStart("a@b.example"); }), c.want);
    }
    // Nothing untrusted reached the handler.
    EXPECT_TRUE(service.main().received().empty());
}

TEST(PayApiToken, LastSegmentOfTheDecodedPath) {
    struct {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://sub.kavelo.example/sub/abc123", "abc123"},
        {"  https://sub.kavelo.example/sub/abc123/ \r\n", "abc123"},
        {"https://sub.kavelo.example/sub//abc123//?x=1#f", "abc123"},
        {"https://sub.kavelo.example/sub/a%2Fb", "b"},
        {"https://sub.kavelo.example/sub/a%2Bb", "a+b"},
        {"https://sub.kavelo.example/", ""},
        {"https://sub.kavelo.example", ""},
        {"kavelo://sub/xyz", "xyz"},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PayApi::token(c.url), c.want) << c.url;
}

TEST(PayApiEnc, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(PayApi::enc("aZ09-_.~"), "aZ09-_.~");
    EXPECT_EQ(PayApi::enc("a+b/c d&e=f?"), "a%2Bb%2Fc%20d%26e%3Df%3F");
    EXPECT_EQ(PayApi::enc("ключ"), "%D0%BA%D0%BB%D1%8E%D1%87");
    EXPECT_EQ(PayApi::enc(""), "");
}

TEST_F(PayApiTest, TokenReachesTheServiceIntact) {
    PayApi::info(service.subscriptionUrl("a%2Bb%26c"));
    auto got = service.main().received("/api/app/info");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/app/info?sub=a%2Bb%26c");
    EXPECT_EQ(got[0].query("sub"), "a+b&c");
}

}  // namespace
