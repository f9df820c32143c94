#pragma once
// Small readers and writers over loosely typed configuration trees, shared by the builders.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json.h"

namespace Cfg::tree {

// Which protocols are not proxies, for the three purposes that ask.
enum class Exclusion {
    candidate,  // freedom, blackhole, dns, loopback and no protocol at all
    proxy,      // freedom, blackhole, dns, loopback
    binding,    // blackhole, dns, loopback
};
bool excluded(const std::string& protocol, Exclusion list);

inline std::string tagOf(const Json& v) {
    return S(J::get(v, "tag"));
}
inline std::string protocolOf(const Json& v) {
    return S(J::get(v, "protocol"));
}

// obj[key], replaced by an empty object (array) when missing or of another type. `obj` must be
// an object.
Json& objectAt(Json& obj, std::string_view key);
Json& arrayAt(Json& obj, std::string_view key);

// The array member `key` of `obj`, or an empty array.
const Json& arrayOf(const Json& obj, std::string_view key);
// config["routing"]["rules"] and config["routing"]["balancers"], or empty arrays.
const Json& rulesOf(const Json& config);
const Json& balancersOf(const Json& config);
// The non-empty value texts of a balancer's "selector" array.
std::vector<std::string> selectorsOf(const Json& balancer);

// A JSON array of strings.
Json strings(const std::vector<std::string>& list);

// A member name as the core's JSON decoder matches it: ASCII letters without regard to case,
// the Kelvin sign as "k" and the long s as "s" (the only other letters Go folds to ASCII ones).
std::string foldName(std::string_view name);
// Removes every top-level member of `config` that the core reads as one of `names`, the
// exact spelling included unless `keepExact`. The core takes "Inbounds", "INBOUNDS" and
// "inbound" + U+017F for "inbounds", the last one winning, so a member the client writes must
// not come from the server under another spelling.
void eraseAsRead(Json& config, std::initializer_list<std::string_view> names, bool keepExact);

}  // namespace Cfg::tree
