#include "app/desktop_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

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
#include "text/unicode_text.h"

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

// The name of process `pid` ("kavelo-cli"), "" when it cannot be read.
std::string processName(long pid) {
    g_autofree gchar* text = nullptr;
    const std::string file = "/proc/" + std::to_string(pid) + "/comm";
    if (pid <= 0 || !g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return "";
    return Text::oneLine(Text::trim(text));
}

// A start from the desktop has no terminal to read its message: the reason, and what to do,
// in a dialog that stays until the user closes it.
void showRefusal(long holder, const std::string& error) {
    const std::string dir = Paths::dataDir().string();
    std::string detail;
    if (!error.empty()) {
        detail = "Не удалось занять каталог данных " + dir + ": " + error +
                 ". Проверьте, что он доступен для записи, и запустите KAVELOVPN снова.";
    } else {
        const std::string name = processName(holder);
        const std::string who = holder > 0 ? "процесс " + std::to_string(holder) +
                                                 (name.empty() ? "" : " (" + name + ")")
                                           : "другой процесс";
        detail = "Каталог данных " + dir + " уже использует " + who +
                 ". Завершите его (например, kavelo-cli connect) и запустите KAVELOVPN снова.";
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_NONE, "KAVELOVPN не запущен");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Закрыть", GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), "KAVELOVPN");
    gtk_window_set_role(GTK_WINDOW(dialog), "refusal");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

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
        showRefusal(claim.holder, claim.error);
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
    app->ctl->serveSplitSocket();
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
