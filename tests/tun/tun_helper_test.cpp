// The privileged helper as it runs: lib/kavelo/kavelo-tun-helper as root, the application's end an
// unprivileged test program, both in network and mount namespaces made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/netns.h"
#include "support/run_tool.h"
#include "tun/tun_helper.h"
#include "tun/tun_split.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t appUid = 65534;
const std::string originalResolvConf =
    "# resolver of the test\nnameserver 192.0.2.53\noptions edns0 trust-ad\nsearch example.test\n";

std::string helperPath() {
    return tool::buildPath("lib/kavelo/kavelo-tun-helper");
}

tool::Result ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool::run(argv, "", {}, 30);
}

tool::Result nft(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool::run(argv, "", {}, 30);
}

// A child with line-wise standard input and output.
class Interactive {
  public:
    explicit Interactive(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Interactive() {
        closeInput();
        if (output_ >= 0) close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Interactive(const Interactive&) = delete;
    Interactive& operator=(const Interactive&) = delete;

    pid_t pid() const { return pid_; }
    void say(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line of output; "<eof>" or "<timeout>" when there is none.
    std::string line(int timeoutMs = 40000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            char buf[512];
            ssize_t n = read(output_, buf, sizeof buf);
            if (n <= 0) return "<eof>";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& command) {
        say(command);
        return line();
    }
    void closeInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    void kill9() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int wait() {
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// Exit status of a process of ours (the detached helper comes back to us as the subreaper), or
// nothing when it has not ended within the time.
std::optional<int> waitExit(pid_t pid, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A namespace on the far side of a veth pair, holding one UDP socket on [::]:9999 that counts
// what arrives. It lives as long as its descriptors.
struct FarSide {
    int ns = -1;
    int udp = -1;
    FarSide() {
        std::thread([this] {
            if (unshare(CLONE_NEWNET) != 0) return;
            ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(9999);
            if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(udp);
                udp = -1;
            }
        }).join();
    }
    ~FarSide() {
        if (udp >= 0) close(udp);
        if (ns >= 0) close(ns);
    }
    std::string nsPath() const {
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns);
    }
    // Datagrams that arrive within the time.
    int count(int timeoutMs) {
        int n = 0;
        pollfd p{udp, POLLIN, 0};
        while (poll(&p, 1, timeoutMs) == 1) {
            char buf[64];
            if (recv(udp, buf, sizeof buf, 0) > 0) ++n;
        }
        return n;
    }
};

// Sends one UDP datagram from this namespace to the far side.
void sendFar() {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9999);
    inet_pton(AF_INET6, "fd00:77::2", &a.sin6_addr);
    sendto(s, "v6", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
}

class TunHelperRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(fs::exists(helperPath()));
        char tmpl[] = "/tmp/kavelo-helper-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chown(dir_.c_str(), appUid, appUid), 0);
        sock_ = dir_ + "/tun.sock";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Runs `body` on a thread in network and mount namespaces of its own, with loopback up and
    // /etc/resolv.conf replaced by a file of the test. Everything made there ends with it.
    void inNamespaces(const std::function<void()>& body) {
        bool made = false;
        std::thread([&] {
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
            if (!loopbackUp()) return;
            const std::string resolv = dir_ + "/resolv.conf";
            std::ofstream(resolv, std::ios::binary) << originalResolvConf;
            if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return;
            // The helper keeps its state under /run: this namespace's own.
            if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
            made = true;
            body();
        }).join();
        if (!made) GTEST_SKIP() << "cannot make namespaces";
    }

    // The application's end, unprivileged, listening; then the helper, given `uid`.
    std::unique_ptr<Interactive> startApp() {
        auto app = std::make_unique<Interactive>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(appUid),
                                     "--regid=" + std::to_string(appUid), "--clear-groups",
                                     tool::buildPath("tests/tun-test-app"), sock_});
        EXPECT_EQ(app->line(), "listening");
        return app;
    }
    int startHelper(uid_t uid) {
        return tool::run({helperPath(), sock_, std::to_string(uid)}, "", {}, 30).status;
    }
    // Launches both and reads the greeting; the helper's process id, or -1.
    pid_t connected(Interactive& app) {
        EXPECT_EQ(startHelper(appUid), 0);
        std::string peer = app.line();
        EXPECT_EQ(peer.rfind("peer 0 ", 0), 0u) << peer;
        EXPECT_EQ(app.line(), "greeting H");
        if (peer.rfind("peer 0 ", 0) != 0) return -1;
        helperPid_ = std::stoi(peer.substr(7));
        return helperPid_;
    }
    void endHelper() {
        if (helperPid_ > 0 && !waitExit(helperPid_, 0)) {
            kill(helperPid_, SIGKILL);
            waitpid(helperPid_, nullptr, 0);
        }
        helperPid_ = -1;
    }
    // Kills the helper with the tunnel up, then the app: what a crash leaves for the next helper.
    void killHelperThenApp(pid_t helper, Interactive& app) {
        kill(helper, SIGKILL);
        EXPECT_EQ(waitExit(helper, 10000), 128 + SIGKILL);
        helperPid_ = -1;
        app.kill9();
    }
    // Root's own record, which only root reads or writes.
    static void expectRootsPrivateFile(const char* path) {
        struct stat st {};
        ASSERT_EQ(lstat(path, &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    std::string dir_;
    std::string sock_;
    pid_t helperPid_ = -1;
};

// The IPv6 block as the helper loads it: loopback passes, everything else is refused.
bool blockLoaded() {
    auto listed = nft({"list", "table", "inet", "kavelo_v6"}).out;
    auto lo = listed.find("oifname \"lo\" accept");
    auto reject = listed.find("reject with icmpv6 admin-prohibited");
    return lo != std::string::npos && reject != std::string::npos && lo < reject;
}

bool linkExists(const std::string& name) {
    return ip({"link", "show", "dev", name}).status == 0;
}

// How many of the given networks are routed through the interface.
int routedThrough(const std::string& family, const std::string& name,
                  const std::vector<std::string>& nets) {
    auto r = ip({family, "route", "show", "dev", name});
    int n = 0;
    for (const auto& net : nets)
        if (r.out.find(net + " ") != std::string::npos) ++n;
    return n;
}

// The tunnel's state as seen from the namespace.
void expectTunnelUp(const std::string& name) {
    EXPECT_TRUE(linkExists(name));
    EXPECT_EQ(routedThrough("-4", name, TunHelper::routes4), 8);
    EXPECT_EQ(routedThrough("-6", name, TunHelper::routes6), 8);
    EXPECT_NE(ip({"-4", "route", "show", "default"}).out.find("via 192.0.2.2"), std::string::npos);
    EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"),
              std::string::npos);
}
void expectTunnelGone(const std::string& name) {
    EXPECT_FALSE(linkExists(name));
    EXPECT_EQ(ip({"-4", "route", "show", "1.0.0.0/8"}).out, "");
    EXPECT_NE(ip({"-4", "route", "show", "default"}).out.find("via 192.0.2.2"), std::string::npos);
    EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
    // The IPv6 block outlives the tunnel.
    EXPECT_TRUE(blockLoaded());
}

// The namespace's uplink: a veth pair to the far side, with an IPv4 default route through it.
void uplink(FarSide& far) {
    ASSERT_EQ(ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}).status, 0);
    ASSERT_EQ(ip({"link", "set", "kv1", "netns", far.nsPath()}).status, 0);
    const std::vector<std::vector<std::string>> near = {
        {"-6", "address", "add", "fd00:77::1/64", "dev", "kv0", "nodad"},
        {"-4", "address", "add", "192.0.2.1/24", "dev", "kv0"},
        {"link", "set", "kv0", "up"},
        {"-4", "route", "add", "default", "via", "192.0.2.2"}};
    for (const auto& args : near) ASSERT_EQ(ip(args).status, 0) << args[2];
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-6", "address", "add", "fd00:77::2/64", "dev", "kv1", "nodad"},
             {"link", "set", "kv1", "up"},
             {"link", "set", "lo", "up"}}) {
        std::vector<std::string> argv = {"/usr/bin/nsenter", "--net=" + far.nsPath(),
                                         "/usr/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(tool::run(argv, "", {}, 30).status, 0);
    }
}

