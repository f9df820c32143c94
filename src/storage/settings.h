#pragma once
// The user's preferences, kept sealed in settings.json, and the window colours of the themes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.h"

class Settings {
  public:
    std::string pingMode = "proxy";
    std::string splitMode = "off";
    std::vector<std::string> splitApps;
    std::string theme = "blackwhite";
    std::string blobs = "auto";
    bool themeAsked = false;
    bool pushVpn = false;
    bool ruDirect = false;
    bool share = false;
    std::string shareUser;
    // Kept only in the sealed settings file; never logged.
    std::string sharePass;

    static inline const std::vector<std::string> themes = {"violet", "emerald", "pink",
                                                           "blackwhite", "whiteblack"};
    static constexpr int sharePort = 10808;

    // Defaults overlaid with the stored file; writes the file back when the share credentials
    // had to be generated. Never fails.
    static std::shared_ptr<Settings> load();
    // Writes all fields; a failure is logged and otherwise ignored.
    void save() const;
    // The same; on failure false, with the cause for the user in `why` (Paths::write).
    bool save(std::string& why) const;
    // The twelve members that save() writes.
    Json toJson() const;
    // `length` characters drawn uniformly from a 31-letter alphabet without look-alikes, with
    // the system's cryptographic random source.
    static std::string randomToken(size_t length);
};

namespace ThemePalette {
struct Color {
    double r, g, b;
    bool operator==(const Color&) const = default;
};
// 0xRRGGBB as three components from 0 to 1.
Color rgb(uint32_t value);
// The window background of a theme; unknown names get the "blackwhite" colour.
Color bg(std::string_view theme);
}  // namespace ThemePalette
