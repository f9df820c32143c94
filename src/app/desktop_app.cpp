#include "app/desktop_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "app/link_handoff.h"
#include "app/shell_window.h"
#include "controller/controller.h"
#include "core/xray.h"
#include "platform/glib_loop.h"
#include "platform/instance_lock.h"
#include "platform/opener.h"
#include "platform/power_off.h"
#include "platform/shutdown.h"
#include "storage/app_info.h"
#include "storage/deployment.h"
#include "storage/paths.h"

namespace DesktopApp {

namespace {

struct App {
    GtkApplication* gtk = nullptr;
    std::unique_ptr<InstanceLock> lock;
    std::shared_ptr<Controller> ctl;
    std::shared_ptr<ShellWindow> shell;
    std::unique_ptr<PowerOffWatch> powerOff;
    bool cleanedUp = false;
    int status = 0;

    // Quit, a termination signal and power-off all end here; only the first one counts.
    void cleanupOnce(const char* why) {
        if (cleanedUp || !ctl) return;
        cleanedUp = true;
        Paths::log(std::string("Завершение работы: ") + why);
        ctl->cleanup();
    }
};

void onStartup(GApplication*, App* app) {
    app->lock = InstanceLock::lockFile(Paths::dataDir());
    if (auto claim = app->lock->claim(); !claim.owned) {
        std::string why = !claim.error.empty()
                              ? "не удалось занять каталог данных " + Paths::dataDir().string() +
                                    ": " + claim.error
                              : "каталог данных " + Paths::dataDir().string() +
                                    " уже использует процесс " + std::to_string(claim.holder);
        std::fprintf(stderr, "kavelo: %s\n", why.c_str());
        Paths::log("Запуск отменён: " + why);
        app->status = 1;
        return;
    }
    Xray::killStray();
    Xray::removePingFiles();
    Paths::log("Запуск KAVELO для Linux " + AppInfo::version +
               (Xray::installed() ? "" : " (ядро Xray не найдено!)"));
    auto opener = desktopOpener();
    app->ctl = Controller::create(std::make_shared<GLibLoop>(), opener);
    app->shell = std::make_shared<ShellWindow>(app->gtk, app->ctl, opener);
    app->ctl->ui = app->shell;
    app->shell->build();
    app->powerOff = PowerOffWatch::logind([app] { app->cleanupOnce("выключение системы"); });
    // The window keeps the application alive; hidden, so does this.
    g_application_hold(G_APPLICATION(app->gtk));
}

void onActivate(GApplication* gapp, App* app) {
    if (!app->shell) {
        g_application_quit(gapp);
        return;
    }
    app->shell->showWindow();
}

void onOpen(GApplication* gapp, GFile** files, gint count, const gchar*, App* app) {
    if (!app->shell) {
        g_application_quit(gapp);
        return;
    }
    app->shell->showWindow();
    for (gint i = 0; i < count; ++i) {
        g_autofree gchar* uri = g_file_get_uri(files[i]);
        if (uri) LinkHandoff::deliver(*app->ctl, uri);
    }
}

void onShutdown(GApplication*, App* app) {
    app->cleanupOnce("выход");
}

// Without a session bus there is nobody to hand a link to; the data directory's lock then
// keeps a second instance out.
bool sessionBusAnswers() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    return bus != nullptr;
}

}  // namespace

int run(int argc, char** argv) {
    // The service hosts of a test or staging deployment; the build's hosts are never used in
    // place of a file that was named but cannot be read.
    std::string deploymentError;
    if (!Deployment::loadFromEnvironment(deploymentError)) {
        std::fprintf(stderr,
                     "kavelo: настройки развёртывания не прочитаны (%s). Исправьте файл или "
                     "уберите переменную KAVELO_DEPLOYMENT\n",
                     deploymentError.c_str());
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("kavelo: нет дисплея, окно не открыть; без окна работает kavelo-cli\n", stderr);
        return 1;
    }
    static App app;
    GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
    if (!sessionBusAnswers()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    app.gtk = gtk_application_new(AppInfo::id.c_str(), flags);
    g_signal_connect(app.gtk, "startup", G_CALLBACK(onStartup), &app);
    g_signal_connect(app.gtk, "activate", G_CALLBACK(onActivate), &app);
    g_signal_connect(app.gtk, "open", G_CALLBACK(onOpen), &app);
    g_signal_connect(app.gtk, "shutdown", G_CALLBACK(onShutdown), &app);
    // Ends the application from the main loop's own thread.
    Shutdown::catchSignals([](int) {
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer) {
                g_application_quit(G_APPLICATION(app.gtk));
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    });
    int status = g_application_run(G_APPLICATION(app.gtk), argc, argv);
    app.cleanupOnce("выход");
    if (app.status != 0) status = app.status;
    Shutdown::request();
    // Every core this program started ends with it.
    Xray::stopAll();
    return status;
}

}  // namespace DesktopApp