TEST_F(TunHelperRun, ProtectUpDownAndTheApplicationClosingItsEnd) {
    inNamespaces([&] {
        FarSide far;
        ASSERT_GE(far.udp, 0);
        uplink(far);
        // Before the block, IPv6 reaches the far side (up to a few tries while the link settles).
        int before = 0;
        for (int i = 0; i < 20 && before == 0; ++i) {
            sendFar();
            before = far.count(200);
        }
        ASSERT_GT(before, 0);

        auto app = startApp();
        ASSERT_GT(connected(*app), 0);

        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        EXPECT_TRUE(blockLoaded());
        // Loading again does not pile the rules up.
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        auto listed = nft({"list", "table", "inet", "kavelo_v6"}).out;
        EXPECT_EQ(listed.find("admin-prohibited"), listed.rfind("admin-prohibited"));
        EXPECT_EQ(listed.find("oifname"), listed.rfind("oifname"));
        // A table that is gone or no longer whole (here a rule that lets everything by before
        // the reject) is loaded again.
        for (const std::vector<std::string>& damage :
             {std::vector<std::string>{"insert", "rule", "inet", "kavelo_v6", "out", "accept"},
              std::vector<std::string>{"delete", "table", "inet", "kavelo_v6"}}) {
            ASSERT_EQ(nft(damage).status, 0) << damage[0];
            EXPECT_EQ(app->ask("send G"), "reply ok nofd") << damage[0];
            EXPECT_TRUE(blockLoaded()) << damage[0];
            auto again = nft({"list", "table", "inet", "kavelo_v6"}).out;
            EXPECT_EQ(again.find("accept\n"), again.rfind("accept\n")) << again;
        }
        sendFar();
        EXPECT_EQ(far.count(1000), 0);

        EXPECT_EQ(app->ask("send U"), "reply Ktun0 fd");
        expectTunnelUp("tun0");
        EXPECT_EQ(app->ask("inbound 5353"), "inbound ok");
        EXPECT_EQ(app->ask("outbound"), "outbound ok");
        // A second "U" replaces the interface; the earlier descriptor is let go by the app.
        EXPECT_EQ(app->ask("send U").rfind("reply Ktun", 0), 0u);
        EXPECT_EQ(app->ask("outbound"), "outbound ok");
        EXPECT_EQ(ip({"-4", "route", "show", "1.0.0.0/8"}).out.find("tun"),
                  ip({"-4", "route", "show", "1.0.0.0/8"}).out.rfind("tun"));

        EXPECT_EQ(app->ask("send D"), "reply k nofd");
        EXPECT_EQ(app->ask("closefd"), "closed");
        expectTunnelGone("tun0");
        expectTunnelGone("tun1");
        EXPECT_EQ(app->ask("send D"), "reply k nofd");
        // An unknown command gets no answer: the next reply is that of the next command.
        EXPECT_EQ(app->ask("sendonly Q"), "silence");
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");

        EXPECT_EQ(app->ask("send U").rfind("reply Ktun", 0), 0u);
        EXPECT_EQ(app->ask("closefd"), "closed");
        app->closeInput();
        EXPECT_EQ(app->wait(), 0);
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        helperPid_ = -1;
        expectTunnelGone("tun0");
        expectTunnelGone("tun1");
        sendFar();
        EXPECT_EQ(far.count(500), 0);
        endHelper();
    });
}

