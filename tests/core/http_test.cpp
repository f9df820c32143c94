#include "core/http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "storage/deployment.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace {

using namespace std::chrono;

HTTP::Request get(const std::string& url) {
    HTTP::Request r;
    r.url = url;
    return r;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
  public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class ScopedDeployment {
  public:
    explicit ScopedDeployment(const Deployment& d) : old_(Deployment::current()) {
        Deployment::install(d);
    }
    ~ScopedDeployment() { Deployment::install(old_); }

  private:
    Deployment old_;
};

// An HTTP proxy that records the head of the one request it gets and answers it with 200.
class RecordingProxy {
  public:
    RecordingProxy() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("recording proxy");
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // The request line, once the request has been answered.
    std::string requestLine() {
        if (thread_.joinable()) thread_.join();
        return head_.substr(0, head_.find("\r\n"));
    }

  private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) != 1) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            head_.append(buf, size_t(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!write(c, answer, sizeof answer - 1);
        close(c);
    }
    int fd_;
    int port_ = 0;
    std::string head_;
    std::thread thread_;
};

Deployment trusting(const TestCA& ca) {
    Deployment d;
    d.caFile = ca.cert().string();
    return d;
}

}  // namespace

TEST(HttpMs, TruncatesAndNeverGivesZero) {
    auto t0 = HTTP::Clock::now();
    struct Case {
        nanoseconds after;
        int64_t ms;
    };
    for (auto c : {Case{0ns, 1}, Case{999'999ns, 1}, Case{1'999'900ns, 1}, Case{2'500'000ns, 2},
                   Case{1'234'567'890ns, 1234}}) {
        EXPECT_EQ(HTTP::ms(t0, t0 + c.after), c.ms) << c.after.count();
    }
}

TEST(HttpSend, AnyCompletedExchangeIsAResult) {
    TestServer s;
    s.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_header("X-Test", "yes");
        res.set_content("not here", "text/plain");
    });
    s.routes().Get("/empty",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.routes().Get("/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("down", "text/plain");
    });
    s.start();

    auto r = HTTP::send(get(s.url("/missing")), std::nullopt, 5);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not here");
    EXPECT_EQ(r.response.header("x-test"), "yes");
    EXPECT_EQ(r.response.url, s.url("/missing"));

    r = HTTP::send(get(s.url("/empty")), std::nullopt, 5);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());

    EXPECT_EQ(HTTP::send(get(s.url("/fail")), std::nullopt, 5).status, 503);
}

TEST(HttpSend, BodyLimitStopsReadingPastIt) {
    constexpr size_t limit = 1000;
    constexpr size_t endless = size_t(256) << 20;
    std::atomic<size_t> streamed{0};
    TestServer s;
    for (size_t size : {limit, limit + 1}) {
        s.routes().Get("/" + std::to_string(size),
                       [size](const httplib::Request&, httplib::Response& res) {
                           res.set_content(std::string(size, 'a'), "text/plain");
                       });
    }
    // No declared length: only counting the bytes as they come can stop this one.
    s.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            const std::string chunk(65536, 'b');
            while (streamed < endless) {
                if (!sink.write(chunk.data(), chunk.size())) return false;
                streamed += chunk.size();
            }
            sink.done();
            return true;
        });
    });
    s.start();

    auto request = [&](const std::string& path, size_t maxBody) {
        HTTP::Request r = get(s.url(path));
        r.maxBody = maxBody;
        return r;
    };
    EXPECT_EQ(HTTP::send(request("/1000", limit), std::nullopt, 5).body.size(), limit);
    EXPECT_EQ(HTTP::send(request("/1001", 0), std::nullopt, 5).body.size(), limit + 1)
        << "0 is no limit";
    for (const char* path : {"/1001", "/endless"}) {
        try {
            HTTP::send(request(path, limit), std::nullopt, 30);
            ADD_FAILURE() << path << " was read to its end";
        } catch (const HTTPError& e) {
            EXPECT_EQ(e.msg, "слишком большой ответ") << path;
        }
    }
    EXPECT_LT(streamed, endless / 4) << "the download went on after the limit";
}

TEST(HttpSend, SendsMethodHeadersAndBody) {
    TestServer s;
    std::string seen;
    s.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.get_header_value("User-Agent") + "|" + req.body;
        res.set_content("ok", "text/plain");
    });
    s.start();
    HTTP::Request req = get(s.url("/echo"));
    req.method = "POST";
    req.headers = {{"User-Agent", "KAVELO test"}, {"Content-Type", "application/json"}};
    req.body = R"({"a":1})";
    EXPECT_EQ(HTTP::send(req, std::nullopt, 5).body, "ok");
    EXPECT_EQ(seen, R"(KAVELO test|{"a":1})");
}

TEST(HttpSend, RedirectReportsTheFinalUrlAndItsHeaders) {
    TestServer s;
    s.routes().Get("/old", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Hop", "first");
        res.set_redirect("/new", 302);
    });
    s.routes().Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("moved", "text/plain");
    });
    s.start();
    auto r = HTTP::send(get(s.url("/old")), std::nullopt, 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "moved");
    EXPECT_EQ(r.response.url, s.url("/new"));
    EXPECT_FALSE(r.response.header("X-Hop"));
}

