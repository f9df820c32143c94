#include "subscription/reselect.h"

#include <functional>

#include "subscription/geo.h"

namespace Sub {

std::string reselect(std::string_view selected, const std::vector<ProfilePtr>& old,
                     const std::vector<ProfilePtr>& fresh) {
    if (selected == "auto" || selected == "auto-direct" || selected == "auto-bypass")
        return std::string(selected);
    ProfilePtr o;
    for (const auto& p : old) {
        if (p && p->tag == selected) {
            o = p;
            break;
        }
    }
    if (!o) return "auto";
    const std::string key = o->key();
    const std::function<bool(const Profile&)> rules[] = {
        [&](const Profile& p) { return p.key() == key && p.name == o->name; },
        [&](const Profile& p) { return p.tag == selected && p.name == o->name; },
        [&](const Profile& p) { return p.name == o->name; },
        [&](const Profile& p) { return p.key() == key && !Geo::hidden(p.name); },
    };
    for (const auto& rule : rules) {
        for (const auto& p : fresh) {
            if (p && rule(*p)) return p->tag;
        }
    }
    return "auto";
}

}  // namespace Sub
