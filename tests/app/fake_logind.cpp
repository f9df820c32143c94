// fake_logind ADDRESS: on the bus at ADDRESS takes logind's name and, once a line arrives on
// standard input, announces PrepareForShutdown(true); ends at the end of input.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) c = g_dbus_connection_new_for_address_sync(
        argv[1],
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
        std::fprintf(stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!r) {
        std::fprintf(stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                      g_variant_new("(b)", TRUE), nullptr);
        g_dbus_connection_flush_sync(c, nullptr, nullptr);
        std::puts("sent");
        std::fflush(stdout);
    }
    return 0;
}
