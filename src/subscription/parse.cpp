#include "subscription/parse.h"

#include "subscription/vless_link.h"
#include "text/unicode_text.h"

namespace Sub {

namespace {
std::string stripSlashes(const std::string& s) {
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of('/') - b + 1);
}

std::vector<ProfilePtr> parseJson(std::string_view t) {
    std::vector<ProfilePtr> list;
    // J::parse also refuses documents nested too deep to copy or encode safely.
    std::optional<Json> doc = J::parse(t);
    if (!doc || !doc->is_array()) return list;
    for (Json& element : *doc) {
        if (list.size() >= maxServers) break;
        if (!element.is_object()) continue;
        std::string name;
        auto remarks = element.find("remarks");
        if (remarks != element.end()) {
            name = S(*remarks);
        } else {
            name = "Сервер " + std::to_string(list.size() + 1);
        }
        name = std::string(Text::trim(name));
        if (isSeparator(name)) continue;
        auto p = std::make_shared<Profile>();
        p->tag = "p" + std::to_string(list.size());
        p->name = std::move(name);
        // The document is thrown away afterwards, so the entry moves instead of being copied.
        p->setConfig(std::move(element));
        fillMeta(*p);
        list.push_back(std::move(p));
    }
    return list;
}

std::vector<ProfilePtr> parseLinks(std::string_view text) {
    std::vector<ProfilePtr> list;
    std::string s = maybeBase64(text);
    std::string_view rest = s;
    while (!rest.empty() && list.size() < maxServers) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string cleaned;
        if (line.find('\r') != std::string_view::npos) {
            for (char c : line)
                if (c != '\r') cleaned.push_back(c);
            line = cleaned;
        }
        line = Text::trimBlanks(line);
        if (!line.starts_with("vless://")) continue;
        if (auto p = fromVless(line, list.size())) list.push_back(std::move(p));
    }
    return list;
}
}  // namespace

std::vector<ProfilePtr> parse(std::string_view text) {
    std::string_view t = Text::trim(text);
    if (t.starts_with('[')) {
        auto list = parseJson(t);
        if (!list.empty()) return list;
    }
    return parseLinks(text);
}

bool isSeparator(std::string_view name) {
    if (name.empty()) return true;
    std::string low = Text::lower(name);
    return low.find("ниже") != std::string::npos || low.find("израсходовано") != std::string::npos;
}

void fillMeta(Profile& profile) {
    const Json& outbounds = J::get(profile.config(), "outbounds");
    if (!outbounds.is_array()) return;
    for (const Json& element : outbounds) {
        if (!element.is_object() || S(J::get(element, "protocol")) != "vless") continue;
        const Json& settings = J::get(element, "settings");
        if (!settings.is_object()) continue;
        const Json* server = &settings;
        const Json& vnext = J::get(settings, "vnext");
        if (vnext.is_array() && !vnext.empty() && vnext.front().is_object())
            server = &vnext.front();
        std::string address = S(J::get(*server, "address"));
        // An address with a NUL in it names no host: every resolver would read only the text
        // before it.
        if (address.empty() || address.find('\0') != std::string::npos) continue;
        const Json& stream = J::get(element, "streamSettings");
        profile.pingHost = std::move(address);
        profile.pingPort = I(J::get(*server, "port"), 443);
        profile.kind =
            stripSlashes(S(J::get(stream, "network")) + "/" + S(J::get(stream, "security")));
        return;
    }
}

}  // namespace Sub
