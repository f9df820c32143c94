#pragma once
// The applications installed for the desktop, from their desktop entries (GIO): what the split
// tunnelling screen lists, and how a chosen one is started and recognised.
#include <optional>
#include <string>
#include <vector>

namespace DesktopApps {

struct App {
    std::string id;    // the desktop-entry ID, such as "org.gnome.Calculator.desktop"
    std::string name;  // the name in the user's language
    // The icon as a data: URL (PNG or SVG), "" when none is found.
    std::string icon;
    // The Exec line split into words with its field codes removed; empty when unusable.
    std::vector<std::string> argv;
    // argv[0] found through PATH, "" when it is not there.
    std::string executable;
};

// Every entry meant to be shown in menus, sorted by name. Reads files: not on the main loop.
std::vector<App> installed();
// One entry by its ID (also one hidden from menus), without its icon; nothing when there is no
// such entry.
std::optional<App> find(const std::string& id);

}  // namespace DesktopApps
