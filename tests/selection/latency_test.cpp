// Latency cycles, single measurements and the health check of the running connection, driven
// through the controller on a manual loop with a recording host, measured by real ping cores
// against a VLESS server core and HTTPS check servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/xray.h"
#include "coreconfig/cfg.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "subscription/parse.h"
#include "support/controller_fixture.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace {

using namespace std::chrono_literals;

// A subscription entry whose only outbound goes to the VLESS server at 127.0.0.1:port; the
// outbound's tag makes the key differ between entries for the same server.
Json vlessNode(const std::string& name, int port, const std::string& id,
               const std::string& tag = "proxy") {
    return {{"remarks", name}, {"outbounds", {V2rayCore::vlessOutbound(tag, port, id)}}};
}

// An entry the core launcher refuses: no ping core starts for it.
Json unstartableNode(const std::string& name, int port, const std::string& id) {
    Json n = vlessNode(name, port, id, "refused");
    n["outbounds"][0]["streamSettings"]["security"] = "reality";
    return n;
}

class LatencyTest : public ControllerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Xray::installed()) << "no core in the build tree: bash scripts/fetch-xray.sh";
        saved_ = Deployment::current();
        useCheckHosts(first_, second_);
    }
    void TearDown() override {
        if (controller) controller->cleanup();
        Deployment::install(saved_);
    }

    void useCheckHosts(TestServer& a, TestServer& b) {
        if (!a.port()) a.add204().start();
        if (!b.port()) b.add204().start();
        Deployment d = saved_;
        d.probeHosts = {a.host(), b.host()};
        d.caFile = ca_.cert().string();
        Deployment::install(d);
    }

    // Runs the loop until the cycle running now has ended and its outcome was pushed.
    void awaitCycle() {
        ASSERT_TRUE(loop->runUntil([&] { return !controller->pingRunning; }, 120s));
    }
    void awaitPingOne() {
        ASSERT_TRUE(loop->runUntil([&] { return !controller->pingOneRunning; }, 60s));
    }

    // The "ping" events sent so far: key -> figure, and how many there were.
    std::map<std::string, int> pingEvents(size_t* count = nullptr) const {
        std::map<std::string, int> out;
        size_t n = 0;
        for (const auto& e : host->events()) {
            if (e["evt"] != "ping") continue;
            out[e["key"].get<std::string>()] = e["ms"].get<int>();
            ++n;
        }
        if (count) *count = n;
        return out;
    }

    std::string key(const std::string& tag) const { return controller->byTag(tag)->key(); }

    std::string log() const { return Paths::read(Paths::appLog()); }

    TestCA ca_;
    TestServer first_{ca_}, second_{ca_};
    Deployment saved_;
};

}  // namespace

TEST_F(LatencyTest, CycleMeasuresLiveDeadAndUnstartableServersOncePerKey) {
    VlessServer server;
    Json noProbe = {{"remarks", "🇸🇪 Швеция"},
                    {"outbounds", {{{"protocol", "freedom"}, {"tag", "direct"}}}}};
    writeNodes({vlessNode("🇩🇪 Германия", server.port, server.id),
                vlessNode("🇳🇱 Нидерланды", closedPort(), server.id),
                unstartableNode("🇫🇮 Финляндия", server.port, server.id),
                vlessNode("🇩🇪 Германия 2", server.port, server.id), noProbe});
    auto& c = startReady();
    ASSERT_EQ(c.profiles.size(), 5u);
    ASSERT_EQ(key("p0"), key("p3"));
    ASSERT_TRUE(c.profiles[4]->pingHost.empty());

    c.onMessage({{"cmd", "ping"}});
    c.onMessage({{"cmd", "ping"}});  // dropped while the first runs
    awaitCycle();

    size_t count = 0;
    auto figures = pingEvents(&count);
    EXPECT_EQ(count, 3u);  // the duplicate key and the entry without a probe address: none
    ASSERT_EQ(figures.size(), 3u);
    EXPECT_GE(figures[key("p0")], 1);
    EXPECT_EQ(figures[key("p1")], -1);
    EXPECT_EQ(figures[key("p2")], -1);
    EXPECT_EQ(c.pingsSnapshot(), (Controller::Pings(figures.begin(), figures.end())));

    auto names = host->eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "pinging"), 2);
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(host->events().front(), (Json{{"evt", "pinging"}, {"on", true}}));
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"pinging", "servers", "state"}));
    EXPECT_EQ(host->last("pinging")["on"], false);
    // The best server now follows from the figures, and the duplicate shows the same one.
    EXPECT_EQ(host->last("servers")["best"], "p0");

    // A finished cycle lets the next one run.
    host->clear();
    c.onMessage({{"cmd", "ping"}});
    awaitCycle();
    pingEvents(&count);
    EXPECT_EQ(count, 3u);
}

