#include "support/dns_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

void put16(std::string& b, uint16_t v) {
    b += char(v >> 8);
    b += char(v & 0xff);
}
uint16_t get16(const std::string& b, size_t at) {
    return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

// Offset just past the name starting at `at`; npos when the message ends first.
size_t skipName(const std::string& m, size_t at) {
    while (at < m.size()) {
        uint8_t len = uint8_t(m[at]);
        if (len == 0) return at + 1;
        if ((len & 0xc0) == 0xc0) return at + 2;
        at += 1 + len;
    }
    return std::string::npos;
}

// The question's name in dotted form and lower case, for the record of what was asked.
std::string nameAt(const std::string& m, size_t at) {
    std::string out;
    while (at < m.size()) {
        uint8_t len = uint8_t(m[at]);
        if (len == 0 || (len & 0xc0) == 0xc0) break;
        if (!out.empty()) out += '.';
        for (char c : m.substr(at + 1, len)) out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        at += 1 + len;
    }
    return out;
}

bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

TestDnsServer::TestDnsServer(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(address, port);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind the test name server");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

std::string TestDnsServer::lastAsker() const {
    std::lock_guard g(m_);
    return lastAsker_;
}

std::string TestDnsServer::askerOf(const std::string& name) const {
    std::lock_guard g(m_);
    auto at = askers_.find(name);
    return at == askers_.end() ? "" : at->second;
}

std::string TestDnsServer::history() const {
    std::lock_guard g(m_);
    return history_;
}

TestDnsServer::~TestDnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

void TestDnsServer::serve() {
    while (!stop_) {
        if (!waitReadable(fd_, 50)) continue;
        char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        std::string q(buf, size_t(n));
        size_t end = skipName(q, 12);
        if (end == std::string::npos || end + 4 > q.size()) continue;
        uint16_t type = get16(q, end);
        std::string r = q.substr(0, end + 4);
        r[2] = char(0x81);  // response, recursion desired
        r[3] = char(0x80);  // recursion available, no error
        bool answer = type == dnsTypeA || type == dnsTypeAAAA;
        r[6] = 0;
        r[7] = char(answer ? 1 : 0);
        r[8] = r[9] = r[10] = r[11] = 0;
        {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::lock_guard g(m_);
            lastAsker_ = text;
            const std::string name = nameAt(q, 12);
            askers_[name] = text;
            history_ += lastAsker_ + " " + name + " " + std::to_string(type) + "\n";
        }
        if (type == dnsTypeA) ++a_;
        if (type == dnsTypeAAAA) ++aaaa_;
        if (answer) {
            put16(r, 0xc00c);  // the question's name
            put16(r, type);
            put16(r, 1);
            put16(r, 0);
            put16(r, 60);
            if (type == dnsTypeA) {
                put16(r, 4);
                r += std::string("\xc0\x00\x02\x07", 4);
            } else {
                put16(r, 16);
                r += std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
            }
        }
        sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

std::optional<std::vector<uint16_t>> socksDnsQuery(int socksPort, const std::string& name,
                                                   uint16_t type, int waitSeconds) {
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto done = [&](std::optional<std::vector<uint16_t>> r) {
        close(tcp);
        close(udp);
        return r;
    };
    sockaddr_in proxy = loopback("127.0.0.1", socksPort);
    if (connect(tcp, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0)
        return done(std::nullopt);
    auto exchange = [&](const std::string& out, size_t want) {
        std::string in;
        if (send(tcp, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return in;
        char buf[64];
        while (in.size() < want && waitReadable(tcp, waitSeconds * 1000)) {
            ssize_t n = recv(tcp, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
        }
        return in;
    };
    if (exchange(std::string("\x05\x01\x00", 3), 2) != std::string("\x05\x00", 2))
        return done(std::nullopt);
    // UDP ASSOCIATE; the reply names the relay (IPv4 form expected from a loopback server).
    std::string reply = exchange(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10), 10);
    if (reply.size() < 10 || reply[1] != 0 || reply[3] != 1) return done(std::nullopt);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    memcpy(&relay.sin_addr, reply.data() + 4, 4);
    memcpy(&relay.sin_port, reply.data() + 8, 2);

    std::string msg = std::string("\0\0\0\x01\x7f\0\0\x02\0\x35", 10);  // to 127.0.0.2:53
    std::string query = std::string("\x12\x34\x01\x00\0\x01\0\0\0\0\0\0", 12);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        query += char(dot - start);
        query += name.substr(start, dot - start);
        start = dot + 1;
    }
    query += '\0';
    put16(query, type);
    put16(query, 1);
    msg += query;
    if (sendto(udp, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) !=
            ssize_t(msg.size()) ||
        !waitReadable(udp, waitSeconds * 1000))
        return done(std::nullopt);
    char buf[1500];
    ssize_t n = recv(udp, buf, sizeof buf, 0);
    if (n < 10 + 12) return done(std::nullopt);
    std::string m(buf + 10, size_t(n) - 10);
    size_t at = skipName(m, 12);
    if (at == std::string::npos) return done(std::nullopt);
    at += 4;
    std::vector<uint16_t> types;
    for (uint16_t i = 0; i < get16(m, 6) && at < m.size(); ++i) {
        at = skipName(m, at);
        if (at == std::string::npos || at + 10 > m.size()) break;
        types.push_back(get16(m, at));
        at += 10 + get16(m, at + 8);
    }
    return done(types);
}
