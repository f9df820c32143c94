// The power-off watch on a private bus standing in for the system bus, with logind's name owned
// by the test and by an impostor.
#include "platform/power_off.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sys/wait.h>
#include <cstdlib>

#include <filesystem>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// dbus-daemon with a bus of its own; its address stands in for the system bus.
class PrivateBus {
  public:
    PrivateBus() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        Process::Options o;
        o.executable = "/usr/bin/dbus-daemon";
        o.args = {"--session", "--nofork", "--print-address=1"};
        for (char** e = environ; e && *e; ++e) o.env.emplace_back(*e);
        o.outputFd = fds[1];
        std::string error;
        daemon_ = Process::spawn(o, error);
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buf[512];
        ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::read(fds[0], buf, sizeof buf) : 0;
        // The daemon goes on writing notes to its standard error; with the reader gone it would
        // die of SIGPIPE under the test.
        output_ = fds[0];
        if (n > 0) address = std::string(buf, size_t(n)).substr(0, std::string(buf, n).find('\n'));
    }
    ~PrivateBus() {
        if (daemon_) {
            daemon_->kill();
            daemon_->waitFor(5s);
        }
        if (output_ >= 0) ::close(output_);
    }
    // A client connection that owns `name` (none: owns nothing).
    GDBusConnection* client(const char* name) {
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (c && name) {
            GVariant* r = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        return c;
    }
    std::string address;

  private:
    std::shared_ptr<Process> daemon_;
    int output_ = -1;
};

void emit(GDBusConnection* c, bool starting) {
    g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                  g_variant_new("(b)", starting), nullptr);
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

// Runs the default context for a while.
void spin(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
}

TEST(PowerOffWatch, OnlyLogindsAnnouncementOfAPowerOffCounts) {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

    int calls = 0;
    auto watch = PowerOffWatch::logind([&] { ++calls; });
    ASSERT_TRUE(watch);
    GDBusConnection* impostor = bus.client(nullptr);
    GDBusConnection* logind = bus.client("org.freedesktop.login1");
    ASSERT_TRUE(impostor && logind);
    spin(100ms);

    emit(impostor, true);  // anyone may send; only logind's counts
    emit(logind, false);   // the end of a cancelled shutdown
    spin(300ms);
    EXPECT_EQ(calls, 0);
    emit(logind, true);
    for (int i = 0; i < 200 && calls == 0; ++i) spin(10ms);
    EXPECT_EQ(calls, 1);

    watch.reset();
    g_object_unref(impostor);
    g_object_unref(logind);
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PowerOffWatch, NoSystemBusWatchesNothing) {
    // A child, so that no system bus connection of this process is cached.
    pid_t pid = fork();
    if (pid == 0) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        _exit(PowerOffWatch::logind([] {}) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
