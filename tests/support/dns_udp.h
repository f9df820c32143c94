#pragma once
// DNS over UDP for tests: a name server on a loopback address that answers every A and AAAA
// question with a fixed address, and a client that asks through a SOCKS5 UDP relay.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypeAAAA = 28;

class TestDnsServer {
  public:
    // Listens on `address` (e.g. "127.0.0.2") at `port` (0: a free one); A answers 192.0.2.7,
    // AAAA answers 2001:db8::7.
    explicit TestDnsServer(const std::string& address, int port = 0);
    ~TestDnsServer();
    TestDnsServer(const TestDnsServer&) = delete;
    TestDnsServer& operator=(const TestDnsServer&) = delete;
    int port() const { return port_; }
    // Questions of each type seen so far.
    int questions(uint16_t type) const { return type == dnsTypeAAAA ? aaaa_ : a_; }
    // The address the latest question came from ("" before the first).
    std::string lastAsker() const;
    // The address the latest question for `name` (lower case) came from ("" when none came).
    // Other questions may arrive meanwhile: the far side's own look-ups, from an address the
    // kernel picks.
    std::string askerOf(const std::string& name) const;
    // Every question so far, one "ASKER NAME TYPE" line each.
    std::string history() const;

  private:
    void serve();
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> a_{0}, aaaa_{0};
    mutable std::mutex m_;
    std::string lastAsker_;
    std::map<std::string, std::string> askers_;
    std::string history_;
    std::thread thread_;
};

// Asks `name` of type `type` through the SOCKS5 server on 127.0.0.1:socksPort, addressed to
// 127.0.0.2:53. The types of the answer records, or nothing when no reply came within
// `waitSeconds`.
std::optional<std::vector<uint16_t>> socksDnsQuery(int socksPort, const std::string& name,
                                                   uint16_t type, int waitSeconds);
