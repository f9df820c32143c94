#include "subscription/vless_link.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "text/unicode_text.h"

namespace Sub {
namespace {

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One URL handle per thread, cleared before every link: a subscription holds thousands of links.
CURLU* urlHandle() {
    thread_local std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    if (handle) curl_url_set(handle.get(), CURLUPART_URL, nullptr, 0);
    return handle.get();
}

// Null when the part is absent.
CurlText part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return nullptr;
    return CurlText(out);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool kept(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view set = "!$&'()*+,/:;=?@[]%-._~";
    return set.find(char(c)) != std::string_view::npos;
}

// Everything outside the URL characters becomes %XX of its bytes, so spaces, Cyrillic text or
// "|" in parameter values still parse. Existing escapes pass through.
void encodeInto(std::string_view in, std::string& out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.reserve(in.size() + 16);
    for (unsigned char c : in) {
        if (kept(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// Percent-decoding; malformed escapes stay as they are. Nothing when the bytes are not UTF-8.
std::optional<std::string> decode(std::string_view s) {
    if (s.find('%') == std::string_view::npos) return std::string(s);
    int len = 0;
    char* out = curl_easy_unescape(nullptr, s.data(), int(s.size()), &len);
    if (!out) return std::nullopt;
    std::string text(out, size_t(len));
    curl_free(out);
    if (!Text::validUtf8(text)) return std::nullopt;
    return text;
}

// Strict form for the id and the name: a malformed escape also fails.
std::optional<std::string> decodeStrict(std::string_view s) {
    for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    }
    return decode(s);
}

// The only query parameters read; anything else in the query is skipped without decoding.
enum Param { Type, Security, Flow, ServiceName, Path, Host, Mode, Sni, Fp, Pbk, Sid, Spx, Count };
constexpr std::array<std::string_view, Count> paramNames = {
    "type", "security", "flow", "serviceName", "path", "host",
    "mode", "sni",      "fp",   "pbk",         "sid",  "spx",
};

struct Query {
    std::array<std::string, Count> value;

    // Items split on "&" and the first "="; the last occurrence of a name wins.
    explicit Query(std::string_view raw) {
        while (true) {
            size_t amp = raw.find('&');
            std::string_view item = raw.substr(0, amp);
            size_t eq = item.find('=');
            std::string_view rawName = item.substr(0, eq);
            std::optional<std::string> name = decode(rawName);
            if (name) {
                for (size_t k = 0; k < Count; ++k) {
                    if (*name != paramNames[k]) continue;
                    std::string_view rawValue =
                        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
                    // After the encoding pass the raw text is plain ASCII: it stands in for a
                    // value whose bytes are not UTF-8, which no configuration could carry.
                    std::optional<std::string> v = decode(rawValue);
                    value[k] = v ? std::move(*v) : std::string(rawValue);
                    break;
                }
            }
            if (amp == std::string_view::npos) break;
            raw.remove_prefix(amp + 1);
        }
    }

    std::string q(Param k, std::string_view def) const {
        return value[k].empty() ? std::string(def) : value[k];
    }
};

// The parts of the configuration that do not depend on the link.
const Json& directAndBlock() {
    static const Json& v = *new Json(Json::array({
        {{"tag", "direct"}, {"protocol", "freedom"}},
        {{"tag", "block"}, {"protocol", "blackhole"}},
    }));
    return v;
}

const Json& routing() {
    static const Json& v = *new Json{
        {"domainStrategy", "IPIfNonMatch"},
        {"rules",
         Json::array({
             {{"type", "field"}, {"ip", Json::array({"geoip:private"})}, {"outboundTag", "direct"}},
             {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}},
         })},
    };
    return v;
}

// What a link says about its server, enough to make its configuration again.
struct Fields {
    std::string host, id, network, security, flow;
    int64_t port = 443;
    std::vector<std::string> transport;       // the values of the transport object, if any
    std::vector<std::string> securityValues;  // the values of the security object, if any
};

Json config(const Fields& f) {
    Json user = {{"id", f.id}, {"encryption", "none"}};
    if (!f.flow.empty()) user["flow"] = f.flow;

    const auto& t = f.transport;
    Json stream = {{"network", f.network}, {"security", f.security}};
    if (f.network == "grpc" && t.size() == 1) {
        stream["grpcSettings"] = {{"serviceName", t[0]}};
    } else if (f.network == "ws" && t.size() == 2) {
        stream["wsSettings"] = {{"path", t[0]}, {"host", t[1]}};
    } else if (f.network == "xhttp" && t.size() == 3) {
        stream["xhttpSettings"] = {{"path", t[0]}, {"mode", t[1]}, {"host", t[2]}};
    }
    const auto& v = f.securityValues;
    if (f.security == "reality" && v.size() == 5) {
        stream["realitySettings"] = {
            {"serverName", v[0]}, {"fingerprint", v[1]}, {"publicKey", v[2]},
            {"shortId", v[3]},    {"spiderX", v[4]},
        };
    } else if (f.security == "tls" && v.size() == 2) {
        stream["tlsSettings"] = {{"serverName", v[0]}, {"fingerprint", v[1]}};
    }

    Json proxy = {
        {"tag", "proxy"},
        {"protocol", "vless"},
        {"settings",
         {{"vnext", Json::array({{{"address", f.host},
                                  {"port", f.port},
                                  {"users", Json::array({std::move(user)})}}})}}},
        {"streamSettings", std::move(stream)},
    };
    Json outbounds = Json::array();
    outbounds.push_back(std::move(proxy));
    for (const Json& o : directAndBlock()) outbounds.push_back(o);
    return {{"outbounds", std::move(outbounds)}, {"routing", routing()}};
}

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::shared_ptr<Profile> fromVless(std::string_view link, size_t index) {
    size_t hash = link.find('#');
    // The name is the one part that skips the encoding pass, so bytes that are not UTF-8 are
    // replaced here: otherwise the name could not be encoded and the list holding it would be
    // written as "null".
    std::string rawName =
        hash == std::string_view::npos ? "" : Text::repairUtf8(link.substr(hash + 1));
    std::string url;
    encodeInto(link.substr(0, hash), url);

    // A host component needs an authority: "scheme://". The URL parser is laxer than that
    // ("vless:/h" gives host h) and, on the other hand, refuses an empty host, which a link
    // may carry ("vless://id@:443"). So the authority is found here, and an empty host is
    // parsed with a stand-in.
    size_t colon = url.find(':');
    if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0) return nullptr;
    size_t authority = colon + 3;
    size_t authorityEnd = url.find_first_of("/?", authority);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    size_t at = url.rfind('@', authorityEnd - 1);
    size_t hostStart = at != std::string::npos && at >= authority ? at + 1 : authority;
    bool emptyHost = hostStart == authorityEnd || url[hostStart] == ':';
    if (emptyHost) url.insert(hostStart, "h");

    CURLU* u = urlHandle();
    if (!u || curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;

    std::string host;
    if (!emptyHost) {
        CurlText h = part(u, CURLUPART_HOST);
        if (!h) return nullptr;
        std::string_view hv = h.get();
        // An IPv6 literal goes to the core and to the probes without its URL brackets.
        if (hv.size() >= 2 && hv.front() == '[' && hv.back() == ']')
            hv = hv.substr(1, hv.size() - 2);
        // The parser decodes the host; bytes that are not UTF-8, or a NUL (which every resolver
        // would read as the end of the name), name no server.
        if (!Text::validUtf8(hv) || hv.find('\0') != std::string_view::npos) return nullptr;
        host = hv;
    }

    std::string id;
    if (CurlText user = part(u, CURLUPART_USER)) {
        std::string userInfo = user.get();
        if (CurlText password = part(u, CURLUPART_PASSWORD)) {
            userInfo += ':';
            userInfo += password.get();
        }
        id = decodeStrict(userInfo).value_or("");
    }

    int64_t port = 443;
    if (CurlText p = part(u, CURLUPART_PORT)) {
        std::string_view pv = p.get();
        int64_t n = 0;
        auto [end, ec] = std::from_chars(pv.data(), pv.data() + pv.size(), n);
        if (ec == std::errc() && end == pv.data() + pv.size()) port = n;
    }

    std::string name = decodeStrict(rawName).value_or(rawName);
    if (name.empty()) name = host;

    CurlText rawQuery = part(u, CURLUPART_QUERY);
    const Query query(rawQuery ? std::string_view(rawQuery.get()) : std::string_view());

    Fields f;
    f.host = host;
    f.port = port;
    f.id = std::move(id);
    f.network = query.q(Type, "tcp");
    f.security = query.q(Security, "none");
    f.flow = query.value[Flow];
    if (f.network == "grpc") {
        f.transport = {query.value[ServiceName]};
    } else if (f.network == "ws") {
        f.transport = {query.q(Path, "/"), query.value[Host]};
    } else if (f.network == "xhttp") {
        f.transport = {query.q(Path, "/"), query.q(Mode, "auto"), query.value[Host]};
    }
    if (f.security == "reality") {
        f.securityValues = {query.value[Sni], query.q(Fp, "chrome"), query.value[Pbk],
                            query.value[Sid], query.q(Spx, "/")};
    } else if (f.security == "tls") {
        f.securityValues = {query.q(Sni, query.value[Host]), query.q(Fp, "chrome")};
    }
    std::string kind = f.network + "/" + f.security;

    auto profile = std::make_shared<Profile>();
    profile->tag = "p" + std::to_string(index);
    profile->name = std::move(name);
    // The tree is made once for its fingerprint and again only when someone reads it.
    std::string route = Profile::routeHash(config(f));
    profile->setConfigBuilder([f = std::move(f)] { return config(f); }, std::move(route));
    profile->kind = trimSlashes(kind);
    profile->pingHost = std::move(host);
    profile->pingPort = port;
    return profile;
}

}  // namespace Sub
