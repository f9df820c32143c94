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

// The scheme of an absolute URI in lower case, "" without one.
std::string schemeOf(const std::string& uri) {
    g_autofree gchar* scheme = g_uri_parse_scheme(uri.c_str());
    if (!scheme) return "";
    g_autofree gchar* lower = g_ascii_strdown(scheme, -1);
    return lower;
}

}  // namespace

bool ownDocument(const std::string& uri, const std::filesystem::path& pageDir) {
    if (schemeOf(uri) != "file") return false;
    g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    // A fragment or query names a place in a file, not another file.
    const char* host = g_uri_get_host(parsed);
    if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) return false;
    g_autofree gchar* path = g_uri_unescape_string(g_uri_get_path(parsed), "/");
    return path && *path == '/' && within(path, pageDir);
}

Navigation decide(const std::string& uri, const std::filesystem::path& pageDir) {
    const std::string scheme = schemeOf(uri);
    if (scheme == "file") return ownDocument(uri, pageDir) ? Navigation::stay : Navigation::refuse;
    if (scheme != "about" && scheme != "http" && scheme != "https") return Navigation::refuse;
    // What the strict parser refuses, another parser may read as a different address.
    g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return Navigation::refuse;
    if (scheme == "about") return Navigation::stay;
    const char* host = g_uri_get_host(parsed);
    return host && *host ? Navigation::external : Navigation::refuse;
}

Rect grip(const Json& message) {
    if (!message.is_object()) return {};
    return {number(message, "x"), number(message, "y"), number(message, "w"), number(message, "h")};
}

}  // namespace PagePolicy
