#include "app/shell_window.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>

#include "app/tray.h"
#include "app/window_place.h"
#include "controller/controller.h"
#include "platform/opener.h"
#include "storage/paths.h"
#include "storage/user_defaults.h"
#include "text/unicode_text.h"

namespace {

constexpr int windowWidth = 400;
constexpr int windowMaxHeight = 780;
constexpr double cornerRadius = 16;

void roundedRect(cairo_t* cr, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

// The height of the work area of the primary monitor (900 without one), less a margin, at most
// 780.
int windowHeight() {
    int visible = 900;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        visible = area.height;
    }
    return std::min(visible - 20, windowMaxHeight);
}

// Only an X11 server lets a client choose where its window goes; a Wayland compositor places
// windows itself and tells no client where they are.
bool placeable() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

// The work areas of every monitor, in the coordinates of the whole screen.
std::vector<WindowPlace::Frame> workAreas() {
    std::vector<WindowPlace::Frame> out;
    GdkDisplay* display = gdk_display_get_default();
    const int n = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
        GdkRectangle a;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &a);
        out.push_back({a.x, a.y, a.width, a.height});
    }
    return out;
}

// A platform script: its text when it is there and is UTF-8, otherwise nothing.
std::optional<std::string> readScript(const char* name) {
    gchar* text = nullptr;
    gsize length = 0;
    auto file = Paths::uiDir() / name;
    if (!g_file_get_contents(file.c_str(), &text, &length, nullptr)) return std::nullopt;
    std::string bytes(text, length);
    g_free(text);
    // The script is handed on as a C string: a NUL would cut it short.
    if (!Text::validUtf8(bytes) || bytes.find('\0') != std::string::npos) return std::nullopt;
    return bytes;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Writes the page as the window shows it, over the rounded theme background, beside its
// destination first, so that a reader never sees half a file.
void writePng(cairo_surface_t* page, ThemePalette::Color bg, const std::string& path) {
    const int w = cairo_image_surface_get_width(page), h = cairo_image_surface_get_height(page);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    roundedRect(cr, w, h, cornerRadius);
    cairo_set_source_rgb(cr, bg.r, bg.g, bg.b);
    cairo_fill_preserve(cr);
    cairo_clip(cr);
    cairo_set_source_surface(cr, page, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    const std::string part = path + ".part";
    const bool written = cairo_surface_write_to_png(surface, part.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (written)
        g_rename(part.c_str(), path.c_str());
    else
        g_unlink(part.c_str());
}

}  // namespace

ShellWindow::ShellWindow(GtkApplication* app, std::shared_ptr<Controller> controller,
                         std::shared_ptr<Opener> opener)
    : app_(app), ctl_(std::move(controller)), opener_(std::move(opener)) {}

ShellWindow::~ShellWindow() {
    if (placeTimer_) g_source_remove(placeTimer_);
}

void ShellWindow::build() {
    buildAccelerators();
    // The last move is kept even when the program ends before its write was due.
    g_signal_connect(app_, "shutdown",
                     G_CALLBACK(+[](GApplication*, ShellWindow* self) { self->savePlace(); }),
                     this);
    tray_ = std::make_unique<Tray>(Tray::Actions{
        [this] { showWindow(); },
        [this] {
            ctl_->onMessage(Json{{"cmd", ctl_->connected ? "disconnect" : "connect"}});
        },
        [this] { quit(); },
    });
    stateChanged();
    buildWindow();
}

void ShellWindow::buildAccelerators() {
    struct Entry {
        const char* name;
        void (*run)(ShellWindow*);
        std::vector<const char*> keys;
    };
    static const Entry entries[] = {
        {"quit", [](ShellWindow* s) { s->quit(); }, {"<Control>q", nullptr}},
        {"hide", [](ShellWindow* s) { s->hideWindow(); }, {"<Control>w", "<Control>h", nullptr}},
        {"minimize", [](ShellWindow* s) { s->minimize(); }, {"<Control>m", nullptr}},
    };
    for (const Entry& e : entries) {
        GSimpleAction* action = g_simple_action_new(e.name, nullptr);
        g_object_set_data(G_OBJECT(action), "run", reinterpret_cast<gpointer>(e.run));
        g_signal_connect(
            action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                auto run =
                    reinterpret_cast<void (*)(ShellWindow*)>(g_object_get_data(G_OBJECT(a), "run"));
                run(static_cast<ShellWindow*>(self));
            }),
            this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        const std::string detailed = std::string("app.") + e.name;
        gtk_application_set_accels_for_action(app_, detailed.c_str(), e.keys.data());
    }
}

void ShellWindow::buildWindow() {
    const int height = windowHeight();
    bg_ = ThemePalette::bg(ctl_->settings->theme);

    GtkWidget* win = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(win);
    gtk_window_set_title(window_, "KAVELOVPN");
    gtk_window_set_role(window_, "main");
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    placeWindow(height);
    gtk_window_set_icon_name(window_, "example.kavelo.client");
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
        gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(onDraw), this);
    // Closing takes the window off the screen; the application keeps running.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                         gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(win, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, ShellWindow* self) {
                         self->placeChanged();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, ShellWindow* self) {
                         self->reshape(a->width, a->height);
                     }),
                     this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "kv");
    g_signal_connect(content, "script-message-received::kv",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    ShellWindow* self) {
                         // The bridge serves the page's own document, never another one.
                         const gchar* from =
                             self->web_ ? webkit_web_view_get_uri(self->web_) : nullptr;
                         if (!from || !PagePolicy::ownDocument(from, Paths::uiDir())) return;
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         g_autofree gchar* text = jsc_value_to_string(value);
                         self->onPageMessage(text ? text : "");
                     }),
                     this);
    addUserScripts(content);

    web_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(web_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // The rounded window shows through.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_, &clear);
    gtk_widget_set_size_request(GTK_WIDGET(web_), windowWidth, height);

    g_signal_connect(
        web_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                       ShellWindow* self) { return self->onPolicy(d, t); }),
        this);
    // Never a second view: a new-window request is answered in decide-policy.
    g_signal_connect(web_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(web_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, ShellWindow* self) {
                         if (e == WEBKIT_LOAD_FINISHED) self->onLoadFinished();
                     }),
                     this);
    // Inside the declared region a press drags the window and the page never sees it.
    g_signal_connect(
        web_, "button-press-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, ShellWindow* self) -> gboolean {
            if (e->type != GDK_BUTTON_PRESS || e->button != 1 || !self->grip_.contains(e->x, e->y))
                return FALSE;
            gtk_window_begin_move_drag(self->window_, int(e->button), int(e->x_root),
                                       int(e->y_root), e->time);
            return TRUE;
        }),
        this);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(web_));
    auto page = Paths::uiDir() / "ui.html";
    if (g_file_test(page.c_str(), G_FILE_TEST_IS_REGULAR)) {
        g_autofree gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
        if (uri) webkit_web_view_load_uri(web_, uri);
    }
    gtk_widget_show_all(win);
    gtk_window_present(window_);
}

