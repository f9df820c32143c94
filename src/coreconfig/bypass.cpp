// Servers meant for bypassing operator white lists: their traffic is never split off.
#include "coreconfig/cfg.h"
#include "text/pattern.h"
#include "text/unicode_text.h"

namespace Cfg {

namespace {
const Text::Pattern& bypassPattern() {
    static const Text::Pattern& p = *new Text::Pattern(
        "оператор|обход|lte|мтс|мегафон|megafon|билайн|beeline|теле2|tele2|"
        "(^|[^a-z0-9])t2([^a-z0-9]|$)|белы[йе] спис|whitelist");
    return p;
}
}  // namespace

bool bypass(const Profile& profile) {
    std::string name = Text::lower(profile.name);
    if (name.find("прям") != std::string::npos) return false;
    return bypassPattern().find(name);
}

}  // namespace Cfg
