#include "core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/http.h"

namespace Net {

namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool validPort(int64_t port) {
    return port >= 0 && port <= 65535;
}

int randomPort() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(20000, 39999)(gen);
}

}  // namespace

uint32_t loopbackAddr() {
    return htonl(INADDR_LOOPBACK);
}

int connectMs(uint32_t address, int64_t port, int timeoutMs, unsigned boundIf) {
    if (!validPort(port)) return -1;
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return -1;
    if (boundIf != 0) {
        char name[IF_NAMESIZE] = {0};
        if (!if_indextoname(boundIf, name)) return -1;
        if (setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                       socklen_t(strnlen(name, IF_NAMESIZE))) != 0)
            return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = address;
    auto start = HTTP::Clock::now();
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        return int(HTTP::ms(start));
    if (errno != EINPROGRESS) return -1;
    // Wait for writability until the deadline, across interruptions.
    auto deadline = start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HTTP::Clock::now())
                .count();
        if (left < 0) left = 0;
        pollfd p{s.fd, POLLOUT, 0};
        int r = poll(&p, 1, int(left));
        if (r > 0) break;
        if (r == 0) return -1;
        if (errno != EINTR) return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    return int(HTTP::ms(start));
}

bool portOpen(int64_t port) {
    return connectMs(loopbackAddr(), port, localProbeMs) >= 0;
}

std::optional<int> bindPort(int64_t port) {
    if (!validPort(port)) return std::nullopt;
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = loopbackAddr();
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
    socklen_t len = sizeof sa;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    return int(ntohs(sa.sin_port));
}

int freePort(int64_t preferred) {
    if (preferred > 0 && !portOpen(preferred) && bindPort(preferred)) return int(preferred);
    if (auto p = bindPort(0)) return *p;
    return randomPort();
}

std::optional<uint32_t> resolve4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name with a NUL in it names no host; the resolver would read only the text before it.
    if (host.empty() || host.find('\0') != std::string::npos ||
        getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    std::optional<uint32_t> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            out = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    return out;
}

int tcpPing(const std::string& host, int64_t port, int timeoutMs) {
    auto addr = resolve4(host);
    if (!addr) return -1;
    unsigned index = 0;
    if (auto name = physicalIfName()) index = if_nametoindex(name->c_str());
    return connectMs(*addr, port, timeoutMs, index);
}

}  // namespace Net
