// Servers meant for bypassing operator white lists: their traffic is never split off.
#include <memory>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "coreconfig/cfg.h"

namespace Cfg {

namespace {
const icu::RegexPattern* bypassPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("оператор|обход|lte|мтс|мегафон|megafon|билайн|beeline|"
                                         "теле2|tele2|(^|[^a-z0-9])t2([^a-z0-9]|$)|белы[йе] "
                                         "спис|whitelist"),
            0, status));
        return U_SUCCESS(status) ? std::move(p) : nullptr;
    }();
    return pattern.get();
}
}  // namespace

bool bypass(const Profile& profile) {
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(profile.name);
    name.toLower(icu::Locale::getRoot());
    if (name.indexOf(icu::UnicodeString::fromUTF8("прям")) >= 0) return false;
    const icu::RegexPattern* pattern = bypassPattern();
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(name, status));
    if (U_FAILURE(status)) return false;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace Cfg
