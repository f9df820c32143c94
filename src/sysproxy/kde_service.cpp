// KDE Plasma's proxy settings in kioslaverc, read and written with kreadconfig5/kwriteconfig5 in
// the form Plasma's own settings module writes: ProxyType 1 for manual, each kind as the
// proxy's URL, a blank and the port ("http://127.0.0.1 10809"), the exceptions comma-separated.
#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "sysproxy/desktop_service.h"

namespace SysProxy {
namespace {

const std::string file = "kioslaverc";
const std::string group = "Proxy Settings";

enum ProxyType { noProxy = 0, manualProxy = 1 };

std::optional<std::string> read(Runner& runner, const std::string& key) {
    auto r = runner.run({"kreadconfig5", "--file", file, "--group", group, "--key", key});
    if (r.status != 0) return std::nullopt;
    std::string v = r.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

bool toInt(const std::string& text, int& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK) return "";
    std::string out = text;
    curl_free(text);
    return out;
}

// "URL PORT" or "URL" (the port then inside the URL, if anywhere).
void parseEntry(const std::string& value, State& s) {
    auto blank = value.find(' ');
    std::string url = value.substr(0, blank);
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                          CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME) == CURLUE_OK) {
        s.server = urlPart(u.get(), CURLUPART_HOST);
        if (!toInt(urlPart(u.get(), CURLUPART_PORT), s.port)) s.port = 0;
    } else {
        s.server = url;
    }
    if (blank != std::string::npos && !toInt(value.substr(blank + 1), s.port)) s.port = 0;
}

std::optional<State> get(Runner& runner, const std::string& kind) {
    auto type = read(runner, "ProxyType");
    if (!type) return std::nullopt;
    auto entry = read(runner, kind + "Proxy");
    if (!entry) return std::nullopt;
    int t = noProxy;
    if (!toInt(*type, t)) t = noProxy;

    State s;
    parseEntry(*entry, s);
    if (t == manualProxy) {
        s.enabled = !s.server.empty();
    } else if (t != noProxy) {
        // A configuration script, discovery or the environment: another proxy in force.
        s = State{true, "", 0};
    }
    return s;
}

Command write(const std::string& key, const std::string& value) {
    return {"kwriteconfig5", "--file", file, "--group", group, "--key", key, value};
}

std::string joined(const std::vector<std::string>& bypass) {
    std::string out;
    for (const auto& h : bypass) out += (out.empty() ? "" : ",") + h;
    return out;
}

std::vector<Command> switchOn(int http, int socks, const std::vector<std::string>& bypass) {
    const std::string h = std::to_string(http), so = std::to_string(socks);
    return {write("httpProxy", "http://127.0.0.1 " + h),
            write("httpsProxy", "http://127.0.0.1 " + h),
            write("socksProxy", "socks://127.0.0.1 " + so), write("NoProxyFor", joined(bypass)),
            // A reversed list would send only the exceptions through the proxy.
            write("ReversedException", "false"), write("ProxyType", std::to_string(manualProxy))};
}

std::vector<Command> switchOff() {
    return {write("ProxyType", std::to_string(noProxy))};
}

// The exceptions and whether they are reversed: switchOn writes both.
const char* const exceptionKeys[] = {"NoProxyFor", "ReversedException"};

std::optional<Json> exceptions(Runner& runner) {
    Json out = Json::object();
    for (const char* key : exceptionKeys) {
        auto v = read(runner, key);
        if (!v) return std::nullopt;
        out[key] = *v;
    }
    return out;
}

Json exceptionsFor(const std::vector<std::string>& bypass) {
    return Json{{"NoProxyFor", joined(bypass)}, {"ReversedException", "false"}};
}

std::vector<Command> restoreExceptions(const Json& saved) {
    std::vector<Command> out;
    for (const char* key : exceptionKeys) {
        const Json& v = J::get(saved, key);
        if (!v.is_string()) return {};
        // The value is the user's: "--" keeps one that starts with a dash from being an option.
        out.push_back({"kwriteconfig5", "--file", file, "--group", group, "--key", key, "--",
                       v.get<std::string>()});
    }
    return out;
}

}  // namespace

const DesktopService& kdeService() {
    // Never destroyed: a worker may still read it while the program's statics go.
    static const DesktopService& s =
        *new DesktopService{"KDE",         {"kreadconfig5", "kwriteconfig5"},
                            get,           switchOn,
                            switchOff,     exceptions,
                            exceptionsFor, restoreExceptions};
    return s;
}

}  // namespace SysProxy
