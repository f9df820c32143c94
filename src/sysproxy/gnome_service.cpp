// GNOME's proxy settings through gsettings: one mode for all kinds, a host and a port per kind.
#include <glib.h>

#include <map>
#include <sstream>

#include "sysproxy/desktop_service.h"

namespace SysProxy {
namespace {

const std::string schema = "org.gnome.system.proxy";
const std::string ignoreHosts = "ignore-hosts";

// The text form gsettings expects for a value, so that no quoting is done by hand.
std::string print(GVariant* v) {
    g_variant_ref_sink(v);
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
}

std::optional<std::string> parseString(const std::string& text) {
    GVariant* v = g_variant_parse(G_VARIANT_TYPE_STRING, text.c_str(), nullptr, nullptr, nullptr);
    if (!v) return std::nullopt;
    std::string out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
}

int parsePort(const std::string& text) {
    GVariant* v = g_variant_parse(G_VARIANT_TYPE_INT32, text.c_str(), nullptr, nullptr, nullptr);
    if (!v) return 0;
    int port = g_variant_get_int32(v);
    g_variant_unref(v);
    return port;
}

// "schema key value" lines of `gsettings list-recursively` -> "schema key" -> value text.
std::map<std::string, std::string> listing(const std::string& output) {
    std::map<std::string, std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        auto first = line.find(' ');
        if (first == std::string::npos) continue;
        auto second = line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        out[line.substr(0, second)] = line.substr(second + 1);
    }
    return out;
}

std::optional<State> get(Runner& runner, const std::string& kind) {
    auto r = runner.run({"gsettings", "list-recursively", schema});
    if (r.status != 0) return std::nullopt;
    auto values = listing(r.output);
    const std::string child = schema + "." + kind;
    auto mode = values.find(schema + " mode");
    auto host = values.find(child + " host");
    auto port = values.find(child + " port");
    if (mode == values.end() || host == values.end() || port == values.end()) return std::nullopt;
    auto modeName = parseString(mode->second);
    if (!modeName) return std::nullopt;

    State s;
    s.server = parseString(host->second).value_or("");
    s.port = parsePort(port->second);
    if (*modeName == "manual") {
        // An empty host leaves that kind unused even in manual mode.
        s.enabled = !s.server.empty();
    } else if (*modeName == "auto") {
        // A configuration script is another proxy in force for every kind.
        auto url = values.find(schema + " autoconfig-url");
        s.enabled = true;
        s.server = url == values.end() ? "" : parseString(url->second).value_or("");
        s.port = 0;
    }
    return s;
}

Command set(const std::string& where, const std::string& key, GVariant* value) {
    return {"gsettings", "set", where, key, print(value)};
}

std::vector<Command> switchOn(int http, int socks, const std::vector<std::string>& bypass) {
    std::vector<Command> out;
    const std::pair<std::string, int> kinds[] = {{"http", http}, {"https", http}, {"socks", socks}};
    for (const auto& [kind, port] : kinds) {
        out.push_back(set(schema + "." + kind, "host", g_variant_new_string("127.0.0.1")));
        out.push_back(set(schema + "." + kind, "port", g_variant_new_int32(port)));
    }
    std::vector<const gchar*> hosts;
    for (const auto& h : bypass) hosts.push_back(h.c_str());
    out.push_back(set(schema, ignoreHosts, g_variant_new_strv(hosts.data(), gssize(hosts.size()))));
    out.push_back(set(schema, "mode", g_variant_new_string("manual")));
    return out;
}

std::vector<Command> switchOff() {
    return {set(schema, "mode", g_variant_new_string("none"))};
}

std::optional<Json> exceptions(Runner& runner) {
    auto r = runner.run({"gsettings", "get", schema, ignoreHosts});
    if (r.status != 0) return std::nullopt;
    GVariant* v =
        g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, r.output.c_str(), nullptr, nullptr, nullptr);
    if (!v) return std::nullopt;
    Json hosts = Json::array();
    gsize n = 0;
    const gchar** list = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) hosts.push_back(list[i]);
    g_free(list);
    g_variant_unref(v);
    return Json{{ignoreHosts, hosts}};
}

Json exceptionsFor(const std::vector<std::string>& bypass) {
    return Json{{ignoreHosts, bypass}};
}

std::vector<Command> restoreExceptions(const Json& saved) {
    const Json& hosts = J::get(saved, ignoreHosts);
    if (!hosts.is_array()) return {};
    std::vector<std::string> texts;
    for (const auto& h : hosts) {
        if (!h.is_string()) return {};
        texts.push_back(h.get<std::string>());
    }
    std::vector<const gchar*> list;
    for (const auto& t : texts) list.push_back(t.c_str());
    return {set(schema, ignoreHosts, g_variant_new_strv(list.data(), gssize(list.size())))};
}

}  // namespace

const DesktopService& gnomeService() {
    // Never destroyed: a worker may still read it while the program's statics go.
    static const DesktopService& s =
        *new DesktopService{"GNOME",   {"gsettings"}, get,           switchOn,
                            switchOff, exceptions,    exceptionsFor, restoreExceptions};
    return s;
}

}  // namespace SysProxy
