// The 204 check and the health check through real cores on loopback.
#include <gtest/gtest.h>

#include "core/net.h"
#include "storage/deployment.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace {

class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = Deployment::current(); }
    void TearDown() override { Deployment::install(saved_); }
    void checkHosts(const std::vector<std::string>& hosts) {
        Deployment d = saved_;
        d.probeHosts = hosts;
        d.caFile = ca_.cert().string();
        Deployment::install(d);
    }
    TestCA ca_;
    Deployment saved_;
};

}  // namespace

TEST_F(ProbeTest, FallsBackToTheSecondHostAndRejectsRedirectedAnswers) {
    TestServer good(ca_), redirecting(ca_), missing(ca_);
    good.add204().start();
    redirecting.routes().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/elsewhere", 302);
    });
    redirecting.routes().Get(
        "/elsewhere", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    redirecting.start();
    missing.start();  // answers 404
    int proxyPort = closedPort();
    V2rayCore core(V2rayCore::httpProxy(proxyPort), {proxyPort});
    std::string dead = "127.0.0.1:" + std::to_string(closedPort());

    checkHosts({dead, good.host()});
    EXPECT_GE(Net::probe(proxyPort, 4), 1);
    EXPECT_EQ(good.hits(), 1);

    checkHosts({redirecting.host(), missing.host()});
    EXPECT_EQ(Net::probe(proxyPort, 4), -1);

    checkHosts({"bad host", good.host()});  // not a valid URL: skipped
    EXPECT_GE(Net::probe(proxyPort, 4), 1);
    EXPECT_EQ(good.hits(), 2);

    EXPECT_EQ(Net::probe(closedPort(), 4), -1);  // nothing listens on the proxy port
}

TEST_F(ProbeTest, HealthFollowsTheServerBehindTheConnectionCore) {
    TestServer check(ca_);
    check.add204().start();
    checkHosts({check.host(), check.host()});
    VlessServer server;
    int httpPort = closedPort();
    Json client = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds", {{{"listen", "127.0.0.1"}, {"port", httpPort}, {"protocol", "http"}}}},
        {"outbounds", {V2rayCore::vlessOutbound("proxy", server.port, server.id)}}};
    V2rayCore connection(client, {httpPort});

    EXPECT_TRUE(Net::health(httpPort));
    server.core->stop();
    EXPECT_FALSE(Net::health(httpPort));
}