TEST_F(TunHelperRun, KilledApplicationOrSigtermTearsDown) {
    inNamespaces([&] {
        FarSide far;
        uplink(far);
        for (bool sigterm : {false, true}) {
            SCOPED_TRACE(sigterm ? "SIGTERM" : "kill -9 of the application");
            auto app = startApp();
            pid_t helper = connected(*app);
            ASSERT_GT(helper, 0);
            EXPECT_EQ(app->ask("send G"), "reply ok nofd");
            std::string up = app->ask("send U");
            ASSERT_EQ(up.rfind("reply Ktun", 0), 0u);
            const std::string name = up.substr(7, up.find(' ', 7) - 7);
            expectTunnelUp(name);
            if (sigterm) {
                EXPECT_EQ(app->ask("closefd"), "closed");
                kill(helper, SIGTERM);
            } else {
                app->kill9();
            }
            EXPECT_EQ(waitExit(helper, 10000), 0);
            helperPid_ = -1;
            if (sigterm) app->kill9();
            expectTunnelGone(name);
        }
    });
}

TEST_F(TunHelperRun, AHelperKilledWithTheTunnelUpLeavesTheResolverFileToTheNext) {
    inNamespaces([&] {
        FarSide far;
        uplink(far);
        auto app = startApp();
        pid_t helper = connected(*app);
        ASSERT_GT(helper, 0);
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        std::string up = app->ask("send U");
        ASSERT_EQ(up.rfind("reply Ktun", 0), 0u);
        expectTunnelUp(up.substr(7, up.find(' ', 7) - 7));
        // Root's copy of the original, which the killed helper can no longer write back.
        ASSERT_NO_FATAL_FAILURE(expectRootsPrivateFile("/run/kavelo/resolv.conf.orig"));
        killHelperThenApp(helper, *app);
        EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);

        // The next helper puts it back as it starts, and a session of its own ends the same way.
        auto next = startApp();
        ASSERT_GT(connected(*next), 0);
        // It greets first and puts the file back before it serves: one answer shows that done.
        EXPECT_EQ(next->ask("send G"), "reply ok nofd");
        EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
        EXPECT_EQ(next->ask("send U").rfind("reply Ktun", 0), 0u);
        EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
        EXPECT_EQ(next->ask("closefd"), "closed");
        next->closeInput();
        EXPECT_EQ(next->wait(), 0);
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        helperPid_ = -1;
        EXPECT_EQ(slurp("/etc/resolv.conf"), originalResolvConf);
        EXPECT_FALSE(fs::exists("/run/kavelo/resolv.conf.orig"));
    });
}

