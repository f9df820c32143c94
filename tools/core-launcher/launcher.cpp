#include "launcher.h"

#include <algorithm>

#include "config_reader.h"

namespace Launcher {

using nlohmann::json;

namespace {

// The member the core would take for `key` (names are unique once folded, see readConfig).
json* find(json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    std::string want = foldName(key);
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (foldName(it.key()) == want) return &it.value();
    return nullptr;
}

void erase(json& obj, const char* key) {
    if (!obj.is_object()) return;
    std::string want = foldName(key);
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (foldName(it.key()) == want) {
            obj.erase(it);
            return;
        }
}

bool absent(const json* v) {
    return !v || v->is_null();
}

std::string text(const json* v) {
    if (absent(v)) return "";
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

// The core compares these values without regard to ASCII case.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool isString(const json* v) {
    return v && v->is_string();
}

// A string value, lower-cased, or "" when absent; `ok` false for any other type.
std::string value(const json* v, bool& ok) {
    ok = absent(v) || v->is_string();
    return ok && !absent(v) ? lower(v->get<std::string>()) : "";
}

class Reviewer {
  public:
    Review r;
    Backend backend;

    void refuse(const std::string& line) { r.refused.push_back(line); }
    void note(const std::string& line) { r.notes.push_back(line); }

    void stream(const std::string& who, json& ob, bool outbound) {
        json* stream = find(ob, "streamSettings");
        if (!stream || !stream->is_object()) return;
        bool ok;

        std::string security = value(find(*stream, "security"), ok);
        if (!ok || (security != "" && security != "none" && security != "tls"))
            refuse(who + " asks for security \"" + text(find(*stream, "security")) +
                   "\", which v2ray 4 does not have (it would connect without it)");

        std::string network = value(find(*stream, "network"), ok);
        if (ok && (network == "h2" || network == "http"))
            refuse(who + " asks for the transport \"" + text(find(*stream, "network")) +
                   "\", which current Xray releases no longer have");
        else if (!ok ||
                 (network != "" && network != "tcp" && network != "ws" && network != "websocket"))
            refuse(who + " asks for the transport \"" + text(find(*stream, "network")) +
                   "\", which v2ray 4 does not have");

        sockopt(who, *stream);
        tls(who, *stream);
        websocket(who, *stream, outbound);
    }

    // v2ray 4 knows none of these socket options and would go on without them.
    void sockopt(const std::string& who, json& stream) {
        json* so = find(stream, "sockopt");
        if (!so || !so->is_object()) return;
        json* dialer = find(*so, "dialerProxy");
        if (!absent(dialer) && !(isString(dialer) && dialer->get<std::string>().empty()))
            refuse(who + " asks to be chained through \"" + text(dialer) +
                   "\" (dialerProxy), which v2ray 4 does not have (it would connect directly)");
        json* iface = find(*so, "interface");
        if (backend.tunCore) {
            // The tun core's dialer binds to the interface and resolves by the strategy itself.
            if (!absent(iface) && !isString(iface))
                refuse(who + " names its interface by something other than a text");
            bool known;
            std::string strategy = value(find(*so, "domainStrategy"), known);
            if (!known || (strategy != "" && strategy != "asis" && strategy != "useip" &&
                           strategy != "useipv4" && strategy != "useipv6"))
                refuse(who + " asks to resolve its server as \"" +
                       text(find(*so, "domainStrategy")) +
                       "\" (sockopt.domainStrategy), which this core does not have");
            return;
        }
        if (!absent(iface) && !(isString(iface) && iface->get<std::string>().empty()))
            refuse(who + " asks to leave by the interface \"" + text(iface) +
                   "\" (sockopt.interface), which v2ray 4 does not have (it would leave by "
                   "the routing table's choice)");
        bool ok;
        std::string strategy = value(find(*so, "domainStrategy"), ok);
        if (!ok || (strategy != "" && strategy != "asis"))
            refuse(who + " asks to resolve its server as \"" + text(find(*so, "domainStrategy")) +
                   "\" (sockopt.domainStrategy), which v2ray 4 does not have (it would use the "
                   "system resolver)");
    }

