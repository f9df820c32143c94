#pragma once
// What the status item shows for a connection state.
#include <string>

struct TrayState {
    std::string title;    // the first, disabled menu line
    std::string toggle;   // the connect/disconnect item
    bool toggleEnabled;   // a start in progress cannot be interrupted from here
    std::string tooltip;  // "KAVELOVPN — " + title
    double opacity;       // of the logo: 1 connected, 0.7 connecting, 0.45 otherwise

    static TrayState of(bool connected, bool busy, const std::string& serverName);
};
