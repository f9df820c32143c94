#pragma once
// The subscription service on loopback, for tests: one HTTPS host that serves the API, the
// static files and the subscriptions (it is serviceBase and the subscription host at once), and
// a backup subscription host on another port. Both record every request they receive. Every
// answer has a working default and can be replaced per test, also by a function of the request.
//
//   TestService service;
//   InstalledDeployment dep(service.deployment());
//   service.main().set("GET", "/api/app/info", TestService::Answer::json(502, "<html>"));
//   ... PayApi::info(service.subscriptionUrl()) ...
//   EXPECT_EQ(service.main().received("/api/app/info").at(0).query("sub"), "tok");
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/deployment.h"
#include "storage/json.h"
#include "support/test_ca.h"
#include "support/test_server.h"

class TestService {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        // Waits this long before answering (ended early when the service stops).
        int delayMs = 0;
        // When set: the whole body's length is announced, then the connection ends after this
        // many bytes of it (a transfer cut short).
        std::optional<size_t> cutAfter;

        static Answer json(int status, const Json& body);
        // A body as it is: malformed JSON, HTML, a list of links.
        static Answer text(int status, std::string body, std::string contentType = "text/plain");
        Answer& header(std::string name, std::string value);
        Answer& delay(int ms);
        Answer& cut(size_t bytes);
    };

    // One request as the host received it.
    struct Received {
        int port = 0;
        std::string method;
        std::string path;    // without the query
        std::string target;  // as sent, with the query
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::pair<std::string, std::string>> params;  // decoded query values
        std::string body;

        // The first header or query value of that name (headers case-insensitive); "" if none.
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
        std::string query(const std::string& name) const;
        Json json() const;  // the body parsed; null when it is not JSON
    };

    using Handler = std::function<Answer(const Received&)>;

    // A subscription as the service sends it: full configurations to this client's own
    // User-Agent, a link list to the v2rayNG one, the "subscription-userinfo" header with both.
    struct Subscription {
        Answer app;
        Answer v2rayng;
        std::string userinfo;
    };

    class Host {
      public:
        explicit Host(TestCA& ca);
        ~Host();
        Host(const Host&) = delete;
        Host& operator=(const Host&) = delete;

        // Answers `method` on `path` (without query; a trailing "*" matches any rest) from now
        // on; the latest matching route wins.
        Host& on(const std::string& method, const std::string& path, Handler handler);
        Host& set(const std::string& method, const std::string& path, Answer answer);
        // Answers "/sub/<anything>" by User-Agent: "v2rayNG/..." gets `v2rayng`, any other `app`.
        Host& subscription(Subscription s);

        int port() const { return server_.port(); }
        // "https://127.0.0.1:port" + path.
        std::string url(const std::string& path) const { return server_.url(path); }

        std::vector<Received> received() const;
        // Only the requests for `path` (without query).
        std::vector<Received> received(const std::string& path) const;
        void forget();

      private:
        friend class TestService;
        struct Route {
            std::string method;
            std::string path;
            Handler handler;
        };
        void serve(const httplib::Request& req, httplib::Response& res);
        void stopWaiting();

        mutable std::mutex m_;
        std::vector<Route> routes_;
        std::vector<Received> received_;
        std::condition_variable wake_;
        bool stopping_ = false;
        // Last: stopped and joined before the state its handlers use goes away.
        TestServer server_;
    };

    TestService();
    ~TestService();

    TestCA& ca() { return ca_; }
    Host& main() { return *main_; }
    Host& backup() { return *backup_; }

    // serviceBase and the subscription host on the main host, the backup host with its port,
    // the test CA as caFile.
    Deployment deployment() const;
    // A subscription link on the main host: https://127.0.0.1:port/sub/<token>.
    std::string subscriptionUrl(const std::string& token = "tok") const;
    // The same subscription on a host that is not the subscription host (another name for
    // the same server).
    std::string foreignUrl(const std::string& token = "tok") const;

    // One VLESS link and one full configuration of a server at 127.0.0.1, for bodies.
    static std::string link(const std::string& name, int port = 443);
    static Json config(const std::string& tag, const std::string& name, int port = 443);
    // A usable subscription in both forms, with a userinfo header.
    static Subscription servers();

  private:
    void installDefaults(Host& host);

    TestCA ca_;
    std::unique_ptr<Host> main_;
    std::unique_ptr<Host> backup_;
};

// Installs a deployment for the scope of a test and puts the previous one back.
class InstalledDeployment {
  public:
    explicit InstalledDeployment(const Deployment& d) : old_(Deployment::current()) {
        Deployment::install(d);
    }
    ~InstalledDeployment() { Deployment::install(old_); }
    InstalledDeployment(const InstalledDeployment&) = delete;
    InstalledDeployment& operator=(const InstalledDeployment&) = delete;

  private:
    Deployment old_;
};
