#include "app/tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "app/logo.h"

namespace {

constexpr int iconSize = 64;

// The three logo images, drawn once per run into the user's runtime directory, from where the
// panel reads them by name.
std::string iconDir() {
    static const std::string dir = [] {
        std::filesystem::path d = std::filesystem::path(g_get_user_runtime_dir()) / "kavelo-tray";
        g_mkdir_with_parents(d.c_str(), 0700);
        for (int percent : {100, 70, 45})
            Logo::writeTrayIcon(d / ("kavelo-tray-" + std::to_string(percent) + ".png"), iconSize,
                                percent / 100.0);
        return d.string();
    }();
    return dir;
}

std::string iconName(double opacity) {
    int percent = opacity >= 1 ? 100 : opacity >= 0.7 ? 70 : 45;
    return "kavelo-tray-" + std::to_string(percent);
}

GtkWidget* item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    GtkWidget* w = gtk_menu_item_new_with_label(label);
    if (action)
        g_signal_connect_swapped(w, "activate", G_CALLBACK(+[](std::function<void()>* f) {
                                     if (*f) (*f)();
                                 }),
                                 action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    return w;
}

void separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

Tray::Tray(Actions actions) : actions_(std::move(actions)) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    title_ = item(menu_, "Отключено", nullptr);
    gtk_widget_set_sensitive(title_, FALSE);
    separator(menu_);
    item(menu_, "Открыть KAVELOVPN", &actions_.open);
    toggle_ = item(menu_, "Подключить", &actions_.toggle);
    separator(menu_);
    item(menu_, "Выход", &actions_.quit);
    gtk_widget_show_all(menu_);

    const std::string dir = iconDir();
    indicator_ = app_indicator_new_with_path(
        id, iconName(0.45).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
}

void Tray::show(const TrayState& state) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(title_), state.title.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_), state.toggle.c_str());
    gtk_widget_set_sensitive(toggle_, state.toggleEnabled);
    // Panels show the title as the item's tooltip.
    app_indicator_set_title(indicator_, state.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, iconName(state.opacity).c_str(), state.tooltip.c_str());
}
