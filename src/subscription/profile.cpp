#include "subscription/profile.h"

#include <cstdio>

void Profile::setConfig(Json config) {
    config_ = std::move(config);
    route_ = routeHash(config_);
}

std::string Profile::key() const {
    return pingHost + ":" + std::to_string(pingPort) + "#" + route_;
}

std::string Profile::routeHash(const Json& config) {
    // nlohmann's objects are ordered maps, so the text has its keys sorted at every level. The
    // two-element array is written piecewise, which spares a deep copy of both members.
    std::string text = "[";
    try {
        text += J::get(config, "outbounds").dump(-1, ' ', false, Json::error_handler_t::strict);
        text += ',';
        text += J::get(config, "routing").dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "";
    }
    text += ']';
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : text) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
    return buf;
}
