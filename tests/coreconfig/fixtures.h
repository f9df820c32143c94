#pragma once
// Server configurations shaped like the ones the subscription parser makes.
#include <memory>
#include <string>

#include "storage/json.h"
#include "subscription/profile.h"

namespace fixtures {

// JSON text of a test fixture; aborts the test binary on a typo in the fixture itself.
inline Json json(const std::string& text) {
    auto v = J::parse(text);
    if (!v) throw std::runtime_error("bad fixture: " + text);
    return *v;
}

// The configuration of a vless:// link: "proxy", "direct", "block" and the link's two rules.
inline Json linkConfig(const std::string& host = "vpn.example.org", int port = 443,
                       const std::string& network = "tcp", const std::string& security = "none") {
    Json stream = {{"network", network}, {"security", security}};
    if (network == "ws") stream["wsSettings"] = {{"path", "/ws"}, {"host", host}};
    if (security == "tls")
        stream["tlsSettings"] = {{"serverName", host}, {"fingerprint", "chrome"}};
    return {
        {"outbounds",
         Json::array(
             {{{"tag", "proxy"},
               {"protocol", "vless"},
               {"settings",
                {{"vnext", Json::array({{{"address", host},
                                         {"port", port},
                                         {"users", Json::array({{{"id",
                                                                  "6f1c4b5e-3a1d-4c59-9d4e-"
                                                                  "2b7a1f0c8e11"},
                                                                 {"encryption", "none"}}})}}})}}},
               {"streamSettings", stream}},
              {{"tag", "direct"}, {"protocol", "freedom"}},
              {{"tag", "block"}, {"protocol", "blackhole"}}})},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           Json::array({{{"type", "field"},
                         {"ip", Json::array({"geoip:private"})},
                         {"outboundTag", "direct"}},
                        {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}},
    };
}

inline std::shared_ptr<Profile> profile(Json config, const std::string& name = "Нидерланды") {
    auto p = std::make_shared<Profile>();
    p->tag = "p0";
    p->name = name;
    p->setConfig(std::move(config));
    return p;
}

}  // namespace fixtures
