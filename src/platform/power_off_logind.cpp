#include <gio/gio.h>

#include "platform/power_off.h"

namespace {

constexpr const char* logindName = "org.freedesktop.login1";

class LogindWatch : public PowerOffWatch {
  public:
    LogindWatch(GDBusConnection* bus, std::function<void()> f) : bus_(bus), f_(std::move(f)) {
        id_ = g_dbus_connection_signal_subscribe(
            bus_, logindName, "org.freedesktop.login1.Manager", "PrepareForShutdown",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    }
    ~LogindWatch() override {
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_object_unref(bus_);
    }

  private:
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer self) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)")))
            g_variant_get(params, "(b)", &starting);
        if (starting) static_cast<LogindWatch*>(self)->f_();
    }

    GDBusConnection* bus_;
    std::function<void()> f_;
    guint id_ = 0;
};

}  // namespace

std::unique_ptr<PowerOffWatch> PowerOffWatch::logind(std::function<void()> onPowerOff) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return nullptr;
    }
    // A bus that goes away must not end the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return std::make_unique<LogindWatch>(bus, std::move(onPowerOff));
}