TEST_F(LatencyTest, EmptyListMeasuresNothingAndSendsNothing) {
    auto& c = startReady();
    c.onMessage({{"cmd", "ping"}});
    loop->advance(std::chrono::seconds(int(Controller::pingIntervalSec)));
    EXPECT_FALSE(c.pingRunning);
    EXPECT_TRUE(host->events().empty());
}

TEST_F(LatencyTest, ListReplacedDuringACycleIsMeasuredAgainBeforeAnythingIsPushed) {
    const std::vector<Json> before = {unstartableNode("🇩🇪 Германия", closedPort(), testUuid())};
    const std::vector<Json> after = {unstartableNode("🇳🇱 Нидерланды", closedPort(), testUuid())};
    writeNodes(before);
    auto& c = startReady();
    c.onMessage({{"cmd", "ping"}});
    writeNodes(after);
    c.profiles = Sub::parse(Paths::read(Paths::nodesFile()));  // as an import replaces the list
    awaitCycle();  // the first cycle ends by starting the second, which then runs to its end

    auto names = host->eventNames();
    names.erase(std::remove(names.begin(), names.end(), "ping"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pinging", "pinging", "pinging", "pinging",
                                               "servers", "state"}));
    auto figures = pingEvents();
    EXPECT_EQ(figures.count(keyOf(before, 0)), 1u);
    EXPECT_EQ(figures.count(keyOf(after, 0)), 1u);
}

TEST_F(LatencyTest, NoMoreThanFiveServersAreMeasuredAtATime) {
    // Each check is held for a while, so that probes running side by side meet at the server.
    std::mutex m;
    int inFlight = 0, most = 0;
    size_t mostCores = 0;
    TestServer slow(ca_);
    slow.routes().Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
        size_t cores = 0;
        for (const auto& h : Xray::running()) cores += h->running();
        {
            std::lock_guard g(m);
            most = std::max(most, ++inFlight);
            mostCores = std::max(mostCores, cores);
        }
        std::this_thread::sleep_for(400ms);
        {
            std::lock_guard g(m);
            --inFlight;
        }
        res.status = 204;
    });
    slow.start();
    useCheckHosts(slow, second_);

    VlessServer server;
    std::vector<Json> nodes;
    for (int i = 0; i < 12; ++i)
        nodes.push_back(vlessNode("🇩🇪 Германия " + std::to_string(i), server.port, server.id,
                                  "proxy-" + std::to_string(i)));
    writeNodes(nodes);
    auto& c = startReady();
    c.onMessage({{"cmd", "ping"}});
    awaitCycle();

    auto figures = pingEvents();
    ASSERT_EQ(figures.size(), 12u);
    for (const auto& [k, ms] : figures) EXPECT_GE(ms, 400) << k;
    EXPECT_EQ(most, 5);
    EXPECT_LE(mostCores, 5u);
    EXPECT_EQ(second_.hits(), 0);
}

TEST_F(LatencyTest, SingleMeasurementOfTheServerInUseOrAboutToBe) {
    VlessServer server;
    writeNodes({vlessNode("🇩🇪 Германия 1", server.port, server.id),
                vlessNode("🇳🇱 Нидерланды", closedPort(), server.id),
                vlessNode("🇫🇮 Финляндия", server.port, server.id, "other")});
    auto& c = startReady();
    const std::string germany = key("p0"), netherlands = key("p1"), finland = key("p2");

    struct Case {
        const char* what;
        std::string selected;
        Controller::Pings pings;
        bool connectedToFinland;
        std::string measured;  // key; "" when nothing is measured
        std::string toastStart;
    } cases[] = {
        {"manual live", "p0", {}, false, germany, "Германия 1: "},
        {"manual dead", "p1", {}, false, netherlands, "Нидерланды не отвечает"},
        {"manual tag gone", "p9", {}, false, "", "Сервер ещё не выбран"},
        {"automatic, nothing measured", "auto", {}, false, "", "Сервер ещё не выбран"},
        {"automatic, the best one",
         "auto",
         {{germany, 300}, {finland, 40}},
         false,
         finland,
         "Финляндия: "},
        {"connected: the active server", "p1", {}, true, finland, "Финляндия: "},
    };
    for (const auto& tc : cases) {
        host->clear();
        c.selected = tc.selected;
        setPings(c, tc.pings);
        c.connected = tc.connectedToFinland;
        c.activeProfile = tc.connectedToFinland ? c.byTag("p2") : nullptr;
        c.onMessage({{"cmd", "pingOne"}});
        awaitPingOne();
        const std::string toast = host->last("toast")["msg"].get<std::string>();
        EXPECT_TRUE(toast.starts_with(tc.toastStart)) << tc.what << ": " << toast;
        if (tc.measured.empty()) {
            EXPECT_EQ(host->eventNames(), std::vector<std::string>{"toast"}) << tc.what;
            continue;
        }
        EXPECT_EQ(host->eventNames(),
                  (std::vector<std::string>{"pingingOne", "pingingOne", "ping", "toast"}))
            << tc.what;
        const Json ping = host->last("ping");
        EXPECT_EQ(ping["key"], tc.measured) << tc.what;
        const int ms = ping["ms"].get<int>();
        EXPECT_EQ(c.pingsSnapshot()[tc.measured], ms) << tc.what;
        EXPECT_EQ(toast, ms >= 0 ? tc.toastStart + std::to_string(ms) + " мс" : tc.toastStart)
            << tc.what;
    }
    c.connected = false;
    c.activeProfile = nullptr;

    // A second request while one runs is dropped without a word.
    host->clear();
    c.selected = "p0";
    c.onMessage({{"cmd", "pingOne"}});
    c.onMessage({{"cmd", "pingOne"}});
    awaitPingOne();
    auto names = host->eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "pingingOne"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "toast"), 1);
}

