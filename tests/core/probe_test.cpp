// The 204 check and the health check through real cores on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/http.h"
#include "core/net.h"
#include "storage/deployment.h"
#include "support/files.h"
#include "support/temp_home.h"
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

TEST_F(ProbeTest, FigureCountsTheExchangeNotTheMakingOfTheTrustStore) {
    TestServer check(ca_);
    check.add204().start();
    int proxyPort = closedPort();
    V2rayCore core(V2rayCore::httpProxy(proxyPort), {proxyPort});
    // The extra certificates come through a pipe: the trust store cannot be made before the test
    // writes them, however long it waits.
    TempHome home;
    auto pipe = home.root() / "ca.pem";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Deployment d = Deployment::current();
    d.probeHosts = {check.host(), check.host()};
    d.caFile = pipe.string();
    Deployment::install(d);

    auto figure = std::async(std::launch::async, [&] { return Net::probe(proxyPort, 8); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(check.hits(), 0);
    int fd = -1;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd < 0 && std::chrono::steady_clock::now() < giveUp &&
           figure.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until it reads
    }
    ASSERT_GE(fd, 0) << "the probe never read the certificate file";
    auto fed = HTTP::Clock::now();
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    std::string pem = slurp(ca_.cert());
    EXPECT_EQ(write(fd, pem.data(), pem.size()), ssize_t(pem.size()));
    close(fd);
    int ms = figure.get();
    int64_t sinceFed = HTTP::ms(fed);
    ASSERT_GE(ms, 1);
    EXPECT_EQ(check.hits(), 1);
    // The 300 ms on the pipe came before the clock started.
    EXPECT_LE(ms, sinceFed);
}