    // The fingerprint only shapes the TLS client hello; v2ray 4 sends Go's own. The
    // encryption, the certificate check, the server name and ALPN stay the same.
    void tls(const std::string& who, json& stream) {
        json* settings = find(stream, "tlsSettings");
        if (!settings || !settings->is_object()) return;
        json* fp = find(*settings, "fingerprint");
        if (absent(fp)) return;
        static const char* const known[] = {"chrome", "firefox", "safari", "ios",    "android",
                                            "edge",   "360",     "qq",     "random", "randomized"};
        bool ok;
        std::string name = value(fp, ok);
        bool isKnown = name.empty() || std::any_of(std::begin(known), std::end(known),
                                                   [&](const char* k) { return name == k; });
        if (!ok || !isKnown) {
            refuse(who + " asks for the TLS fingerprint \"" + text(fp) +
                   "\", which is not one the launcher knows to be harmless to drop");
            return;
        }
        if (!name.empty())
            note("dropped the TLS fingerprint \"" + text(fp) + "\" of " + who +
                 ": v2ray 4 sends its own client hello");
        erase(*settings, "fingerprint");
    }

    // v2ray 4 has the WebSocket Host header only among the headers.
    void websocket(const std::string& who, json& stream, bool outbound) {
        json* ws = find(stream, "wsSettings");
        if (!ws || !ws->is_object()) return;
        json* host = find(*ws, "host");
        if (absent(host)) return;
        if (!host->is_string()) {
            refuse(who + " has a WebSocket host that is not a text: " + host->dump());
            return;
        }
        std::string name = host->get<std::string>();
        if (name.empty()) {
            erase(*ws, "host");
            return;
        }
        if (!outbound) {
            refuse(who + " asks to accept only the WebSocket host \"" + name +
                   "\", which v2ray 4 does not check");
            return;
        }
        json* headers = find(*ws, "headers");
        if (!headers) headers = &(*ws)["headers"];
        if (headers->is_null()) *headers = json::object();
        if (!headers->is_object()) {
            refuse(who + " has WebSocket headers that are not an object");
            return;
        }
        erase(*headers, "host");  // the host member wins over a Host header
        (*headers)["Host"] = name;
        erase(*ws, "host");
        note("translated the WebSocket host \"" + name + "\" of " + who +
             " into the header Host, which v2ray 4 sends");
    }

    void flow(const std::string& who, json* user) {
        if (!user || !user->is_object()) return;
        json* f = find(*user, "flow");
        if (!absent(f) && !(isString(f) && f->get<std::string>().empty()))
            refuse(who + " asks for the flow \"" + text(f) + "\", which v2ray 4 does not have");
    }

    void users(const std::string& who, json* servers, const char* usersKey) {
        if (!servers || !servers->is_array()) return;
        for (json& server : *servers) {
            json* list = find(server, usersKey);
            if (!list || !list->is_array()) continue;
            for (json& u : *list) flow(who, &u);
        }
    }

    void outbound(const std::string& who, json& ob) {
        if (!ob.is_object()) return;
        stream(who, ob, true);
        json* settings = find(ob, "settings");
        flow(who, settings);
        if (settings && settings->is_object()) {
            users(who, find(*settings, "vnext"), "users");
            users(who, find(*settings, "servers"), "users");
        }
        if (lower(text(find(ob, "protocol"))) == "freedom" && settings &&
            !absent(find(*settings, "fragment")))
            refuse(who +
                   " asks to fragment its TLS client hello (freedom.fragment), which "
                   "v2ray 4 does not do");
    }

