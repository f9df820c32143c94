// The helper started through real pkexec and polkitd on a private system bus, as an unprivileged
// user, in a network namespace of the test's own (tests/tun/with_polkit.sh sets this up; outside
// it these cases skip). The link then drives the build's real helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/paths.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "test_paths.h"
#include "tun/tun_helper_launch.h"
#include "tun/tun_link.h"

namespace fs = std::filesystem;

namespace {

const fs::path helperExe = fs::path(KAVELO_BUILD_DIR) / TunHelperLaunch::helperPath;

bool polkitRule(const char* rule) {
    const char* v = std::getenv("KAVELO_TEST_POLKIT");
    return v && std::string(v) == rule;
}

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const TunLink::Failure& e) {
        return e.msg;
    }
    return "";
}

std::string logText() {
    return slurp(Paths::appLog());
}

// A polkit authentication agent for this process that cancels every request, as a user who
// closes the password dialog does; it keeps what the dialog would have shown.
class CancellingAgent {
  public:
    CancellingAgent() {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        GError* err = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            "unix:path=/run/dbus/system_bus_socket",
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!bus_) ADD_FAILURE() << err->message;
        static const char* xml =
            "<node><interface name='org.freedesktop.PolicyKit1.AuthenticationAgent'>"
            "<method name='BeginAuthentication'><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a{ss}' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a(sa{sv})' direction='in'/></method>"
            "<method name='CancelAuthentication'><arg type='s' direction='in'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{&CancellingAgent::call, nullptr, nullptr, {}};
        if (bus_)
            reg_ = g_dbus_connection_register_object(bus_, path, info_->interfaces[0], &vtable,
                                                     this, nullptr, &err);
        g_main_context_pop_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        if (!reg_) return;

        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(uint32_t(getpid())));
        g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(startTime()));
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
            "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
            g_variant_new("((sa{sv})ss)", "unix-process", &details, "C", path), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!r) ADD_FAILURE() << "agent not registered: " << err->message;
        if (r) g_variant_unref(r);
        if (err) g_error_free(err);
    }
    ~CancellingAgent() {
        if (reg_) g_dbus_connection_unregister_object(bus_, reg_);
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_dbus_node_info_unref(info_);
        g_main_context_unref(ctx_);
    }

    std::string actionId() {
        std::lock_guard g(m_);
        return actionId_;
    }
    std::string message() {
        std::lock_guard g(m_);
        return message_;
    }

  private:
    static constexpr const char* path = "/example/kavelo/test/agent";

    static uint64_t startTime() {
        // Field 22 of /proc/self/stat, counted after the parenthesised command name.
        auto stat = slurp("/proc/self/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string f;
        for (int i = 3; i <= 22; ++i) in >> f;
        return std::stoull(f);
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self) {
        auto* agent = static_cast<CancellingAgent*>(self);
        if (std::string(method) == "BeginAuthentication") {
            const gchar *action = nullptr, *message = nullptr;
            g_variant_get_child(params, 0, "&s", &action);
            g_variant_get_child(params, 1, "&s", &message);
            {
                std::lock_guard g(agent->m_);
                agent->actionId_ = action;
                agent->message_ = message;
            }
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.PolicyKit1.Error.Cancelled", "dismissed");
            return;
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint reg_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::string actionId_, message_;
};

TunLink::Config realHelper() {
    TunLink::Config c;
    c.executable = helperExe;
    return c;
}

TEST(TunLaunchAsked, DismissingThePromptAndHavingNoAgent) {
    if (!polkitRule("none")) GTEST_SKIP() << "runs under with_polkit.sh none";
    TempHome home;
    TunLink link(realHelper());
    // No agent to ask: pkexec cannot get a password and gives up, and the user is told why.
    try {
        link.protect();
        ADD_FAILURE() << "the helper started without a password";
    } catch (const TunLink::Failure& f) {
        EXPECT_EQ(f.msg, TunLink::noAgentMessage) << logText();
        EXPECT_EQ(f.cause, TunLink::Failure::Cause::noAgent);
    }
    EXPECT_NE(logText().find("TUN: помощник не запущен, код 127: "), std::string::npos);

    CancellingAgent agent;
    EXPECT_EQ(failure([&] { link.protect(); }),
              "Режим TUN не включён: нужен пароль администратора");
    EXPECT_NE(logText().find("TUN: помощник не запущен, код 126: "), std::string::npos);
    // The dialog was the application's own action, with the application's prompt.
    EXPECT_EQ(agent.actionId(), "example.kavelo.client.tun-helper");
    EXPECT_EQ(agent.message(), TunHelperLaunch::adminPrompt);
    EXPECT_FALSE(fs::exists(Paths::data("tun.sock")));
    EXPECT_FALSE(link.isUp());
}

// Every start takes the IPv6 block, so without an agent even proxy mode cannot connect: the
// user is told what is missing, not only that the block failed.
TEST(TunLaunchAsked, ConnectingWithoutAnAgentNamesTheMissingAgent) {
    if (!polkitRule("none")) GTEST_SKIP() << "runs under with_polkit.sh none";
    TempHome home;
    const fs::path sub = Paths::dataDir() / "sub.txt";
    std::ofstream(sub) << "vless://5f1c0d1e-7b3a-4c52-9d0e-0123456789ab@127.0.0.2:443"
                          "?type=tcp&security=none#DE\n";
    auto r =
        tool::run({tool::buildPath("bin/kavelo-cli"), "connect", "--server", "p0", sub.string()},
                  "", {{"GSETTINGS_BACKEND", "keyfile"}}, 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("\"msg\":\"") + TunLink::noAgentMessage + "\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Не удалось заблокировать IPv6. Подключение отменено"), std::string::npos)
        << r.out;
}

TEST(TunLaunchRefused, NotAuthorisedIsAFailedStart) {
    if (!polkitRule("deny")) GTEST_SKIP() << "runs under with_polkit.sh deny";
    TempHome home;
    TunLink link(realHelper());
    EXPECT_EQ(failure([&] { link.protect(); }), "Не удалось запустить помощника TUN");
    auto log = logText();
    EXPECT_NE(log.find("TUN: помощник не запущен, код 127: "), std::string::npos);
    EXPECT_NE(log.find("Not authorized"), std::string::npos) << log;
    // A refusal is not mistaken for a missing password dialog.
    try {
        link.protect();
    } catch (const TunLink::Failure& f) {
        EXPECT_EQ(f.cause, TunLink::Failure::Cause::other);
    }
}

// A UDP datagram from this process to `to`; false when the system refuses to send it.
bool sendUdp(const sockaddr* to, socklen_t len) {
    int s = ::socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = ::sendto(s, "x", 1, 0, to, len) == 1;
    ::close(s);
    return sent;
}

// Whether an IPv6 datagram to ::1 arrives at a socket bound there.
bool ipv6Loopback() {
    int r = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    bool ok = ::bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(r, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ok = ok && sendUdp(reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{r, POLLIN, 0};
    ok = ok && ::poll(&p, 1, 500) == 1;
    ::close(r);
    return ok;
}

// The interface named by the link's last "TUN поднят: NAME" log line.
std::string upInterface() {
    auto log = logText();
    auto at = log.rfind("TUN поднят: ");
    if (at == std::string::npos) return "";
    auto name = log.substr(at + std::string("TUN поднят: ").size());
    return name.substr(0, name.find_first_of(" \n"));
}

// Whether this network namespace has the interface (sysfs shows the namespace it was mounted in).
bool hasInterface(const std::string& name) {
    return slurp("/proc/self/net/dev").find(" " + name + ":") != std::string::npos;
}

bool waitUntil(const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Processes whose command line names the socket: the helper serving this link.
bool helperRunning(const fs::path& socket) {
    for (auto& e : fs::directory_iterator("/proc")) {
        auto cmd = slurp(e.path() / "cmdline");
        if (cmd.find(socket.string()) != std::string::npos) return true;
    }
    return false;
}

TEST(TunLaunchAllowed, TheLinkDrivesTheRealHelper) {
    if (!polkitRule("allow")) GTEST_SKIP() << "runs under with_polkit.sh allow";
    TempHome home;
    auto socket = Paths::data("tun.sock");
    TunLink link(realHelper());

    ASSERT_TRUE(ipv6Loopback());
    // A process of the user's own gets to the socket first and greets like the helper: it is
    // not root, so it is turned away and the helper still gets in.
    std::atomic<bool> done{false};
    std::thread impostor([&] {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        while (!done && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::send(s, "H", 1, MSG_NOSIGNAL);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(s);
    });
    auto protectFailure = failure([&] { link.protect(); });
    done = true;
    impostor.join();
    ASSERT_EQ(protectFailure, "");
    EXPECT_NE(logText().find("TUN: помощник запущен"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket));
    // The block spares loopback (what it refuses is proven by the helper's own tests, which
    // have an uplink to refuse it on).
    EXPECT_TRUE(ipv6Loopback()) << "the IPv6 block takes loopback too";

    int fd = -1;
    ASSERT_EQ(failure([&] { fd = link.up(); }), "");
    auto name = upInterface();
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(hasInterface(name));
    EXPECT_EQ(link.up(), fd);
    // The descriptor is the tunnel: what this machine sends to a public address comes out of it.
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    inet_pton(AF_INET, "1.1.1.1", &dns.sin_addr);
    ASSERT_TRUE(sendUdp(reinterpret_cast<sockaddr*>(&dns), sizeof dns));
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) != 1) continue;
        unsigned char pkt[2048];
        ssize_t n = ::read(fd, pkt, sizeof pkt);
        seen = n >= 20 && (pkt[0] >> 4) == 4 && std::memcmp(pkt + 16, &dns.sin_addr, 4) == 0;
    }
    EXPECT_TRUE(seen) << "no packet to 1.1.1.1 on the tun descriptor";

    link.down();
    EXPECT_FALSE(link.isUp());
    EXPECT_TRUE(waitUntil([&] { return !hasInterface(name); }));
    // The helper stays between tunnels: the next one needs no new start.
    ASSERT_EQ(failure([&] { link.up(); }), "");
    auto log = logText();
    EXPECT_EQ(log.find("TUN: помощник запущен"), log.rfind("TUN: помощник запущен"));
    name = upInterface();

    EXPECT_TRUE(helperRunning(socket));
    link.shutdown();
    EXPECT_FALSE(link.isUp());
    EXPECT_FALSE(link.lost());
    EXPECT_TRUE(waitUntil([&] { return !helperRunning(socket); })) << "the helper did not exit";
    EXPECT_FALSE(hasInterface(name));
    EXPECT_TRUE(ipv6Loopback());
}

}  // namespace