TEST(HttpSend, ServerThatNeverAnswersTimesOutNearTheLimit) {
    SilentPort silent;
    auto t0 = steady_clock::now();
    try {
        HTTP::send(get("http://127.0.0.1:" + std::to_string(silent.port()) + "/"), std::nullopt, 1);
        FAIL() << "no error";
    } catch (const HTTP::TransportError& e) {
        EXPECT_TRUE(e.timedOut) << e.what();
    }
    auto took = duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_GE(took.count(), 950);
    EXPECT_LT(took.count(), 4000);
}

TEST(HttpSend, TransportErrorsKeepTheirOwnText) {
    int port = closedPort();
    struct Case {
        std::string url;
        std::string text;
    };
    for (const auto& c : {Case{"http://127.0.0.1:" + std::to_string(port) + "/", "127.0.0.1"},
                          Case{"file:///etc/hostname", "file"}, Case{"not a url at all", ""}}) {
        try {
            HTTP::send(get(c.url), std::nullopt, 2);
            ADD_FAILURE() << c.url << " gave a result";
        } catch (const HTTP::TransportError& e) {
            EXPECT_FALSE(e.timedOut) << c.url;
            EXPECT_NE(std::string(e.what()), "") << c.url;
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(HttpSend, TrustsTheDeploymentCaBesideTheSystemStore) {
    TestCA deploymentCa, systemCa, strangerCa;
    TestServer byDeployment(deploymentCa), bySystem(systemCa), byStranger(strangerCa);
    for (auto* s : {&byDeployment, &bySystem, &byStranger}) s->add204().start();
    ScopedEnv env;
    env.set("SSL_CERT_FILE", systemCa.cert().string());
    ScopedDeployment dep(trusting(deploymentCa));

    EXPECT_EQ(HTTP::send(get(byDeployment.url("/generate_204")), std::nullopt, 5).status, 204);
    EXPECT_EQ(HTTP::send(get(bySystem.url("/generate_204")), std::nullopt, 5).status, 204);
    EXPECT_THROW(HTTP::send(get(byStranger.url("/generate_204")), std::nullopt, 5),
                 HTTP::TransportError);
    EXPECT_EQ(byStranger.hits(), 0);
}

TEST(HttpSend, FindsSystemCertificatesInTheirHashedDirectory) {
    TestCA systemCa, strangerCa;
    TestServer bySystem(systemCa), byStranger(strangerCa);
    for (auto* s : {&bySystem, &byStranger}) s->add204().start();
    // Laid out as /etc/ssl/certs is: each certificate under its subject hash.
    TempHome home;
    auto dir = home.root() / "certs";
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen(systemCa.cert().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(systemCa.cert(), dir / name);
    ScopedEnv env;
    env.set("SSL_CERT_FILE", std::nullopt);
    env.set("SSL_CERT_DIR", dir.string());
    ScopedDeployment dep(Deployment{});

    EXPECT_EQ(HTTP::send(get(bySystem.url("/generate_204")), std::nullopt, 5).status, 204);
    EXPECT_THROW(HTTP::send(get(byStranger.url("/generate_204")), std::nullopt, 5),
                 HTTP::TransportError);
    EXPECT_EQ(byStranger.hits(), 0);
}

TEST(HttpSend, ThroughACorePortReachesHttpsByConnect) {
    TestCA ca;
    TestServer origin(ca);
    origin.add204().start();
    int proxyPort = closedPort();
    // The core's direct outbound leaves from 127.0.0.2: the origin sees who carried the request.
    V2rayCore core(V2rayCore::httpProxy(proxyPort, "127.0.0.2"), {proxyPort});
    ScopedDeployment dep(trusting(ca));
    ScopedEnv env;
    env.set("no_proxy", "*");  // must not send the request around the core
    env.set("NO_PROXY", "*");

    auto r = HTTP::send(get(origin.url("/generate_204")), proxyPort, 5);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.response.url, origin.url("/generate_204"));
    EXPECT_EQ(origin.lastClient(), "127.0.0.2");

    // A dead proxy port is an error, never a silent direct request.
    EXPECT_THROW(HTTP::send(get(origin.url("/generate_204")), closedPort(), 5),
                 HTTP::TransportError);
    EXPECT_EQ(origin.hits(), 1);
}

TEST(HttpSend, PlainHttpThroughACorePortIsForwardedNotTunnelled) {
    RecordingProxy proxy;
    // The origin is never contacted: the proxy answers itself.
    auto r = HTTP::send(get("http://127.0.0.1:9/plain?x=1"), proxy.port(), 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(proxy.requestLine(), "GET http://127.0.0.1:9/plain?x=1 HTTP/1.1");
}

TEST(HttpSend, DirectRequestIgnoresEnvironmentProxies) {
    TestCA ca;
    TestServer plain, secure(ca);
    plain.add204().start();
    secure.add204().start();
    int proxyPort = closedPort();
    V2rayCore trap(V2rayCore::httpProxy(proxyPort, "127.0.0.2"), {proxyPort});
    ScopedDeployment dep(trusting(ca));
    ScopedEnv env;
    std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        env.set(name, proxy);
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);

    for (auto* s : {&plain, &secure}) {
        EXPECT_EQ(HTTP::send(get(s->url("/generate_204")), std::nullopt, 5).status, 204);
        EXPECT_EQ(s->lastClient(), "127.0.0.1");
    }
}
