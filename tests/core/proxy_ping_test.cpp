// The proxy latency probe end to end: the installed core as the ping core, a VLESS server core
// and HTTPS check servers with a test CA, all on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/net.h"
#include "core/xray.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace {

using namespace std::chrono;

ProfilePtr profileOf(Json config) {
    auto p = std::make_shared<Profile>();
    p->tag = "test";
    p->name = "test";
    p->setConfig(std::move(config));
    return p;
}

ProfilePtr single(int port, const std::string& id) {
    return profileOf({{"outbounds", {V2rayCore::vlessOutbound("proxy", port, id)}}});
}

// Outbounds behind one balancer whose cost table orders them as given; they are listed in the
// reverse order, so only the costs can put them right.
ProfilePtr balanced(const std::vector<std::pair<int, std::string>>& routesInCostOrder) {
    Json outbounds = Json::array(), costs = Json::array();
    for (size_t i = 0; i < routesInCostOrder.size(); ++i) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "r-%02zu", i);
        outbounds.insert(
            outbounds.begin(),
            V2rayCore::vlessOutbound(tag, routesInCostOrder[i].first, routesInCostOrder[i].second));
        costs.push_back({{"match", tag}, {"value", double(i + 1)}});
    }
    return profileOf(
        {{"outbounds", outbounds},
         {"routing",
          {{"balancers",
            {{{"tag", "b"},
              {"selector", {"r-"}},
              {"strategy", {{"type", "leastPing"}, {"settings", {{"costs", costs}}}}}}}},
           {"rules", {{{"type", "field"}, {"network", "tcp,udp"}, {"balancerTag", "b"}}}}}}});
}

// The environment a process runs with, as the system shows it.
std::map<std::string, std::string> environOf(pid_t pid) {
    std::map<std::string, std::string> env;
    std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
    for (size_t from = 0, to; from < all.size(); from = to + 1) {
        to = std::min(all.find('\0', from), all.size());
        std::string e = all.substr(from, to - from);
        if (size_t eq = e.find('='); eq != std::string::npos)
            env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return env;
}

class ProxyPingTest : public TempHomeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Xray::installed()) << "no core in the build tree: bash scripts/fetch-xray.sh";
        saved_ = Deployment::current();
        first_.add204().start();
        second_.add204().start();
        Deployment d = saved_;
        d.probeHosts = {first_.host(), second_.host()};
        d.caFile = ca_.cert().string();
        Deployment::install(d);
    }
    void TearDown() override { Deployment::install(saved_); }

    TestCA ca_;
    TestServer first_{ca_}, second_{ca_};
    Deployment saved_;
};

}  // namespace

TEST_F(ProxyPingTest, LiveServerGivesAFigureDeadOrUnstartableOnesMinusOne) {
    VlessServer server;
    EXPECT_GE(Net::proxyPing(single(server.port, server.id), 6), 1);
    EXPECT_GE(first_.hits(), 3);  // three attempts through the first check host

    struct Case {
        std::string what;
        ProfilePtr profile;
    };
    Json refused = {{"outbounds", {V2rayCore::vlessOutbound("proxy", server.port, server.id)}}};
    refused["outbounds"][0]["streamSettings"]["security"] = "reality";  // the core refuses it
    const std::vector<Case> cases = {
        {"nothing listens at the server", single(closedPort(), server.id)},
        {"unknown user", single(server.port, testUuid())},
        {"core refuses the configuration", profileOf(refused)},
        {"no profile", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(Net::proxyPing(c.profile, 2), -1) << c.what;
    EXPECT_TRUE(Xray::running().empty() || !Xray::running().back()->running());
}

TEST_F(ProxyPingTest, CheapestDeadRouteIsWaitedForThenTheSecondCounts) {
    VlessServer server;
    SilentPort silent;  // takes connections, never answers: each request runs into its limit
    auto profile =
        balanced({{silent.port(), server.id}, {server.port, server.id}, {server.port, server.id}});
    const double timeout = 1;
    auto t0 = steady_clock::now();
    int ms = Net::proxyPing(profile, timeout);
    auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1);
    // The first route fails after two attempts of two requests of half the timeout each; the
    // figure is the second route's own, far below that.
    EXPECT_GE(took, 1900);
    EXPECT_LT(ms, 1000);
}

TEST_F(ProxyPingTest, MeasuresOnlyTheEightCheapestRoutes) {
    VlessServer server;
    auto routes = [&](int total) {
        std::vector<std::pair<int, std::string>> r(size_t(total - 1), {closedPort(), server.id});
        r.push_back({server.port, server.id});  // only the most expensive one works
        return r;
    };
    EXPECT_GE(Net::proxyPing(balanced(routes(8)), 2), 1);
    EXPECT_EQ(Net::proxyPing(balanced(routes(12)), 2), -1);
}

TEST_F(ProxyPingTest, WhileClosingNothingStartsAndTheLogSaysSo) {
    VlessServer server;
    Xray::stopAll();
    EXPECT_EQ(Net::proxyPing(single(server.port, server.id), 6), -1);
    EXPECT_NE(Paths::read(Paths::appLog()).find("Не запущено ядро проверки"), std::string::npos);
    EXPECT_EQ(first_.hits(), 0);
}

TEST_F(ProxyPingTest, PingCoresRunOnOneGoThreadTheConnectionCoreAsConfigured) {
    const char* saved = std::getenv("GOMAXPROCS");
    std::string before = saved ? saved : "";
    setenv("GOMAXPROCS", "3", 1);
    VlessServer server;
    int httpPort = closedPort();
    auto connection = Xray::start(J::str(V2rayCore::httpProxy(httpPort)), httpPort);
    ASSERT_NE(connection, nullptr);

    // Each check that arrives notes what the other running cores (the ping core) were given.
    std::mutex m;
    std::set<std::string> seen;
    TestServer check(ca_);
    check.routes().Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
        for (const auto& h : Xray::running()) {
            if (h == connection || !h->running()) continue;
            auto env = environOf(h->pid());
            std::lock_guard g(m);
            seen.insert(env.count("GOMAXPROCS") ? env["GOMAXPROCS"] : "unset");
        }
        res.status = 204;
    });
    check.start();
    Deployment d = Deployment::current();
    d.probeHosts = {check.host(), check.host()};
    Deployment::install(d);

    EXPECT_GE(Net::proxyPing(single(server.port, server.id), 6), 1);
    EXPECT_EQ(seen, std::set<std::string>{"1"});
    EXPECT_EQ(environOf(connection->pid())["GOMAXPROCS"], "3");
    Xray::stop(connection);
    if (saved)
        setenv("GOMAXPROCS", before.c_str(), 1);
    else
        unsetenv("GOMAXPROCS");
}