void ShellWindow::placeWindow(int height) {
    std::optional<WindowPlace::Frame> place;
    if (placeable())
        if (auto saved = WindowPlace::decode(UserDefaults::string(WindowPlace::key)))
            place = WindowPlace::restore(*saved, windowWidth, height, workAreas());
    if (!place) {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        return;
    }
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, place->x, place->y);
    savedPlace_ = *place;
}

void ShellWindow::placeChanged() {
    if (!placeable() || !window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    WindowPlace::Frame now;
    gtk_window_get_position(window_, &now.x, &now.y);
    gtk_window_get_size(window_, &now.w, &now.h);
    if (now.w <= 0 || now.h <= 0) return;
    place_ = now;
    // A drag sends a stream of these; the place is written once it has come to rest.
    if (placeTimer_) g_source_remove(placeTimer_);
    placeTimer_ = g_timeout_add(
        400,
        [](gpointer self) -> gboolean {
            auto* s = static_cast<ShellWindow*>(self);
            s->placeTimer_ = 0;
            s->savePlace();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ShellWindow::savePlace() {
    if (placeTimer_) {
        g_source_remove(placeTimer_);
        placeTimer_ = 0;
    }
    if (!place_ || place_ == savedPlace_) return;
    if (UserDefaults::set(WindowPlace::key, WindowPlace::encode(*place_))) savedPlace_ = place_;
}

void ShellWindow::addUserScripts(WebKitUserContentManager* content) {
    if (auto shim = readScript("shim.js")) {
        std::string source =
            "window.KV_PLATFORM='linux';" + replaceAll(*shim, "%THEME%", ctl_->settings->theme);
        WebKitUserScript* s =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, s);
        webkit_user_script_unref(s);
    }
    if (auto platform = readScript("linux.js")) {
        WebKitUserScript* s =
            webkit_user_script_new(platform->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, s);
        webkit_user_script_unref(s);
    }
}

void ShellWindow::onPageMessage(const std::string& body) {
    auto message = J::parse(body);
    if (!message || !message->is_object()) return;
    if (S(J::get(*message, "cmd")) == "_grip") {
        grip_ = PagePolicy::grip(*message);
        return;
    }
    ctl_->onMessage(*message);
}

gboolean ShellWindow::onPolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            webkit_policy_decision_ignore(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto verdict = PagePolicy::decide(uri, Paths::uiDir());
    if (verdict == PagePolicy::Navigation::external) opener_->openUri(uri);
    if (verdict == PagePolicy::Navigation::stay &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void ShellWindow::onLoadFinished() {
    const char* target = std::getenv("KV_SNAPSHOT");
    if (!target || !*target || snapshotArmed_) return;
    snapshotArmed_ = true;
    struct Snapshot {
        ShellWindow* self;
        std::string path, script;
    };
    auto* snap = new Snapshot{this, target, ""};
    if (const char* script = std::getenv("KV_EVAL"); script && *script) {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 2000,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Snapshot*>(data);
                webkit_web_view_evaluate_javascript(s->self->web_, s->script.c_str(), -1, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
                return G_SOURCE_REMOVE;
            },
            new Snapshot{this, "", script}, [](gpointer d) { delete static_cast<Snapshot*>(d); });
    }
    g_timeout_add(
        3000,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Snapshot*>(data);
            webkit_web_view_get_snapshot(
                s->self->web_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Snapshot> s(static_cast<Snapshot*>(data));
                    cairo_surface_t* surface =
                        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                    if (!surface) return;
                    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE)
                        writePng(surface, s->self->bg_, s->path);
                    cairo_surface_destroy(surface);
                },
                s);
            return G_SOURCE_REMOVE;
        },
        snap);
}

// Without a compositor the corners are cut by the window's shape; with one the transparent
// corners of the RGBA window already show the desktop.
void ShellWindow::reshape(int width, int height) {
    if (!window_ || (width == shapedWidth_ && height == shapedHeight_)) return;
    shapedWidth_ = width;
    shapedHeight_ = height;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    roundedRect(cr, width, height, cornerRadius);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(GTK_WIDGET(window_), region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
}

gboolean ShellWindow::onDraw(GtkWidget* widget, cairo_t* cr, ShellWindow* self) {
    const double w = gtk_widget_get_allocated_width(widget);
    const double h = gtk_widget_get_allocated_height(widget);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    roundedRect(cr, w, h, cornerRadius);
    cairo_set_source_rgb(cr, self->bg_.r, self->bg_.g, self->bg_.b);
    cairo_fill(cr);
    cairo_restore(cr);
    return FALSE;  // the page is drawn on top
}

void ShellWindow::send(const std::string& json) {
    if (!web_) return;
    // Events carry the account and the servers: only the page's own document gets them.
    const gchar* to = webkit_web_view_get_uri(web_);
    if (!to || !PagePolicy::ownDocument(to, Paths::uiDir())) return;
    const std::string script = "window.__kvRecv(" + json + ")";
    webkit_web_view_evaluate_javascript(web_, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::minimize() {
    if (window_) gtk_window_iconify(window_);
}

void ShellWindow::hideWindow() {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellWindow::showWindow() {
    if (!window_) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    const bool wasHidden = !gtk_widget_get_visible(GTK_WIDGET(window_)) || iconified;
    if (iconified) gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
    if (wasHidden) ctl_->push(Json{{"evt", "restore"}});
}

void ShellWindow::stateChanged() {
    if (!tray_) return;
    tray_->show(TrayState::of(ctl_->connected, ctl_->busy, ctl_->curName()));
}

void ShellWindow::themeChanged(const std::string& theme) {
    bg_ = ThemePalette::bg(theme);
    if (window_) gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void ShellWindow::notify(const std::string& message) {
    ctl_->toast(message);
    GNotification* n = g_notification_new("KAVELOVPN");
    g_notification_set_body(n, message.c_str());
    g_application_send_notification(G_APPLICATION(app_), "kavelo", n);
    g_object_unref(n);
    if (window_) gtk_window_set_urgency_hint(window_, TRUE);
}

void ShellWindow::quit() {
    g_application_quit(G_APPLICATION(app_));
}

bool ShellWindow::confirm(const std::string& message, const std::string& detail) {
    GtkWidget* dialog = gtk_message_dialog_new(
        window_ && gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr,
        GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "KAVELOVPN");
    gtk_window_set_role(GTK_WINDOW(dialog), "confirm");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Отмена", GTK_RESPONSE_CANCEL, "Продолжить",
                           GTK_RESPONSE_ACCEPT, nullptr);
    // The question comes from outside (a link): a reflexive Enter must not accept it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(
        gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
    const bool accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(dialog);
    return accepted;
}
