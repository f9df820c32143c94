// The installed applications through GIO's desktop-entry index (the XDG data directories), with
// their icons looked up in the hicolor theme and pixmaps of the same directories.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "platform/desktop_apps.h"

namespace {

// Larger icons would make the list's event heavy; a menu icon is a few kilobytes.
constexpr goffset maxIconBytes = goffset{64} * 1024;

// The Exec line's field codes stand for files, URLs, the icon, the name and the entry's path,
// none of which a launch from the list has; "%%" is a literal "%". A word that consisted only
// of field codes goes away, a word that was empty to begin with stays.
std::vector<std::string> stripFieldCodes(char** words) {
    std::vector<std::string> out;
    for (char** w = words; *w; ++w) {
        const std::string_view word = *w;
        std::string kept;
        bool hadCode = false;
        for (size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '%') {
                kept += word[i];
            } else if (i + 1 < word.size() && word[i + 1] == '%') {
                kept += '%';
                ++i;
            } else {
                // %f %F %u %U %i %c %k, the deprecated ones and unknown letters alike: GIO
                // drops them too.
                hadCode = true;
                if (i + 1 < word.size()) ++i;
            }
        }
        if (kept.empty() && hadCode) continue;
        out.push_back(std::move(kept));
    }
    return out;
}

std::vector<std::string> argvOf(GAppInfo* info) {
    const char* exec = g_app_info_get_commandline(info);
    if (!exec || !*exec) return {};
    int argc = 0;
    char** words = nullptr;
    if (!g_shell_parse_argv(exec, &argc, &words, nullptr)) return {};
    std::vector<std::string> argv = stripFieldCodes(words);
    g_strfreev(words);
    if (!argv.empty() && argv.front().empty()) argv.clear();
    return argv;
}

DesktopApps::App describe(GAppInfo* info) {
    DesktopApps::App app;
    if (const char* id = g_app_info_get_id(info)) app.id = id;
    if (const char* name = g_app_info_get_name(info)) app.name = name;
    if (app.name.empty()) {
        app.name = app.id;
        if (app.name.ends_with(".desktop")) app.name.resize(app.name.size() - 8);
    }
    app.argv = argvOf(info);
    if (!app.argv.empty()) {
        g_autofree gchar* path = g_find_program_in_path(app.argv.front().c_str());
        if (path) app.executable = path;
    }
    return app;
}

// The MIME type of an icon file by its content: PNG by its signature, SVG by its root element
// near the start; nullptr for anything else.
const char* iconType(const std::string& bytes) {
    static constexpr char png[] = "\x89PNG\r\n\x1a\n";
    if (bytes.compare(0, 8, png, 8) == 0) return "image/png";
    const std::string head = bytes.substr(0, 4096);
    if (head.find("<svg") != std::string::npos) return "image/svg+xml";
    return nullptr;
}

// The file as a data: URL, "" when it is missing, too large or neither PNG nor SVG.
std::string dataUrl(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > maxIconBytes)
        return "";
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return "";
    std::string bytes(contents, length);
    g_free(contents);
    if (bytes.empty() || bytes.size() > size_t(maxIconBytes)) return "";
    const char* type = iconType(bytes);
    if (!type) return "";
    g_autofree gchar* b64 =
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string url = "data:";
    url += type;
    url += ";base64,";
    url += b64;
    return url;
}

// Themed names come from desktop entries; only a plain file name may become a path.
bool plainName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name.front() != '.' &&
           name.find('/') == std::string_view::npos;
}

std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    if (const char* user = g_get_user_data_dir()) dirs.emplace_back(user);
    for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) dirs.emplace_back(*d);
    return dirs;
}

// A themed icon in the hicolor sizes nearest to 48 px, then scalable, then pixmaps, in each
// data directory in order.
std::string themedIcon(const std::string& name, const std::vector<std::string>& dirs) {
    static constexpr std::array sizes = {"48x48",   "64x64", "32x32", "96x96", "128x128",
                                         "256x256", "24x24", "22x22", "16x16", "512x512"};
    for (const auto& dir : dirs) {
        const std::string hicolor = dir + "/icons/hicolor/";
        for (const char* size : sizes) {
            std::string url = dataUrl(hicolor + size + "/apps/" + name + ".png");
            if (!url.empty()) return url;
        }
        std::string url = dataUrl(hicolor + "scalable/apps/" + name + ".svg");
        if (!url.empty()) return url;
        for (const char* ext : {".png", ".svg"}) {
            url = dataUrl(dir + "/pixmaps/" + name + ext);
            if (!url.empty()) return url;
        }
    }
    return "";
}

std::string iconOf(GAppInfo* info, const std::vector<std::string>& dirs) {
    GIcon* icon = g_app_info_get_icon(info);  // owned by the entry
    if (!icon) return "";
    if (G_IS_FILE_ICON(icon)) {
        g_autofree gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
        return path ? dataUrl(path) : "";
    }
    if (G_IS_THEMED_ICON(icon)) {
        for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) {
            if (!plainName(*n)) continue;
            std::string url = themedIcon(*n, dirs);
            if (!url.empty()) return url;
        }
    }
    return "";
}

}  // namespace

namespace DesktopApps {

std::vector<App> installed() {
    const std::vector<std::string> dirs = dataDirs();
    std::vector<App> apps;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
        App app = describe(info);
        // Nothing to start and nothing to recognise it by.
        if (app.id.empty() || app.argv.empty()) continue;
        app.icon = iconOf(info, dirs);
        apps.push_back(std::move(app));
    }
    g_list_free_full(all, g_object_unref);
    std::sort(apps.begin(), apps.end(), [](const App& a, const App& b) {
        const int c = g_utf8_collate(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.id < b.id;
    });
    return apps;
}

std::optional<App> find(const std::string& id) {
    // A desktop-entry ID is a file name ending in ".desktop"; GIO maps "-" to subdirectories.
    if (id.size() <= 8 || id.size() > 255 || !id.ends_with(".desktop") || !plainName(id) ||
        !g_utf8_validate(id.data(), gssize(id.size()), nullptr))
        return std::nullopt;
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return std::nullopt;
    App app = describe(G_APP_INFO(info));
    g_object_unref(info);
    return app;
}

}  // namespace DesktopApps
