#pragma once
// One server of the subscription. Shared between the list, the connection and the probes, and
// never copied; after it is published into a list nothing writes to it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "storage/json.h"

class Profile {
  public:
    std::string tag;
    std::string name;
    std::string kind;
    std::string pingHost;
    int64_t pingPort = 443;

    // Safe from any thread: a tree given as a builder is made on the first call.
    const Json& config() const;
    void setConfig(Json config);
    // A configuration made by `build` when it is first read, with the fingerprint `route` of
    // what it makes. A long list of share links then holds a few fields per server, not a
    // whole tree. Only before the profile is published.
    void setConfigBuilder(std::function<Json()> build, std::string route);
    // In-place change of the configuration; the fingerprint follows it.
    template <class F>
    void editConfig(F&& change) {
        config();
        // A change that throws half-way still leaves a fingerprint matching what is stored.
        struct Rehash {
            Profile& p;
            ~Rehash() { p.route_ = routeHash(p.config_); }
        } rehash{*this};
        change(config_);
    }

    const std::string& route() const { return route_; }
    // Identity of the server for latency figures and the selection: host:port#route.
    std::string key() const;
    // The display name without flags and symbols.
    std::string clean() const;

    // 64-bit FNV-1a of [outbounds, routing] as compact JSON with sorted keys, lower-case hex;
    // "" when that cannot be encoded.
    static std::string routeHash(const Json& config);

  private:
    mutable Json config_ = Json::object();
    mutable std::function<Json()> build_;  // cleared once it has run
    mutable std::once_flag built_;
    std::string route_;
};

using ProfilePtr = std::shared_ptr<Profile>;
