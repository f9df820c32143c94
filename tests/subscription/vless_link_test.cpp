#include "subscription/vless_link.h"

#include <gtest/gtest.h>

namespace {

Json parsed(const char* text) {
    return Json::parse(text);
}

const Json& proxyOutbound(const Profile& p) {
    return p.config()["outbounds"][0];
}

}  // namespace

// The whole tree of the simplest link: defaults everywhere, three outbounds, the routing.
TEST(VlessLink, DefaultsGiveTheWholeConfiguration) {
    auto p = Sub::fromVless("vless://u@h", 7);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tag, "p7");
    EXPECT_EQ(p->name, "h");
    EXPECT_EQ(p->kind, "tcp/none");
    EXPECT_EQ(p->pingHost, "h");
    EXPECT_EQ(p->pingPort, 443);
    EXPECT_EQ(p->config(), parsed(R"({
      "outbounds": [
        {"tag": "proxy", "protocol": "vless",
         "settings": {"vnext": [{"address": "h", "port": 443,
                                 "users": [{"id": "u", "encryption": "none"}]}]},
         "streamSettings": {"network": "tcp", "security": "none"}},
        {"tag": "direct", "protocol": "freedom"},
        {"tag": "block", "protocol": "blackhole"}
      ],
      "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
        {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}
      ]}
    })"));
    EXPECT_EQ(p->route(), Profile::routeHash(p->config()));
}