TEST_F(LatencyTest, MinuteTimerCountsFailedHealthChecksOfTheRunningConnection) {
    auto server = std::make_unique<VlessServer>();
    writeNodes({vlessNode("🇩🇪 Германия", server->port, server->id)});
    auto& c = startReady();

    // The connection as a start leaves it: its core runs the proxy configuration of the server.
    const int socks = closedPort(), http = closedPort();
    auto core = Xray::start(Cfg::buildFromProfile(*c.profiles[0], socks, http), http);
    ASSERT_NE(core, nullptr);
    struct StopCore {
        Xray::Handle h;
        ~StopCore() { Xray::stop(h); }
    } stopCore{core};
    ASSERT_TRUE(Xray::awaitPort(core, http, 5000, 20ms));
    c.proc = core;
    c.socksPort = socks;
    c.httpPort = http;
    c.activeProfile = c.profiles[0];
    c.connected = true;
    c.healthFails = 1;

    const auto minute = std::chrono::seconds(int(Controller::pingIntervalSec));
    auto tick = [&] {
        host->clear();
        loop->advance(minute);
        ASSERT_TRUE(c.pingRunning);
        awaitCycle();
    };
    tick();
    EXPECT_EQ(c.healthFails, 0);  // a passed check
    EXPECT_EQ(host->last("state")["stalled"], false);
    EXPECT_GE(pingEvents()[key("p0")], 1);

    // Outcomes of checks whose connection changed meanwhile, or that were not asked for, are
    // not counted.
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
    } cases[] = {
        {"another port", [&] { c.httpPort = closedPort(); }},
        {"another core", [&] { c.proc = nullptr; }},
        {"disconnected", [&] { c.connected = false; }},
        {"a start in progress", [&] { c.busy = true; }},
    };
    for (const auto& tc : cases) {
        c.healthFails = 2;
        host->clear();
        loop->advance(minute);
        tc.meanwhile();
        awaitCycle();
        EXPECT_EQ(c.healthFails, 2) << tc.what;  // a counted check would have passed
        c.httpPort = http;
        c.proc = core;
        c.connected = true;
        c.busy = false;
    }
    // The "ping" command never checks the connection.
    c.healthFails = 1;
    c.onMessage({{"cmd", "ping"}});
    awaitCycle();
    EXPECT_EQ(c.healthFails, 1);

    c.healthFails = 0;
    server.reset();  // the server behind the running core goes away
    tick();
    EXPECT_EQ(c.healthFails, 1);
    EXPECT_EQ(pingEvents()[key("p0")], -1);
    // One failure may be a blip; the second in a row tells the page the connection is stalled.
    EXPECT_EQ(host->last("state")["stalled"], false);
    tick();
    EXPECT_EQ(c.healthFails, 2);
    EXPECT_EQ(host->last("state")["stalled"], true);
    // A start in progress is not a stalled connection.
    c.busy = true;
    host->clear();
    c.pushState();
    EXPECT_EQ(host->last("state")["stalled"], false);
    c.busy = false;
    const std::string text = log();
    const auto first = text.find("Проверка связи не прошла (подряд: 1)\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("Проверка связи не прошла (подряд: 2)\n", first), std::string::npos)
        << text;
}
