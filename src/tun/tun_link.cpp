#include "tun/tun_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/routes.h"
#include "storage/paths.h"
#include "tun/tun_io.h"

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

namespace {

// "ok", or the helper's "E" text as the failure; anything else (no answer) drops the connection
// so that a late reply is never read as the answer to the next command.
void expectOk(std::optional<TunIO::Message> reply, const char* lost) {
    if (reply && reply->fd >= 0) ::close(reply->fd);
    if (reply && reply->text == "ok") return;
    if (reply && reply->text.starts_with("E")) throw TunLink::Failure(reply->text.substr(1));
    throw TunLink::Failure(lost);
}

}  // namespace

void TunLink::split(const std::string& mode) {
    std::lock_guard g(lock_);
    int sock;
    {
        std::lock_guard st(stLock_);
        sock = sock_;
    }
    if (!alive(sock)) throw Failure("Помощник TUN не запущен — подключитесь в режиме TUN");
    auto reply = exchange(sock, ("X" + mode).c_str(), config_.replyTimeoutS);
    if (!reply) {
        std::lock_guard st(stLock_);
        closeSock();
    }
    expectOk(std::move(reply), "Помощник TUN не ответил");
}

void TunLink::splitMove(pid_t pid) {
    std::lock_guard g(lock_);
    int sock;
    {
        std::lock_guard st(stLock_);
        sock = sock_;
    }
    if (!alive(sock)) throw Failure("Помощник TUN не запущен — подключитесь в режиме TUN");
    auto reply = exchange(sock, ("P" + std::to_string(pid)).c_str(), config_.replyTimeoutS);
    if (!reply) {
        std::lock_guard st(stLock_);
        closeSock();
    }
    expectOk(std::move(reply), "Помощник TUN не ответил");
}

std::optional<std::string> TunLink::primaryIfFrom(std::string_view route4,
                                                  std::string_view route6) {
    return Platform::primaryInterface(
        {Platform::defaultRoutes4FromProc(route4), Platform::defaultRoutes6FromProc(route6)});
}

std::optional<std::string> TunLink::primaryIf() {
    return Platform::primaryInterface(Platform::defaultRoutes());
}
