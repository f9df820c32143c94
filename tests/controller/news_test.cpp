/*
 * Checks how a "news" message makes the controller fetch a JSON file over HTTP and pass it on to
 * the page. The server's handler and the test share the counter, the hold flag and the chosen
 * answer under one mutex, and one condition variable signals both ways. Results reach the host
 * while the test runs the loop, so each test sends the message first, then runs the loop, then
 * looks at the host.
 */
#include <gtest/gtest.h>

#include "storage/deployment.h"
#include "support/controller_fixture.h"
#include "support/test_server.h"

namespace {

// The service's news file on a loopback server; each test chooses the answer.
class NewsTest : public ControllerTest {
  protected:
    void SetUp() override {
        server.routes().Get("/static/download/changelog.json",
                            [this](const httplib::Request&, httplib::Response& res) {
                                std::unique_lock lock(m);
                                ++requests;
                                // The count goes up before the wait, so a test can see that the
                                // request has arrived while its answer is still held.
                                changed.notify_all();
                                changed.wait(lock, [this] { return !hold; });
                                res.status = status;
                                res.set_content(body, "application/json");
                            });
        // The port is read after the start, and the address has to be installed before a test
        // creates its controller.
        server.start();
        Deployment d;
        d.serviceBase = "http://127.0.0.1:" + std::to_string(server.port());
        Deployment::install(d);
    }
    void TearDown() override {
        // A handler still held, say after a failed assertion, would otherwise go on waiting.
        release();
        Deployment::install(Deployment());
    }
    void answer(int s, const std::string& b) {
        std::lock_guard lock(m);
        status = s;
        body = b;
    }
    void waitForRequests(int n) {
        std::unique_lock lock(m);
        // A failed ASSERT here leaves this helper, not the test that called it.
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return requests >= n; }));
    }
    void release() {
        std::lock_guard lock(m);
        hold = false;
        changed.notify_all();
    }
    bool gotNews() { return !host->last("news").is_null(); }

    TestServer server;
    std::mutex m;
    std::condition_variable changed;
    int requests = 0;
    bool hold = false;
    int status = 200;
    std::string body;
};

}  // namespace

TEST_F(NewsTest, AnObjectIsSentWhateverTheStatus) {
    auto& c = startReady();
    // The body decides, not the status: a 500 with an object is forwarded just like a 200.
    for (int s : {200, 500}) {
        host->clear();
        answer(s, R"({"items":[{"v":"1.0.1","text":"Исправления"}]})");
        c.onMessage({{"cmd", "news"}});
        EXPECT_TRUE(host->calls.empty()) << "the answer comes back later";
        ASSERT_TRUE(loop->runUntil([&] { return gotNews(); })) << s;
        EXPECT_EQ(host->last("news")["data"],
                  (Json{{"items", {{{"v", "1.0.1"}, {"text", "Исправления"}}}}}));
    }
}

TEST_F(NewsTest, AnythingButAnObjectSendsNothing) {
    auto& c = startReady();
    int n = 0;
    // The first two are valid JSON of another type, the third does not parse, and the last is
    // empty.
    for (const char* b : {"[1,2]", "\"text\"", "{broken", ""}) {
        answer(200, b);
        c.onMessage({{"cmd", "news"}});
        // Without this wait the check could pass merely because the request had not reached the
        // server yet.
        waitForRequests(++n);
        loop->runUntil([&] { return gotNews(); }, std::chrono::milliseconds(200));
        EXPECT_FALSE(gotNews()) << b;
    }
}

TEST_F(NewsTest, ResultForAReleasedControllerIsDropped) {
    auto& c = startReady();
    answer(200, "{}");
    {
        std::lock_guard lock(m);
        hold = true;
    }
    c.onMessage({{"cmd", "news"}});
    waitForRequests(1);
    std::weak_ptr<Controller> weak = controller;
    // This drops the fixture's reference, so c dangles from here on and must not be used.
    controller.reset();
    EXPECT_TRUE(weak.expired()) << "the request must not keep the controller alive";
    release();
    // The condition is never true, so the loop runs for the full time and a late result gets its
    // chance to show up.
    loop->runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(gotNews());
}
