#include "app/page_policy.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace PagePolicy {

namespace {

bool within(const std::filesystem::path& file, const std::filesystem::path& dir) {
    std::error_code ec;
    auto f = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    auto d = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return false;
    auto [dEnd, fIt] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
    return dEnd == d.end();
}

double number(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return 0;
    double v = it->get<double>();
    return std::isfinite(v) ? v : 0;
}

}  // namespace

Navigation decide(const std::string& uri, const std::filesystem::path& pageDir) {
    g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    // Not an absolute URI: a reference inside the page itself.
    if (!parsed) return Navigation::stay;
    g_autofree gchar* scheme = g_ascii_strdown(g_uri_get_scheme(parsed), -1);
    std::string s = scheme;
    if (s == "about") return Navigation::stay;
    if (s == "file") {
        // A fragment or query names a place in a file, not another file.
        const char* host = g_uri_get_host(parsed);
        if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) return Navigation::refuse;
        g_autofree gchar* path = g_uri_unescape_string(g_uri_get_path(parsed), "/");
        return path && *path == '/' && within(path, pageDir) ? Navigation::stay
                                                             : Navigation::refuse;
    }
    if (s == "http" || s == "https") return Navigation::external;
    return Navigation::refuse;
}

Rect grip(const Json& message) {
    if (!message.is_object()) return {};
    return {number(message, "x"), number(message, "y"), number(message, "w"), number(message, "h")};
}

}  // namespace PagePolicy