TEST(VlessLink, LinkCases) {
    struct Case {
        const char* link;
        const char* name;
        const char* kind;
        const char* host;
        int64_t port;
        const char* stream;  // the whole "streamSettings"
        const char* user;    // the whole user object
    } cases[] = {
        {"vless://id@front.example:8443?type=ws&security=tls&sni=&host=cdn.example#WS", "WS",
         "ws/tls", "front.example", 8443,
         R"({"network":"ws","security":"tls",
             "wsSettings":{"path":"/","host":"cdn.example"},
             "tlsSettings":{"serverName":"cdn.example","fingerprint":"chrome"}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=ws&security=tls&sni=real.example&host=cdn.example&fp=firefox&"
         "path=%2Fa%20b",
         "h", "ws/tls", "h", 443,
         R"({"network":"ws","security":"tls",
             "wsSettings":{"path":"/a b","host":"cdn.example"},
             "tlsSettings":{"serverName":"real.example","fingerprint":"firefox"}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=grpc&security=tls", "h", "grpc/tls", "h", 443,
         R"({"network":"grpc","security":"tls","grpcSettings":{"serviceName":""},
             "tlsSettings":{"serverName":"","fingerprint":"chrome"}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=grpc&serviceName=svc", "h", "grpc/none", "h", 443,
         R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"svc"}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=xhttp&security=tls&path=/x&host=cdn", "h", "xhttp/tls", "h", 443,
         R"({"network":"xhttp","security":"tls",
             "xhttpSettings":{"path":"/x","mode":"auto","host":"cdn"},
             "tlsSettings":{"serverName":"cdn","fingerprint":"chrome"}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=xhttp&mode=packet-up", "h", "xhttp/none", "h", 443,
         R"({"network":"xhttp","security":"none",
             "xhttpSettings":{"path":"/","mode":"packet-up","host":""}})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h:2053?security=reality&sni=www.example&pbk=KEY&sid=ab12&"
         "flow=xtls-rprx-vision&encryption=aes",
         "h", "tcp/reality", "h", 2053,
         R"({"network":"tcp","security":"reality",
             "realitySettings":{"serverName":"www.example","fingerprint":"chrome",
                                "publicKey":"KEY","shortId":"ab12","spiderX":"/"}})",
         R"({"id":"id","encryption":"none","flow":"xtls-rprx-vision"})"},
        // Reality takes no fallback from "host"; fp and spx given.
        {"vless://id@h?security=reality&host=cdn&fp=safari&spx=%2Fs", "h", "tcp/reality", "h", 443,
         R"({"network":"tcp","security":"reality",
             "realitySettings":{"serverName":"","fingerprint":"safari",
                                "publicKey":"","shortId":"","spiderX":"/s"}})",
         R"({"id":"id","encryption":"none"})"},
        // Exact, case-sensitive names and values.
        {"vless://id@h?type=GRPC&Security=tls&serviceName=s", "h", "GRPC/none", "h", 443,
         R"({"network":"GRPC","security":"none"})", R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?security=TLS&type=WS", "h", "WS/TLS", "h", 443,
         R"({"network":"WS","security":"TLS"})", R"({"id":"id","encryption":"none"})"},
        // An empty flow writes nothing; an empty type keeps the default.
        {"vless://id@h?flow=&type=", "h", "tcp/none", "h", 443,
         R"({"network":"tcp","security":"none"})", R"({"id":"id","encryption":"none"})"},
        // The last occurrence wins, also over an earlier non-empty one; an item without "="
        // is empty.
        {"vless://id@h?security=reality&sni=a&sid=1&sni=b&sid", "h", "tcp/reality", "h", 443,
         R"({"network":"tcp","security":"reality",
             "realitySettings":{"serverName":"b","fingerprint":"chrome",
                                "publicKey":"","shortId":"","spiderX":"/"}})",
         R"({"id":"id","encryption":"none"})"},
        // "+" stays "+"; an escaped "&" and "=" stay inside the value; a malformed escape stays.
        {"vless://id@h?type=ws&path=/a+b%26c%3Dd&host=x%zz", "h", "ws/none", "h", 443,
         R"({"network":"ws","security":"none","wsSettings":{"path":"/a+b&c=d","host":"x%zz"}})",
         R"({"id":"id","encryption":"none"})"},
        // Unescaped blanks, Cyrillic and "|" in values parse thanks to the encoding pass.
        {"vless://id@h?type=ws&path=/путь до|x&host=хост", "h", "ws/none", "h", 443,
         R"({"network":"ws","security":"none","wsSettings":{"path":"/путь до|x","host":"хост"}})",
         R"({"id":"id","encryption":"none"})"},
        // Value bytes that are not UTF-8 stay escaped rather than break the configuration.
        {"vless://id@h?type=ws&path=/%FF", "h", "ws/none", "h", 443,
         R"({"network":"ws","security":"none","wsSettings":{"path":"/%FF","host":""}})",
         R"({"id":"id","encryption":"none"})"},
        // Names: escapes decoded, a malformed escape keeps the raw name, empty falls back to
        // the host, only the first "#" splits.
        {"vless://id@h#A%20B", "A B", "tcp/none", "h", 443,
         R"({"network":"tcp","security":"none"})", R"({"id":"id","encryption":"none"})"},
        {"vless://id@h#100%", "100%", "tcp/none", "h", 443,
         R"({"network":"tcp","security":"none"})", R"({"id":"id","encryption":"none"})"},
        {"vless://id@h#a%ZZ%20b", "a%ZZ%20b", "tcp/none", "h", 443,
         R"({"network":"tcp","security":"none"})", R"({"id":"id","encryption":"none"})"},
        {"vless://id@h#%FF", "%FF", "tcp/none", "h", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h#", "h", "tcp/none", "h", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"id","encryption":"none"})"},
        // Raw bytes that are not UTF-8 become U+FFFD, so the name can always be encoded.
        {"vless://id@h#a\xff"
         "b%20c",
         "a\xef\xbf\xbd"
         "b c",
         "tcp/none", "h", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"id","encryption":"none"})"},
        {"vless://id@h?type=ws#a#b c|🇩🇪", "a#b c|🇩🇪", "ws/none", "h", 443,
         R"({"network":"ws","security":"none","wsSettings":{"path":"/","host":""}})",
         R"({"id":"id","encryption":"none"})"},
        // User info: decoded; undecodable or absent gives "".
        {"vless://a%2Db:c@h", "h", "tcp/none", "h", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"a-b:c","encryption":"none"})"},
        {"vless://a%zz@h", "h", "tcp/none", "h", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"","encryption":"none"})"},
        {"vless://h:80", "h", "tcp/none", "h", 80, R"({"network":"tcp","security":"none"})",
         R"({"id":"","encryption":"none"})"},
        // An empty host is a host: the name stays empty, nothing can be probed.
        {"vless://u@:8443?type=ws", "", "ws/none", "", 8443,
         R"({"network":"ws","security":"none","wsSettings":{"path":"/","host":""}})",
         R"({"id":"u","encryption":"none"})"},
        {"vless://u@#N", "N", "tcp/none", "", 443, R"({"network":"tcp","security":"none"})",
         R"({"id":"u","encryption":"none"})"},
        {"vless:///p?security=tls", "", "tcp/tls", "", 443,
         R"({"network":"tcp","security":"tls",
             "tlsSettings":{"serverName":"","fingerprint":"chrome"}})",
         R"({"encryption":"none","id":""})"},
        // IPv6 literals lose their URL brackets.
        {"vless://u@[2001:db8::1]:443", "2001:db8::1", "tcp/none", "2001:db8::1", 443,
         R"({"network":"tcp","security":"none"})", R"({"id":"u","encryption":"none"})"},
        // Leading and trailing "/" of the kind are trimmed.
        {"vless://u@h?type=/x/&security=/", "h", "x", "h", 443,
         R"({"network":"/x/","security":"/"})", R"({"id":"u","encryption":"none"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto p = Sub::fromVless(c.link, 0);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name, c.name);
        EXPECT_NE(J::str(p->name), "null");
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->pingHost, c.host);
        EXPECT_EQ(p->pingPort, c.port);
        const Json& proxy = proxyOutbound(*p);
        const Json& vnext = proxy["settings"]["vnext"][0];
        EXPECT_EQ(vnext["address"], c.host);
        EXPECT_EQ(vnext["port"], c.port);
        EXPECT_EQ(proxy["streamSettings"], parsed(c.stream));
        EXPECT_EQ(vnext["users"], Json::array({parsed(c.user)}));
        EXPECT_EQ(p->config()["outbounds"].size(), 3u);
        EXPECT_FALSE(p->route().empty());
    }
}

