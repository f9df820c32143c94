#include "launcher.h"

namespace Launcher {

using nlohmann::json;

namespace {

const json& member(const json& obj, const char* key) {
    static const json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

std::string text(const json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

std::string name(const char* kind, const json& item, size_t index) {
    std::string tag = text(member(item, "tag"));
    return tag.empty() ? std::string(kind) + " #" + std::to_string(index)
                       : std::string(kind) + " \"" + tag + "\"";
}

void checkStream(const std::string& who, const json& item, std::vector<std::string>& out) {
    const json& stream = member(item, "streamSettings");
    std::string security = text(member(stream, "security"));
    if (!security.empty() && security != "none" && security != "tls")
        out.push_back(who + " asks for security \"" + security +
                      "\", which v2ray 4 does not have (it would connect without it)");
    std::string network = text(member(stream, "network"));
    if (!network.empty() && network != "tcp" && network != "ws" && network != "h2")
        out.push_back(who + " asks for the transport \"" + network +
                      "\", which v2ray 4 does not have");
    // v2ray 4 ignores the chaining member and would dial the server directly.
    const json& dialer = member(member(stream, "sockopt"), "dialerProxy");
    if (!dialer.is_null())
        out.push_back(who + " asks to be chained through \"" + text(dialer) +
                      "\" (dialerProxy), which v2ray 4 does not have (it would connect directly)");
}

void checkFlow(const std::string& who, const json& user, std::vector<std::string>& out) {
    std::string flow = text(member(user, "flow"));
    if (!flow.empty())
        out.push_back(who + " asks for the flow \"" + flow + "\", which v2ray 4 does not have");
}

void checkUsers(const std::string& who, const json& list, const char* usersKey,
                std::vector<std::string>& out) {
    if (!list.is_array()) return;
    for (const json& server : list) {
        const json& users = member(server, usersKey);
        if (!users.is_array()) continue;
        for (const json& u : users) checkFlow(who, u, out);
    }
}

}  // namespace

std::vector<std::string> unsupported(const json& config) {
    std::vector<std::string> out;
    const json& outbounds = member(config, "outbounds");
    if (outbounds.is_array()) {
        for (size_t i = 0; i < outbounds.size(); ++i) {
            const json& ob = outbounds[i];
            if (!ob.is_object()) continue;
            std::string who = name("outbound", ob, i);
            checkStream(who, ob, out);
            const json& settings = member(ob, "settings");
            checkFlow(who, settings, out);
            checkUsers(who, member(settings, "vnext"), "users", out);
            checkUsers(who, member(settings, "servers"), "users", out);
        }
    }
    const json& inbounds = member(config, "inbounds");
    if (inbounds.is_array()) {
        for (size_t i = 0; i < inbounds.size(); ++i) {
            const json& in = inbounds[i];
            if (!in.is_object()) continue;
            std::string who = name("inbound", in, i);
            if (text(member(in, "protocol")) == "tun")
                out.push_back(who + " is a \"tun\" inbound, which v2ray 4 does not have");
            checkStream(who, in, out);
            const json& clients = member(member(in, "settings"), "clients");
            if (clients.is_array())
                for (const json& c : clients) checkFlow(who, c, out);
        }
    }
    return out;
}

std::vector<std::string> dropQuicSniffing(json& config) {
    std::vector<std::string> notes;
    if (!config.is_object()) return notes;
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return notes;
    for (size_t i = 0; i < inbounds->size(); ++i) {
        json& in = (*inbounds)[i];
        if (!in.is_object()) continue;
        auto sniffing = in.find("sniffing");
        if (sniffing == in.end() || !sniffing->is_object()) continue;
        auto list = sniffing->find("destOverride");
        if (list == sniffing->end() || !list->is_array()) continue;
        json kept = json::array();
        for (const json& v : *list)
            if (v != "quic") kept.push_back(v);
        if (kept.size() == list->size()) continue;
        *list = std::move(kept);
        notes.push_back("removed the sniffing value \"quic\" from " + name("inbound", in, i) +
                        ": v2ray 4 does not know it");
    }
    return notes;
}

}  // namespace Launcher