// A TCP connection to [address]:port from this namespace: 0 when it is made, else the error
// (ETIMEDOUT when nothing answered within the time, as a dropped SYN would leave it).
int connect6(const std::string& address, int port, int timeoutMs = 10000) {
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    int error = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            error = ETIMEDOUT;
            if (poll(&p, 1, timeoutMs) == 1) {
                socklen_t len = sizeof error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
            }
        }
    }
    close(s);
    return error;
}

// A listening TCP socket on [address]:port in the network namespace `ns` (-1: this one).
int listen6(const std::string& address, int port, int ns = -1) {
    int s = -1;
    std::thread([&] {
        if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) return;
        s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
            close(s);
            s = -1;
        }
    }).join();
    return s;
}

TEST_F(TunHelperRun, TheIpv6BlockSparesLoopbackAndRefusesTheRestAtOnce) {
    inNamespaces([&] {
        FarSide far;
        uplink(far);
        const int local = listen6("::1", 7001);
        const int remote = listen6("fd00:77::2", 7002, far.ns);
        ASSERT_GE(local, 0);
        ASSERT_GE(remote, 0);
        int before = -1;
        for (int i = 0; i < 20 && before != 0; ++i) {
            before = connect6("fd00:77::2", 7002, 1000);
            if (before != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(before, 0) << std::strerror(before);

        auto app = startApp();
        ASSERT_GT(connected(*app), 0);
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        // As every later start of a session asks again.
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        // A local service on ::1 (where "localhost" often resolves first) still answers.
        EXPECT_EQ(connect6("::1", 7001), 0);
        // Anything else is refused on the spot rather than left to time out, so applications
        // fall back to IPv4 at once.
        const int refused = connect6("fd00:77::2", 7002);
        EXPECT_TRUE(refused == EACCES || refused == ECONNREFUSED || refused == EPERM)
            << std::strerror(refused);
        sendFar();
        EXPECT_EQ(far.count(500), 0);
        app->closeInput();
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        helperPid_ = -1;
        // It stays after the helper: loopback still passes, the rest is still refused.
        EXPECT_EQ(connect6("::1", 7001), 0);
        EXPECT_NE(connect6("fd00:77::2", 7002), 0);
        close(local);
        close(remote);
    });
}

TEST_F(TunHelperRun, RouteTakenByAnotherVpnLeavesNothingBehind) {
    inNamespaces([&] {
        FarSide far;
        uplink(far);
        ASSERT_EQ(ip({"link", "add", "vpn0", "type", "veth", "peer", "name", "vpn1"}).status, 0);
        ASSERT_EQ(ip({"link", "set", "vpn0", "up"}).status, 0);
        ASSERT_EQ(ip({"link", "set", "vpn1", "up"}).status, 0);
        ASSERT_EQ(ip({"-4", "route", "add", "8.8.8.0/24", "dev", "vpn0"}).status, 0);
        auto app = startApp();
        ASSERT_GT(connected(*app), 0);
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        EXPECT_EQ(app->ask("send U"),
                  "reply Eмаршруты занял другой VPN (vpn0) — отключите его nofd");
        expectTunnelGone("tun0");
        app->closeInput();
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        helperPid_ = -1;
    });
}

TEST_F(TunHelperRun, PeerOfAnotherUserOrNoSocket) {
    inNamespaces([&] {
        auto app = startApp();
        EXPECT_EQ(startHelper(appUid - 1), 4);
        EXPECT_EQ(app->line().rfind("peer 0 ", 0), 0u);
        EXPECT_EQ(app->line(), "greeting none");
        app->kill9();
        fs::remove(sock_);
        EXPECT_EQ(startHelper(appUid), 3);
        EXPECT_FALSE(linkExists("tun0"));
    });
}

// Split tunnelling's world: the client namespace's veth to a far namespace with an "internet"
// origin that answers with the address it sees.
struct SplitWorld {
    NamespaceThread far;
    httplib::Server origin;
    std::thread serving;
    ~SplitWorld() {
        origin.stop();
        if (serving.joinable()) serving.join();
    }
};

void wireSplitWorld(SplitWorld& world) {
    ASSERT_TRUE(world.far.made());
    ASSERT_EQ(ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1", "netns",
                  std::to_string(world.far.tid())})
                  .status,
              0);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-4", "address", "add", "192.0.2.2/24", "dev", "kv0"},
             {"link", "set", "kv0", "up"},
             {"-4", "route", "add", "default", "via", "192.0.2.1"}})
        ASSERT_EQ(ip(args).status, 0) << args[2];
    world.far.run([&] {
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"-4", "address", "add", "192.0.2.1/24", "dev", "kv1"},
                 {"link", "set", "kv1", "up"},
                 {"-4", "address", "add", "93.184.216.34/32", "dev", "lo"}})
            ASSERT_EQ(ip(args).status, 0) << args[2];
        world.origin.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.remote_addr, "text/plain");
        });
        ASSERT_TRUE(world.origin.bind_to_port("93.184.216.34", 8080));
        world.serving = std::thread([&] { world.origin.listen_after_bind(); });
    });
}

