#pragma once
// HTTP and HTTPS servers on 127.0.0.1 with a port of their own, for tests: the 204 check hosts,
// origins, redirects and servers that never answer.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/test_ca.h"

class TestServer {
  public:
    // Plain HTTP.
    TestServer();
    // HTTPS with a certificate of `ca`.
    explicit TestServer(TestCA& ca);
    // Stops listening and waits for the server thread.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Add handlers before start().
    httplib::Server& routes() { return *server_; }
    // Answers "/generate_204" with 204, counting the hits.
    TestServer& add204();
    // Binds a free loopback port and serves on a thread of its own.
    TestServer& start();

    int port() const { return port_; }
    // "127.0.0.1:port", as a probe host.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const;
    int hits() const { return hits_; }
    // Address of the last client that reached "/generate_204".
    std::string lastClient() const;

  private:
    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> hits_{0};
    mutable std::mutex m_;
    std::string lastClient_;
};

// A TCP port that accepts connections (the kernel completes them) and never answers.
class SilentPort {
  public:
    SilentPort();
    ~SilentPort();
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it at the moment.
int closedPort();
