#pragma once
// The status item: a StatusNotifierItem with the state line, "open", connect/disconnect and
// quit, and the logo at the opacity of the connection state.
#include <functional>
#include <string>

#include "app/tray_state.h"

struct _AppIndicator;
struct _GtkWidget;

class Tray {
  public:
    struct Actions {
        std::function<void()> open, toggle, quit;
    };
    explicit Tray(Actions actions);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void show(const TrayState& state);

    // The indicator's id: its object path on the session bus ends with it.
    static constexpr char id[] = "kavelo";

  private:
    Actions actions_;
    _AppIndicator* indicator_ = nullptr;
    _GtkWidget* menu_ = nullptr;
    _GtkWidget* title_ = nullptr;
    _GtkWidget* toggle_ = nullptr;
};