// A shell of the application's user that asks the origin once per line it reads, by a curl it
// starts for that (so a process forked inside the group asks); prints what the origin saw, ""
// when nothing came back.
std::unique_ptr<Interactive> asker() {
    const std::string script =
        "while read x; do /usr/bin/curl -s --connect-timeout 2 -m 3 "
        "http://93.184.216.34:8080/who; echo; done";
    return std::make_unique<Interactive>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=" + std::to_string(appUid),
        "--regid=" + std::to_string(appUid), "--clear-groups", "/bin/sh", "-c", script});
}

std::string cgroupOf(pid_t pid) {
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/cgroup"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return "";
}

// The cgroup v2 mount this thread sees (its mount namespace may be its own).
std::string v2Mount() {
    std::istringstream lines(slurp("/proc/thread-self/mountinfo"));
    std::string line, found;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> f;
        std::string w;
        while (words >> w) f.push_back(w);
        auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() > 4 && dash + 1 < f.end() && dash[1] == "cgroup2" && f[3] == "/" &&
            (found.empty() || f[4] == "/sys/fs/cgroup"))
            found = f[4];
    }
    return found;
}

// The split groups of one helper run.
std::vector<std::string> groupsOf(pid_t helper) {
    std::vector<std::string> out;
    const std::string mount = v2Mount();
    const std::string prefix = "kavelo-split." + std::to_string(helper) + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mount, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

// Whatever a failed test left of a helper run's groups, and the test's own groups, go; their
// members to the root.
struct GroupSweep {
    std::vector<pid_t> helpers;
    std::vector<std::string> own;
    ~GroupSweep() {
        std::vector<std::string> groups = own;
        for (pid_t h : helpers)
            for (const auto& g : groupsOf(h)) groups.push_back(g);
        for (const auto& g : groups) {
            std::istringstream members(slurp(g + "/cgroup.procs"));
            std::string pid;
            while (std::getline(members, pid))
                std::ofstream(v2Mount() + "/cgroup.procs") << pid << "\n";
            rmdir(g.c_str());
        }
    }
};

// Nothing of the feature in this namespace and on the machine for that helper run; the setting
// the feature changes is back at `validMark`.
void expectSplitGone(pid_t helper, const std::string& validMark) {
    EXPECT_EQ(nft({"list", "table", "inet", TunHelper::splitTable}).status, 1);
    EXPECT_EQ(ip({"-4", "rule", "show"}).out.find(std::to_string(TunHelper::splitRulePriority)),
              std::string::npos);
    EXPECT_EQ(ip({"-4", "route", "show", "table", std::to_string(TunHelper::splitRouteTable)}).out,
              "");
    EXPECT_TRUE(groupsOf(helper).empty());
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/conf/all/src_valid_mark"), validMark);
}

void expectSplitInPlace(pid_t helper) {
    EXPECT_EQ(nft({"list", "table", "inet", TunHelper::splitTable}).status, 0);
    EXPECT_NE(
        ip({"-4", "rule", "show"}).out.find("lookup " + std::to_string(TunHelper::splitRouteTable)),
        std::string::npos);
    auto table =
        ip({"-4", "route", "show", "table", std::to_string(TunHelper::splitRouteTable)}).out;
    EXPECT_NE(table.find("default via 192.0.2.1 dev kv0"), std::string::npos) << table;
    EXPECT_EQ(table.find("tun"), std::string::npos) << table;
    EXPECT_EQ(groupsOf(helper).size(), 1u);
    EXPECT_EQ(slurp("/proc/sys/net/ipv4/conf/all/src_valid_mark"), "1\n");
}

TEST_F(TunHelperRun, SplitBypassAndOnlyChangeLiveAndEveryEndPutsProcessesBack) {
    inNamespaces([&] {
        SplitWorld world;
        wireSplitWorld(world);
        // A strict reverse-path check, as some systems have: the direct path's replies must
        // still pass it.
        std::ofstream("/proc/sys/net/ipv4/conf/all/rp_filter") << "1\n";
        ASSERT_EQ(slurp("/proc/sys/net/ipv4/conf/all/rp_filter"), "1\n");
        const std::string validMark = slurp("/proc/sys/net/ipv4/conf/all/src_valid_mark");
        GroupSweep sweep;
        auto inside = asker();
        auto outside = asker();
        const std::string home = cgroupOf(inside->pid());
        ASSERT_NE(home, "");
        // Before the tunnel both go straight to the origin.
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
        EXPECT_EQ(outside->ask("go"), "192.0.2.2");

        auto app = startApp();
        const pid_t helper = connected(*app);
        ASSERT_GT(helper, 0);
        sweep.helpers.push_back(helper);
        const std::string move = "send P" + std::to_string(inside->pid());
        // Nothing to move into before the mode is on and the tunnel is up.
        EXPECT_EQ(app->ask(move),
                  "reply EРаздельное туннелирование не включено — выберите режим "
                  "и подключитесь в режиме TUN nofd");
        EXPECT_EQ(app->ask("send Xsideways"),
                  "reply EНеизвестный режим раздельного туннелирования (ожидается off, bypass или "
                  "only) nofd");
        // Kept while down, put in place by "U".
        EXPECT_EQ(app->ask("send Xbypass"), "reply ok nofd");
        EXPECT_EQ(nft({"list", "table", "inet", TunHelper::splitTable}).status, 1);
        EXPECT_EQ(app->ask("send G"), "reply ok nofd");
        ASSERT_EQ(app->ask("send U"), "reply Ktun0 fd");
        expectSplitInPlace(helper);
        EXPECT_EQ(app->ask(move), "reply ok nofd");
        const auto groups = groupsOf(helper);
        ASSERT_EQ(groups.size(), 1u);
        const std::string group = "/" + fs::path(groups[0]).filename().string();
        EXPECT_EQ(cgroupOf(inside->pid()), group);
        EXPECT_EQ(cgroupOf(outside->pid()), home);

        // "bypass": the group goes straight out with the client's own address, the rest into
        // the tunnel (where nobody reads).
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
        EXPECT_EQ(outside->ask("go"), "");
        // "only", live: the reverse, with no new tunnel.
        EXPECT_EQ(app->ask("send Xonly"), "reply ok nofd");
        EXPECT_EQ(inside->ask("go"), "");
        EXPECT_EQ(outside->ask("go"), "192.0.2.2");
        EXPECT_EQ(cgroupOf(inside->pid()), group);

        // Refused, and nothing moved: a process of another user, one that has ended, no number.
        Interactive rootsOwn({"/bin/sleep", "60"});
        const std::string rootsHome = cgroupOf(rootsOwn.pid());
        pid_t ended = fork();
        if (ended == 0) _exit(0);
        waitpid(ended, nullptr, 0);
        const std::vector<std::pair<std::string, std::string>> refused = {
            {std::to_string(rootsOwn.pid()), "Процесс принадлежит другому пользователю"},
            {std::to_string(ended), "Процесс уже завершился"},
            {"12x", "Неверный номер процесса"},
            {"", "Неверный номер процесса"},
            {"99999999999", "Неверный номер процесса"},
            {"1", "Этот процесс нельзя перенести"}};
        for (const auto& [pid, message] : refused)
            EXPECT_EQ(app->ask("send P" + pid), "reply E" + message + " nofd") << pid;
        EXPECT_EQ(cgroupOf(rootsOwn.pid()), rootsHome);
        EXPECT_EQ(slurp(groups[0] + "/cgroup.procs"), std::to_string(inside->pid()) + "\n");

        // "off" takes it all away at once; "D" too, keeping the mode for the next "U".
        EXPECT_EQ(app->ask("send Xoff"), "reply ok nofd");
        expectSplitGone(helper, validMark);
        EXPECT_EQ(cgroupOf(inside->pid()), home);
        EXPECT_EQ(app->ask("send Xbypass"), "reply ok nofd");
        EXPECT_EQ(app->ask(move), "reply ok nofd");
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
        // A second moved process from a group of its own, which forks inside: the child goes
        // back where its parent came from, not where the first moved process did.
        const std::string theirs =
            "/kavelo-test." + std::to_string(getpid()) + "." + std::to_string(gettid());
        ASSERT_EQ(mkdir((v2Mount() + theirs).c_str(), 0755), 0);
        sweep.own.push_back(v2Mount() + theirs);
        Interactive forker({"/usr/bin/setpriv", "--reuid=" + std::to_string(appUid),
                            "--regid=" + std::to_string(appUid), "--clear-groups", "/bin/sh", "-c",
                            "echo ready; read x; /bin/sleep 60 & echo $!; read y"});
        ASSERT_EQ(forker.line(), "ready");
        std::ofstream(v2Mount() + theirs + "/cgroup.procs") << forker.pid() << "\n";
        ASSERT_EQ(cgroupOf(forker.pid()), theirs);
        EXPECT_EQ(app->ask("send P" + std::to_string(forker.pid())), "reply ok nofd");
        const pid_t child = std::stoi(forker.ask("fork"));
        EXPECT_EQ(cgroupOf(child), group);
        EXPECT_EQ(app->ask("send D"), "reply k nofd");
        EXPECT_EQ(app->ask("closefd"), "closed");
        expectSplitGone(helper, validMark);
        EXPECT_EQ(cgroupOf(inside->pid()), home);
        EXPECT_EQ(cgroupOf(forker.pid()), theirs);
        EXPECT_EQ(cgroupOf(child), theirs);
        kill(child, SIGKILL);
        EXPECT_EQ(outside->ask("go"), "192.0.2.2");
        ASSERT_EQ(app->ask("send U"), "reply Ktun0 fd");
        expectSplitInPlace(helper);
        EXPECT_EQ(app->ask(move), "reply ok nofd");
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
        EXPECT_EQ(outside->ask("go"), "");

        // The helper's end.
        EXPECT_EQ(app->ask("closefd"), "closed");
        app->closeInput();
        EXPECT_EQ(app->wait(), 0);
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        helperPid_ = -1;
        expectSplitGone(helper, validMark);
        EXPECT_EQ(cgroupOf(inside->pid()), home);
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
    });
}

TEST_F(TunHelperRun, SplitLeftByAKilledHelperIsUndoneByTheNext) {
    inNamespaces([&] {
        // A unified system's view, where the helper's nft sees the groups in place.
        ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
        ASSERT_EQ(v2Mount(), "/sys/fs/cgroup");
        SplitWorld world;
        wireSplitWorld(world);
        const std::string validMark = slurp("/proc/sys/net/ipv4/conf/all/src_valid_mark");
        GroupSweep sweep;
        auto inside = asker();
        const std::string home = cgroupOf(inside->pid());
        auto app = startApp();
        const pid_t helper = connected(*app);
        ASSERT_GT(helper, 0);
        sweep.helpers.push_back(helper);
        EXPECT_EQ(app->ask("send Xbypass"), "reply ok nofd");
        ASSERT_EQ(app->ask("send U"), "reply Ktun0 fd");
        EXPECT_EQ(app->ask("send P" + std::to_string(inside->pid())), "reply ok nofd");
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");
        // Root's record of where the process came from, which the killed helper cannot use.
        ASSERT_NO_FATAL_FAILURE(expectRootsPrivateFile("/run/kavelo/split.json"));
        killHelperThenApp(helper, *app);
        expectSplitInPlace(helper);

        auto next = startApp();
        ASSERT_GT(connected(*next), 0);
        sweep.helpers.push_back(helperPid_);
        // Undone before it serves: one answer shows that done.
        EXPECT_EQ(next->ask("send G"), "reply ok nofd");
        expectSplitGone(helper, validMark);
        EXPECT_EQ(cgroupOf(inside->pid()), home);
        EXPECT_FALSE(fs::exists("/run/kavelo/split.json"));
        EXPECT_EQ(inside->ask("go"), "192.0.2.2");

        // SIGTERM ends a session with the group in use the same way.
        EXPECT_EQ(next->ask("send Xbypass"), "reply ok nofd");
        ASSERT_EQ(next->ask("send U"), "reply Ktun0 fd");
        EXPECT_EQ(next->ask("send P" + std::to_string(inside->pid())), "reply ok nofd");
        expectSplitInPlace(helperPid_);
        EXPECT_EQ(next->ask("closefd"), "closed");
        kill(helperPid_, SIGTERM);
        EXPECT_EQ(waitExit(helperPid_, 10000), 0);
        expectSplitGone(helperPid_, validMark);
        helperPid_ = -1;
        EXPECT_EQ(cgroupOf(inside->pid()), home);
    });
}

TEST_F(TunHelperRun, SplitWithoutAUsableCgroupHierarchyLeavesNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no v2 mount", "не смонтирована иерархия cgroup v2"},
        {"read-only", "не удалось создать группу процессов"}};
    for (const auto& c : cases) {
        // Named, not bound: lambdas of some compilers cannot take structured bindings.
        const std::string& name = c.first;
        const std::string& message = c.second;
        SCOPED_TRACE(name);
        inNamespaces([&] {
            const std::string mount = v2Mount();
            ASSERT_NE(mount, "");
            if (name == "read-only")
                ASSERT_EQ(::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                  nullptr),
                          0);
            else
                ASSERT_EQ(umount2(mount.c_str(), MNT_DETACH), 0);
            FarSide far;
            uplink(far);
            auto app = startApp();
            const pid_t helper = connected(*app);
            ASSERT_GT(helper, 0);
            // Said at once while the tunnel is down, and again when it is up.
            auto down = app->ask("send Xbypass");
            EXPECT_EQ(down.rfind("reply E", 0), 0u) << down;
            EXPECT_NE(down.find(message), std::string::npos) << down;
            ASSERT_EQ(app->ask("send U"), "reply Ktun0 fd");
            auto up = app->ask("send Xonly");
            EXPECT_NE(up.find(message), std::string::npos) << up;
            EXPECT_EQ(app->ask("send P" + std::to_string(app->pid())).rfind("reply E", 0), 0u);
            EXPECT_EQ(nft({"list", "table", "inet", TunHelper::splitTable}).status, 1);
            EXPECT_EQ(
                ip({"-4", "rule", "show"}).out.find(std::to_string(TunHelper::splitRulePriority)),
                std::string::npos);
            EXPECT_FALSE(fs::exists("/run/kavelo/split.json"));
            app->closeInput();
            EXPECT_EQ(waitExit(helperPid_, 10000), 0);
            helperPid_ = -1;
        });
    }
}