TEST(VlessLink, LinksWithoutAUsableHostGiveNothing) {
    // A good parse first: the per-thread URL handle must not resolve the next link against it.
    ASSERT_TRUE(Sub::fromVless("vless://u@h/p?type=ws", 0));
    for (const char* link : {
             "vless:u@h",          // no authority, so no host component
             "vless:/h",           // the same, although the URL parser would take h
             "vless",              //
             "",                   //
             "://u@h",             // no scheme
             "x y://u@h",          // not a scheme, nor a path relative to the link before
             "u@h:443",            //
             "vless://u@h:65536",  // no such port
             "vless://u@h:4x",     //
             "vless://u@[::1",     // unterminated IPv6 literal
             "vless://u@%FF",      // a host whose bytes are not UTF-8
             "vless://u@127.0.0.1%00.evil.example",  // a NUL: no host at all
             "vless://u@:99999",                     // empty host, bad port
         }) {
        EXPECT_FALSE(Sub::fromVless(link, 0)) << link;
    }
}

// U+0000 is valid UTF-8: an escaped NUL decodes like any other byte.
TEST(VlessLink, EscapedNulIsDecoded) {
    auto p = Sub::fromVless("vless://a%00b@h?type=ws&path=%2Fa%00b&host=c%00d#N%00M", 0);
    ASSERT_TRUE(p);
    using namespace std::string_literals;
    EXPECT_EQ(p->name, "N\0M"s);
    const Json& proxy = proxyOutbound(*p);
    EXPECT_EQ(proxy["settings"]["vnext"][0]["users"][0]["id"], "a\0b"s);
    EXPECT_EQ(proxy["streamSettings"]["wsSettings"], (Json{{"path", "/a\0b"s}, {"host", "c\0d"s}}));
    EXPECT_NE(J::str(p->config()), "null");
}

TEST(VlessLink, KeyIsAddressPortAndRouteFingerprint) {
    auto p = Sub::fromVless(
        "vless://0b7e-id@203.0.113.7:8443?type=ws&security=tls&host=front.example&path=%2Fws#"
        "Name",
        0);
    ASSERT_TRUE(p);
    // Worked out apart from this code: python3's json.dumps(sort_keys=True,
    // separators=(",", ":"), ensure_ascii=False) of [outbounds, routing] as the link must give
    // them, hashed with 64-bit FNV-1a in a few lines of python.
    EXPECT_EQ(p->key(), "203.0.113.7:8443#c53908da412c99bc");
}

TEST(VlessLink, KeysFollowOutboundsNotNames) {
    const std::string base = "vless://u@h:443?security=reality&pbk=K&sid=01";
    auto a = Sub::fromVless(base + "#Один", 0);
    auto b = Sub::fromVless(base + "#Two", 5);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->name, b->name);
    EXPECT_EQ(a->key(), b->key());
    for (const std::string& other : {
             std::string("vless://u@h:443?security=reality&pbk=K&sid=02"),
             std::string("vless://v@h:443?security=reality&pbk=K&sid=01"),
             std::string("vless://u@h:443?security=reality&pbk=K&sid=01&flow=x"),
             std::string("vless://u@h:444?security=reality&pbk=K&sid=01"),
             std::string("vless://u@g:443?security=reality&pbk=K&sid=01"),
         }) {
        auto c = Sub::fromVless(other, 0);
        ASSERT_TRUE(c) << other;
        EXPECT_NE(c->key(), a->key()) << other;
        EXPECT_NE(c->route(), a->route()) << other;
    }
    // Parameters that are not read change nothing.
    auto d = Sub::fromVless(base + "&encryption=zz&headerType=http", 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->key(), a->key());
}
