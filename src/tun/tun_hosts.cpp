#include "tun/tun_hosts.h"

#include <arpa/inet.h>

#include "text/unicode_text.h"

namespace TunHosts {

namespace {
bool ipLiteral(const std::string& s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void candidate(const Json& value, std::set<std::string>& out) {
    std::string text = S(value);
    if (text.empty() || ipLiteral(text)) return;
    out.insert(Text::lower(text));
}

void addressOf(const Json& obj, std::set<std::string>& out) {
    if (obj.is_object()) candidate(J::get(obj, "address"), out);
}
}  // namespace

std::set<std::string> domains(const Json& config) {
    std::set<std::string> out;
    const Json& outbounds = J::get(config, "outbounds");
    if (!outbounds.is_array()) return out;

    for (const Json& ob : outbounds) {
        const Json& settings = J::get(ob, "settings");
        if (!settings.is_object()) continue;
        addressOf(settings, out);
        for (const char* key : {"vnext", "servers"}) {
            const Json& list = J::get(settings, key);
            if (!list.is_array()) continue;
            for (const Json& server : list) addressOf(server, out);
        }
    }

    for (const Json& ob : outbounds) {
        const Json& stream = J::get(ob, "streamSettings");
        if (!stream.is_object()) continue;
        const Json& xhttp = stream.contains("xhttpSettings") ? J::get(stream, "xhttpSettings")
                                                             : J::get(stream, "splithttpSettings");
        if (!xhttp.is_object()) continue;
        addressOf(J::get(xhttp, "downloadSettings"), out);
        addressOf(J::get(J::get(xhttp, "extra"), "downloadSettings"), out);
    }
    return out;
}

}  // namespace TunHosts