TEST(TunHelperInvocation, BadInvocationsExit2) {
    const std::string sock = "/tmp/kavelo-no-such-dir/tun.sock";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {sock},
        {sock, "1000", "extra"},
        {sock, "abc"},
        {sock, "-5"},
        {sock, "+5"},
        {sock, "4294967296"},
        {sock, ""},
        {"/" + std::string(103, 'a'), "1000"},
        // The old application switch and the usual options are not an invocation either.
        {"--tun-helper", sock, "1000"},
        {"--help"},
        {"--version"},
        {"--help", "1000"},
        {"tun.sock", "1000"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {helperPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(tool::run(argv, "", {}, 30).status, 2) << ::testing::PrintToString(args);
    }
    // Through pkexec the id must be the asking user's, never 0.
    const std::vector<std::pair<std::string, std::string>> viaPkexec = {
        {"0", "1000"}, {"0", "0"}, {"1001", "1000"}, {"1000", "abc"}};
    for (const auto& [id, asker] : viaPkexec) {
        auto r = tool::run({helperPath(), sock, id}, "", {{"PKEXEC_UID", asker}}, 30);
        EXPECT_EQ(r.status, 2) << id << " asked by " << asker;
    }
    if (geteuid() == 0) {
        // Started directly by a root application, id 0 is taken: it gets as far as the socket.
        EXPECT_EQ(
            tool::run({helperPath(), sock, "0"}, "", {{"PKEXEC_UID", tool::unset}}, 30).status, 3);
        EXPECT_EQ(tool::run({helperPath(), sock, "1000"}, "", {{"PKEXEC_UID", "1000"}}, 30).status,
                  3);
        // Not root: refused before anything else, although the arguments are fine.
        EXPECT_EQ(tool::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             helperPath(), sock, "1000"},
                            "", {}, 30)
                      .status,
                  2);
    }
}

