#pragma once
// The window around the page and the controller's host on GTK: the undecorated rounded window
// in the theme colour, the web view with the "kv" channel and the platform scripts, the drag
// region, the navigation rules, the status item, the confirmation dialog, notifications and
// the snapshot mode.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "app/page_policy.h"
#include "app/window_place.h"
#include "controller/ui_host.h"
#include "storage/settings.h"

class Controller;
class Opener;
class Tray;

class ShellWindow : public UIHost {
  public:
    ShellWindow(GtkApplication* app, std::shared_ptr<Controller> controller,
                std::shared_ptr<Opener> opener);
    ~ShellWindow() override;
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    // The window accelerators and the status item, then the window with its page.
    void build();

    void send(const std::string& json) override;
    void minimize() override;
    void hideWindow() override;
    void showWindow() override;
    void stateChanged() override;
    void themeChanged(const std::string& theme) override;
    void notify(const std::string& message) override;
    void quit() override;
    bool confirm(const std::string& message, const std::string& detail) override;

  private:
    void buildAccelerators();
    void buildWindow();
    void addUserScripts(WebKitUserContentManager* content);
    void onPageMessage(const std::string& body);
    gboolean onPolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void onLoadFinished();
    void reshape(int width, int height);
    // The saved place (X11 only) or the centre of the screen.
    void placeWindow(int height);
    void placeChanged();
    void savePlace();

    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, ShellWindow* self);

    GtkApplication* app_;
    std::shared_ptr<Controller> ctl_;
    std::shared_ptr<Opener> opener_;
    std::unique_ptr<Tray> tray_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_ = nullptr;
    PagePolicy::Rect grip_;
    ThemePalette::Color bg_{};
    bool snapshotArmed_ = false;
    int shapedWidth_ = 0, shapedHeight_ = 0;
    std::optional<WindowPlace::Frame> place_, savedPlace_;
    guint placeTimer_ = 0;
};
