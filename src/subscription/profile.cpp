#include "subscription/profile.h"

#include <cstdio>

const Json& Profile::config() const {
    std::call_once(built_, [this] {
        if (!build_) return;
        config_ = build_();
        build_ = nullptr;
    });
    return config_;
}

void Profile::setConfig(Json config) {
    build_ = nullptr;
    config_ = std::move(config);
    route_ = routeHash(config_);
}

void Profile::setConfigBuilder(std::function<Json()> build, std::string route) {
    build_ = std::move(build);
    config_ = Json::object();
    route_ = std::move(route);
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
