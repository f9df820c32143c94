#include "app/tray_state.h"

TrayState TrayState::of(bool connected, bool busy, const std::string& serverName) {
    TrayState t;
    if (busy)
        t.title = "Подключение…";
    else if (connected)
        t.title = "Подключено · " + serverName;
    else
        t.title = "Отключено";
    t.toggle = connected ? "Отключить" : "Подключить";
    t.toggleEnabled = !busy;
    t.tooltip = "KAVELOVPN — " + t.title;
    t.opacity = connected ? 1.0 : busy ? 0.7 : 0.45;
    return t;
}