    void inbound(const std::string& who, json& in) {
        if (!in.is_object()) return;
        if (lower(text(find(in, "protocol"))) == "tun") {
            if (!backend.tunCore) {
                refuse(who + " is a \"tun\" inbound, which v2ray 4 does not have");
                return;
            }
            // The tun core reads anything but a text as no interface at all.
            json* settings = find(in, "settings");
            json* out = settings ? find(*settings, "autoOutboundsInterface") : nullptr;
            if (!absent(out) && !isString(out))
                refuse(who +
                       " names the interface of the core's own connections by something "
                       "other than a text (autoOutboundsInterface)");
            return;
        }
        stream(who, in, false);
        json* settings = find(in, "settings");
        if (settings && settings->is_object())
            if (json* clients = find(*settings, "clients"); clients && clients->is_array())
                for (json& c : *clients) flow(who, &c);
        quicSniffing(who, in);
    }

    // v2ray 4 refuses the sniffing value "quic"; without it nothing is sniffed from QUIC.
    void quicSniffing(const std::string& who, json& in) {
        json* sniffing = find(in, "sniffing");
        if (!sniffing || !sniffing->is_object()) return;
        json* list = find(*sniffing, "destOverride");
        if (!list || !list->is_array()) return;
        json kept = json::array();
        for (const json& v : *list)
            if (!(v.is_string() && lower(v.get<std::string>()) == "quic")) kept.push_back(v);
        if (kept.size() == list->size()) return;
        *list = std::move(kept);
        note("removed the sniffing value \"quic\" from " + who + ": v2ray 4 does not know it");
    }

    // An IPv4-only (or IPv6-only) DNS: v2ray 4 has no query strategy, but each server's
    // expectIps drops the answers of the other family, for the core's own look-ups and for the
    // queries of the dns outbound alike.
    void dns(json& config) {
        json* dns = find(config, "dns");
        if (!dns || !dns->is_object()) return;
        bool ok = true;
        std::string global = family(find(*dns, "queryStrategy"), "dns", ok);
        json* servers = find(*dns, "servers");
        bool any = global != "both";
        if (servers && servers->is_array())
            for (json& s : *servers)
                if (s.is_object() && !absent(find(s, "queryStrategy"))) any = true;
        if (!ok || !any) {
            erase(*dns, "queryStrategy");
            return;
        }
        if (!servers) servers = &(*dns)["servers"];
        if (servers->is_null() || (servers->is_array() && servers->empty()))
            *servers = json::array({"localhost"});
        if (!servers->is_array()) {
            refuse("the DNS servers are not a list");
            return;
        }
        for (json& s : *servers) {
            if (s.is_string()) s = json{{"address", s}};
            if (!s.is_object()) continue;
            std::string own = family(find(s, "queryStrategy"), "a DNS server", ok);
            if (!ok) return;
            std::string f = own == "both" ? global : global == "both" ? own : global;
            if (own != "both" && global != "both" && own != global) {
                refuse("a DNS server asks for " + own + " answers while the DNS asks for " +
                       global + " answers only");
                return;
            }
            erase(s, "queryStrategy");
            if (f == "both") continue;
            if (!absent(find(s, "expectIps"))) {
                refuse("a DNS server with expectIps also asks for " + f +
                       " answers only (dns.queryStrategy), which v2ray 4 cannot combine");
                return;
            }
            erase(s, "expectIps");
            s["expectIps"] = json::array({f == "IPv4" ? "0.0.0.0/0" : "::/0"});
        }
        if (global != "both") hosts(*dns, global);
        erase(*dns, "queryStrategy");
        note(
            "translated the DNS query strategy into expectIps on every DNS server: v2ray 4 "
            "answers a query for the dropped family with nothing instead of an empty answer");
    }

    // "IPv4", "IPv6" or "both" for a query strategy; refuses what the core does not know.
    std::string family(const json* v, const std::string& who, bool& ok) {
        bool isText;
        std::string s = value(v, isText);
        if (isText && (s == "" || s == "useip")) return "both";
        if (isText && (s == "useipv4" || s == "useip4")) return "IPv4";
        if (isText && (s == "useipv6" || s == "useip6")) return "IPv6";
        refuse(who + " asks for the query strategy " + (v ? v->dump() : "") +
               ", which the launcher does not know");
        ok = false;
        return "both";
    }