// The one process that runs as root links nothing of the desktop, HTTP or ICU.
TEST(TunHelperInvocation, LinksFewLibrariesAndNoneOfTheDesktop) {
    auto r = tool::run({"/usr/bin/ldd", helperPath()}, "", {}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        ++count;
        for (const char* banned :
             {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libsoup", "libcurl", "libicu",
              "libayatana", "libsecret", "libssl", "libcrypto"})
            EXPECT_EQ(line.find(banned), std::string::npos) << line;
    }
    EXPECT_LE(count, 25) << r.out;
}

// pkexec runs only what the tree's polkit action names: this helper, for both modes.
TEST(TunHelperInvocation, ThePolkitActionNamesTheHelper) {
    const std::string policy =
        slurp(tool::buildPath("share/polkit-1/actions/example.kavelo.client.tun-helper.policy"));
    EXPECT_NE(policy.find("exec.path\">" + helperPath() + "</annotate>"), std::string::npos)
        << policy;
    EXPECT_EQ(policy.find("--tun-helper"), std::string::npos);
    const auto from = policy.find("<description>"), to = policy.find("</description>");
    ASSERT_LT(from, to);
    const std::string description = policy.substr(from, to - from);
    EXPECT_NE(description.find("IPv6"), std::string::npos) << description;
    EXPECT_EQ(description.find("Режим TUN"), std::string::npos) << description;
}

// The application has no helper mode any more: it is the desktop application, which needs a
// display, whatever its arguments.
TEST(KaveloApp, WithoutADisplaySaysSoAndEnds) {
    auto r = tool::run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                        tool::buildPath("bin/kavelo"), "--tun-helper", "/tmp/x.sock", "1000"},
                       "", {}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("нет дисплея"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
