#include "tun/tun_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

TEST(TunIO, AddressFitsAtMost103Bytes) {
    struct Case {
        std::string path;
        bool fits;
    };
    const Case cases[] = {
        {"/tmp/tun.sock", true},
        {"/" + std::string(102, 'a'), true},
        {"/" + std::string(103, 'a'), false},
        {"", false},
        {std::string("/tmp/a\0b", 8), false},
    };
    for (const auto& c : cases) {
        auto addr = TunIO::address(c.path);
        EXPECT_EQ(addr.has_value(), c.fits) << c.path.size();
        if (addr) {
            EXPECT_EQ(addr->sun_family, AF_UNIX);
            EXPECT_EQ(std::string(addr->sun_path), c.path);
        }
    }
}

TEST(TunIO, BindAndConnectThroughTheAddress) {
    char dir[] = "/tmp/tunio-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tun.sock";
    auto addr = TunIO::address(path);
    ASSERT_TRUE(addr);
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(TunIO::withAddress(
                  *addr, [&](const sockaddr* a, socklen_t l) { return bind(server, a, l); }),
              0);
    ASSERT_EQ(listen(server, 4), 0);
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(TunIO::withAddress(
                  *addr, [&](const sockaddr* a, socklen_t l) { return connect(client, a, l); }),
              0);
    int conn = accept(server, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(TunIO::peerUid(conn), getuid());
    EXPECT_EQ(TunIO::peerUid(client), getuid());
    EXPECT_TRUE(TunIO::send(client, "H"));
    auto m = TunIO::recv(conn);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "H");
    close(conn);
    close(client);
    close(server);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(TunIO, MessagesKeepTheirTextOneAtATime) {
    SocketPair p;
    struct Case {
        std::string sent, received;
    };
    const Case cases[] = {
        {"G", "G"},
        {"Ktun0 nodns", "Ktun0 nodns"},
        {"Eмаршруты занял другой VPN", "Eмаршруты занял другой VPN"},
        {"", ""},
        {"E\xff\xfe", "E\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(TunIO::send(p.a, c.sent));
        auto m = TunIO::recv(p.b);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text, c.received);
        EXPECT_EQ(m->fd, -1);
    }
}

TEST(TunIO, DescriptorTravelsAndArrivesCloseOnExec) {
    SocketPair p;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_TRUE(TunIO::send(p.a, "Ktun0", pipeFds[1]));
    close(pipeFds[1]);
    auto m = TunIO::recv(p.b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "Ktun0");
    ASSERT_GE(m->fd, 0);
    EXPECT_TRUE(fcntl(m->fd, F_GETFD) & FD_CLOEXEC);
    // The received descriptor is the same pipe: what is written to it comes out of the other end.
    ASSERT_EQ(write(m->fd, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(m->fd);
    close(pipeFds[0]);
}

TEST(TunIO, NothingOnTimeoutAndOnClosedPeer) {
    SocketPair p;
    ASSERT_TRUE(TunIO::setTimeout(p.b, 1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TunIO::recv(p.b));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    close(p.a);
    p.a = -1;
    EXPECT_FALSE(TunIO::recv(p.b));
    // Sending to the closed peer fails instead of raising SIGPIPE.
    EXPECT_FALSE(TunIO::send(p.b, "U"));
}

}  // namespace
