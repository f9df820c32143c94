// The application's end of the helper link, for tests: listens on a socket path, accepts the
// helper, then runs commands read from standard input and prints one result line for each.
//   send TEXT     send a message, print "reply TEXT fd|nofd" (the descriptor is kept)
//   sendonly TEXT send a message that gets no reply; print "silence" when none comes within 1 s
//                 (messages have no boundaries on the stream, so the next one must not follow
//                 at once)
//   inbound PORT  write a UDP packet for 10.77.77.2:PORT into the tun descriptor, print
//                 "inbound ok" when a socket on that address receives it
//   outbound      send a UDP packet to 1.1.1.1:53, print "outbound ok" when it comes out of the
//                 tun descriptor
//   closefd       close the tun descriptor
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "tun/tun_io.h"

namespace {

int tunFd = -1;

uint16_t checksum(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

bool inbound(int port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "10.77.77.2", &to.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(s);
        return false;
    }
    const char payload[] = "from-tun";
    uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + sizeof payload] = {};
    auto* ip = reinterpret_cast<iphdr*>(packet);
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(sizeof packet);
    inet_pton(AF_INET, "10.77.77.1", &ip->saddr);
    ip->daddr = to.sin_addr.s_addr;
    ip->check = checksum(ip, sizeof(iphdr));
    auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
    udp->source = htons(40000);
    udp->dest = to.sin_port;
    udp->len = htons(sizeof(udphdr) + sizeof payload);
    std::memcpy(packet + sizeof(iphdr) + sizeof(udphdr), payload, sizeof payload);
    bool ok = write(tunFd, packet, sizeof packet) == static_cast<ssize_t>(sizeof packet);
    pollfd p{s, POLLIN, 0};
    char buf[64] = {};
    ok = ok && poll(&p, 1, 3000) == 1 && recv(s, buf, sizeof buf, 0) > 0 &&
         std::strcmp(buf, payload) == 0;
    close(s);
    return ok;
}

bool outbound() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, "1.1.1.1", &to.sin_addr);
    const char payload[] = "into-tun";
    sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{tunFd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        uint8_t buf[2048];
        ssize_t n = read(tunFd, buf, sizeof buf);
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
        auto* ip = reinterpret_cast<iphdr*>(buf);
        auto* udp = reinterpret_cast<udphdr*>(buf + size_t(ip->ihl) * 4);
        if (ip->version == 4 && ip->protocol == IPPROTO_UDP && ip->daddr == to.sin_addr.s_addr &&
            udp->dest == to.sin_port)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto addr = TunIO::address(argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(argv[1]);
    if (!addr ||
        TunIO::withAddress(
            *addr, [&](const sockaddr* a, socklen_t l) { return bind(listener, a, l); }) != 0 ||
        chmod(argv[1], 0600) != 0 || listen(listener, 4) != 0) {
        std::cout << "listen failed" << std::endl;
        return 1;
    }
    std::cout << "listening" << std::endl;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
        std::cout << "no helper" << std::endl;
        return 1;
    }
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    std::cout << "peer " << cred.uid << " " << cred.pid << std::endl;
    TunIO::setTimeout(sock, 10);
    auto greeting = TunIO::recv(sock);
    std::cout << "greeting " << (greeting ? greeting->text : "none") << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) == 0) {
            TunIO::setTimeout(sock, 30);
            if (!TunIO::send(sock, line.substr(5))) {
                std::cout << "send failed" << std::endl;
                continue;
            }
            auto reply = TunIO::recv(sock);
            if (!reply) {
                std::cout << "no reply" << std::endl;
                continue;
            }
            if (reply->fd >= 0) {
                if (tunFd >= 0) close(tunFd);
                tunFd = reply->fd;
            }
            std::cout << "reply " << reply->text << (reply->fd >= 0 ? " fd" : " nofd") << std::endl;
        } else if (line.rfind("sendonly ", 0) == 0) {
            if (!TunIO::send(sock, line.substr(9))) {
                std::cout << "send failed" << std::endl;
                continue;
            }
            TunIO::setTimeout(sock, 1);
            auto reply = TunIO::recv(sock);
            std::cout << (reply ? "reply " + reply->text : "silence") << std::endl;
        } else if (line.rfind("inbound ", 0) == 0) {
            std::cout << (inbound(std::stoi(line.substr(8))) ? "inbound ok" : "inbound none")
                      << std::endl;
        } else if (line == "outbound") {
            std::cout << (outbound() ? "outbound ok" : "outbound none") << std::endl;
        } else if (line == "closefd") {
            if (tunFd >= 0) close(tunFd);
            tunFd = -1;
            std::cout << "closed" << std::endl;
        }
    }
    return 0;
}
