#include "tun/tun_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "storage/paths.h"
#include "tun/tun_io.h"

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

long hexField(const std::string& s) {
    try {
        size_t used = 0;
        long v = std::stol(s, &used, 16);
        return used == s.size() ? v : -1;
    } catch (...) {
        return -1;
    }
}

constexpr long routeUp = 0x0001;      // RTF_UP
constexpr long routeReject = 0x0200;  // RTF_REJECT

}  // namespace

namespace {
std::mutex sharedLock;
std::shared_ptr<TunLink> sharedLink;
}  // namespace

std::shared_ptr<TunLink> TunLink::shared() {
    std::lock_guard g(sharedLock);
    if (!sharedLink) sharedLink = std::make_shared<TunLink>();
    return sharedLink;
}

void TunLink::replaceSharedForTesting(Config config) {
    auto fresh = std::make_shared<TunLink>(std::move(config));
    std::lock_guard g(sharedLock);
    sharedLink = std::move(fresh);
}

TunLink::~TunLink() {
    shutdown();
}

bool TunLink::alive(int fd) {
    if (fd < 0) return false;
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

void TunLink::closeTun() {
    if (tunFd_ >= 0) ::close(tunFd_);
    tunFd_ = -1;
}

void TunLink::closeSock() {
    if (sock_ >= 0) {
        // Also ends an exchange blocked on this socket in another thread, so the helper sees the
        // end at once.
        ::shutdown(sock_, SHUT_RDWR);
        ::close(sock_);
    }
    sock_ = -1;
}

bool TunLink::isUp() const {
    std::lock_guard st(stLock_);
    return tunFd_ >= 0;
}

bool TunLink::lost() const {
    std::lock_guard st(stLock_);
    return tunFd_ >= 0 && !alive(sock_);
}

void TunLink::shutdown() {
    std::lock_guard st(stLock_);
    closeTun();
    closeSock();
}

namespace {

std::optional<TunIO::Message> exchange(int sock, const char* command, int timeoutS) {
    TunIO::setTimeout(sock, timeoutS);
    if (!TunIO::send(sock, command)) return std::nullopt;
    return TunIO::recv(sock);
}

}  // namespace

int TunLink::up() {
    std::lock_guard g(lock_);
    int sock, tun;
    {
        std::lock_guard st(stLock_);
        sock = sock_;
        tun = tunFd_;
    }
    bool live = alive(sock);
    if (live && tun >= 0) return tun;
    {
        std::lock_guard st(stLock_);
        closeTun();
        if (!live) closeSock();
    }
    if (!live) startHelper();
    {
        std::lock_guard st(stLock_);
        sock = sock_;
    }
    auto reply = exchange(sock, "U", config_.upTimeoutS);
    if (!reply) {
        std::lock_guard st(stLock_);
        closeTun();
        closeSock();
        throw Failure("Помощник TUN не ответил");
    }
    if (reply->text.starts_with("K") && reply->fd >= 0) {
        {
            std::lock_guard st(stLock_);
            tunFd_ = reply->fd;
        }
        Paths::log("TUN поднят: " + reply->text.substr(1));
        return reply->fd;
    }
    if (reply->fd >= 0) ::close(reply->fd);
    if (reply->text.starts_with("E")) throw Failure("TUN: " + reply->text.substr(1));
    throw Failure("TUN: неизвестный ответ");
}

void TunLink::down() {
    std::lock_guard g(lock_);
    int sock;
    {
        std::lock_guard st(stLock_);
        if (tunFd_ < 0) return;
        sock = sock_;
    }
    auto reply = exchange(sock, "D", config_.replyTimeoutS);
    if (reply && reply->fd >= 0) ::close(reply->fd);
    {
        std::lock_guard st(stLock_);
        closeTun();
        if (!reply || reply->text != "k") closeSock();
    }
    Paths::log("TUN убран");
}

void TunLink::protect() {
    std::lock_guard g(lock_);
    int sock;
    {
        std::lock_guard st(stLock_);
        sock = sock_;
    }
    if (!alive(sock)) {
        {
            std::lock_guard st(stLock_);
            closeTun();
            closeSock();
        }
        startHelper();
        std::lock_guard st(stLock_);
        sock = sock_;
    }
    auto reply = exchange(sock, "G", config_.replyTimeoutS);
    if (reply && reply->fd >= 0) ::close(reply->fd);
    if (reply && reply->text == "ok") return;
    if (!reply) {
        // A late answer would be read as the answer to the next command: start afresh instead.
        std::lock_guard st(stLock_);
        closeSock();
    }
    throw Failure("Не подтверждена блокировка IPv6 в nftables");
}

std::optional<std::string> TunLink::primaryIfFrom(std::string_view route4,
                                                  std::string_view route6) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the default route with the
    // lowest metric wins.
    std::optional<std::string> best;
    long bestMetric = LONG_MAX;
    eachLine(route4, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return;
        long flags = hexField(f[3]);
        if (flags < 0 || (flags & routeUp) == 0 || (flags & routeReject) != 0) return;
        long metric = 0;
        try {
            metric = std::stol(f[6]);
        } catch (...) {
            return;
        }
        if (metric < bestMetric) {
            bestMetric = metric;
            best = f[0];
        }
    });
    if (best) return best;
    // dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface
    eachLine(route6, [&](std::string_view line) {
        auto f = fields(line);
        if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00" || f[9] == "lo") return;
        long flags = hexField(f[8]);
        long metric = hexField(f[5]);
        if (flags < 0 || metric < 0 || (flags & routeUp) == 0 || (flags & routeReject) != 0) return;
        if (metric < bestMetric) {
            bestMetric = metric;
            best = f[9];
        }
    });
    return best;
}

std::optional<std::string> TunLink::primaryIf() {
    return primaryIfFrom(readAll("/proc/net/route"), readAll("/proc/net/ipv6_route"));
}
