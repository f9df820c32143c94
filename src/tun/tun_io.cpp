#include "tun/tun_io.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

#include <sys/time.h>
#include <unistd.h>

namespace TunIO {

std::optional<sockaddr_un> address(std::string_view path) {
    if (path.empty() || path.size() > maxPathBytes || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

int withAddress(const sockaddr_un& address,
                const std::function<int(const sockaddr*, socklen_t)>& callback) {
    sockaddr_un copy = address;
    return callback(reinterpret_cast<const sockaddr*>(&copy), sizeof copy);
}

void noSigpipe(int) {}

bool setTimeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds < 0 ? 0 : seconds;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::optional<uid_t> peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

bool send(int sock, std::string_view text, int fd) {
    const char zero = 0;
    const char* data = text.empty() ? &zero : text.data();
    const size_t size = text.empty() ? 1 : text.size();
    iovec iov{const_cast<char*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<size_t>(n) == size;
}

namespace {
// Every descriptor that came with the message; the first is returned, any further ones closed.
int takeDescriptors(msghdr& msg) {
    int first = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (first < 0)
                first = fd;
            else
                close(fd);
        }
    }
    return first;
}
}  // namespace

std::optional<Message> recv(int sock) {
    char data[bufferBytes];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    Message out;
    out.fd = takeDescriptors(msg);
    // One zero byte is how an empty text travels.
    if (n == 1 && data[0] == 0) return out;
    out.text = validText(std::string_view(data, size_t(n)));
    return out;
}

std::string validText(std::string_view bytes) {
    if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
    gchar* valid = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

}  // namespace TunIO
