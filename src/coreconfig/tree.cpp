/*
 * Lets the builders work on trees whose shape the server decides without checking each step. Where
 * a member is missing or of another type, the array readers give an empty array, so loops over it
 * do not run, while the writers put an empty container into the tree and return a reference for
 * further edits. Erasing compares folded names, so spelling variants of a member are found too.
 */
#include "coreconfig/tree.h"
#include "text/go_name_fold.h"

namespace Cfg::tree {

// The lists nest: "freedom" is excluded for candidate and proxy but not for binding, and an empty
// protocol for candidate alone.
bool excluded(const std::string& protocol, Exclusion list) {
    if (protocol == "blackhole" || protocol == "dns" || protocol == "loopback") return true;
    if (list == Exclusion::binding) return false;
    if (protocol == "freedom") return true;
    return list == Exclusion::candidate && protocol.empty();
}

Json& objectAt(Json& obj, std::string_view key) {
    Json& v = obj[std::string(key)];
    // A value of another type is lost: "routing": 5 becomes {}.
    if (!v.is_object()) v = Json::object();
    return v;
}

Json& arrayAt(Json& obj, std::string_view key) {
    Json& v = obj[std::string(key)];
    if (!v.is_array()) v = Json::array();
    return v;
}

const Json& arrayOf(const Json& obj, std::string_view key) {
    // Never destroyed: background work may still read it while the process exits.
    static const Json& empty = *new Json(Json::array());
    const Json& v = J::get(obj, key);
    return v.is_array() ? v : empty;
}

const Json& rulesOf(const Json& config) {
    return arrayOf(J::get(config, "routing"), "rules");
}

const Json& balancersOf(const Json& config) {
    return arrayOf(J::get(config, "routing"), "balancers");
}

std::vector<std::string> selectorsOf(const Json& balancer) {
    std::vector<std::string> out;
    for (const Json& s : arrayOf(balancer, "selector")) {
        std::string text = S(s);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

Json strings(const std::vector<std::string>& list) {
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

std::string foldName(std::string_view name) {
    return Text::goFoldName(name);
}

void eraseAsRead(Json& config, std::initializer_list<std::string_view> names, bool keepExact) {
    if (!config.is_object()) return;
    // Keys are collected first because erasing during the loop would invalidate its iterator.
    std::vector<std::string> doomed;
    for (const auto& [key, value] : config.items()) {
        const std::string folded = foldName(key);
        for (std::string_view name : names) {
            if (folded == foldName(name) && !(keepExact && key == name)) {
                doomed.push_back(key);
                break;
            }
        }
    }
    for (const auto& key : doomed) config.erase(key);
}

}  // namespace Cfg::tree