    // A static address of the other family would still be answered (and v2ray 4 adds ::1 to
    // every 127.0.0.1).
    void hosts(json& dns, const std::string& f) {
        json* hosts = find(dns, "hosts");
        if (!hosts || !hosts->is_object()) return;
        for (auto it = hosts->begin(); it != hosts->end(); ++it) {
            std::string a = text(&it.value());
            bool v6 = a.find(':') != std::string::npos;
            if ((f == "IPv4" && (v6 || a == "127.0.0.1")) || (f == "IPv6" && !v6))
                refuse("the DNS host \"" + it.key() + "\" maps to " + a + ", which v2ray 4 " +
                       "would still answer although only " + f + " answers are asked for");
        }
    }

    // v2ray 4's balancers pick at random among their outbounds and know no fallback.
    void routing(json& config) {
        json* routing = find(config, "routing");
        if (!routing || !routing->is_object()) return;
        json* balancers = find(*routing, "balancers");
        if (!balancers || !balancers->is_array()) return;
        for (size_t i = 0; i < balancers->size(); ++i) {
            json& b = (*balancers)[i];
            if (!b.is_object()) continue;
            std::string who = name("balancer", b, i);
            json* strategy = find(b, "strategy");
            if (!absent(strategy)) {
                bool ok;
                std::string type = strategy->is_object() ? value(find(*strategy, "type"), ok) : "?";
                if (strategy->is_object() && ok && (type == "" || type == "random")) {
                    erase(b, "strategy");
                    note("dropped the strategy of " + who +
                         ": it is random, as v2ray 4's balancers always are");
                } else {
                    refuse(who + " asks for the strategy " + strategy->dump() +
                           ", which v2ray 4 does not have (it would pick at random)");
                }
            }
            json* fallback = find(b, "fallbackTag");
            if (!absent(fallback) && !(isString(fallback) && fallback->get<std::string>().empty()))
                refuse(who + " asks for the fallback \"" + text(fallback) +
                       "\" (fallbackTag), which v2ray 4 does not have");
        }
    }

    void observatory(json& config) {
        for (const char* key : {"observatory", "burstObservatory"})
            if (!absent(find(config, key)))
                refuse(std::string("the configuration asks for \"") + key +
                       "\" (probing the outbounds), which v2ray 4 does not have");
    }

    static std::string name(const std::string& kind, json& item, size_t index) {
        std::string tag = text(find(item, "tag"));
        return tag.empty() ? kind + " #" + std::to_string(index) : kind + " \"" + tag + "\"";
    }

    // The modern list and v2ray 4's legacy members ("outbound", "outboundDetour", ...).
    template <class F>
    void each(json& config, const char* kind, F&& check) {
        std::string k = kind;
        if (json* single = find(config, k.c_str()); single && single->is_object())
            check(name(k + " (legacy member \"" + k + "\")", *single, 0), *single);
        for (const std::string& key : {k + "s", k + "Detour"}) {
            json* list = find(config, key.c_str());
            if (!list || !list->is_array()) continue;
            std::string label = key == k + "s" ? k : k + " (legacy member \"" + key + "\")";
            for (size_t i = 0; i < list->size(); ++i) check(name(label, (*list)[i], i), (*list)[i]);
        }
    }
};

}  // namespace

Review review(json& config, const Backend& backend) {
    Reviewer v;
    v.backend = backend;
    v.each(config, "outbound", [&](const std::string& who, json& ob) { v.outbound(who, ob); });
    v.each(config, "inbound", [&](const std::string& who, json& in) { v.inbound(who, in); });
    v.dns(config);
    v.routing(config);
    v.observatory(config);
    return v.r;
}

}  // namespace Launcher
