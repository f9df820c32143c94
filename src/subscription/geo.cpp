#include "subscription/geo.h"

#include <unicode/uchar.h>
#include <unicode/uregex.h>

#include "text/pattern.h"
#include "text/unicode_text.h"

namespace Geo {

namespace {
constexpr UChar32 kRegionalA = 0x1F1E6;
constexpr UChar32 kRegionalZ = 0x1F1FF;

bool regional(UChar32 c) {
    return c >= kRegionalA && c <= kRegionalZ;
}

bool dropped(UChar32 c) {
    if (c > 0xFFFF || c == 0xFE0E || c == 0xFE0F || c == 0x20E3) return true;
    switch (u_charType(c)) {
        case U_OTHER_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_FORMAT_CHAR:
            return true;
        default:
            return false;
    }
}

const Text::Pattern& infoPattern() {
    static const Text::Pattern& p = *new Text::Pattern(
        "ниже|израсходовано|осталось\\s|истекает|expire|\\d\\s*[kmgtкмгт]i?[bб]\\s+из\\s",
        UREGEX_CASE_INSENSITIVE);
    return p;
}

const Text::Pattern& bypassPattern() {
    static const Text::Pattern& p = *new Text::Pattern(
        "оператор|обход|(^|[^a-z0-9])(lte|mf|yota|bee|t2)([^a-z0-9]|$)|мтс|мегафон|megafon|"
        "билайн|beeline|теле2|tele2|белы[йе] спис|whitelist",
        0);
    return p;
}
}  // namespace

const std::vector<KeywordRow>& keywords() {
    static const auto& rows = *new std::vector<KeywordRow>{
        {"fm", {"авто"}},
        {"eu", {"оператор", "обход", "lte", "мтс", "мегафон", "билайн", "теле2"}},
        {"fi", {"финлянд", "finland", "helsinki", "хельсинк"}},
        {"se", {"швеци", "sweden", "стокгольм", "stockholm"}},
        {"nl", {"нидерланд", "голланд", "netherlands", "amsterdam", "амстердам"}},
        {"lv", {"латви", "latvia", "рига", "riga"}},
        {"ch", {"швейцар", "switzerland", "цюрих", "zurich"}},
        {"de", {"германи", "germany", "франкфурт", "frankfurt", "берлин"}},
        {"cz", {"чехи", "czech", "прага", "prague"}},
        {"ru", {"москв", "росси", "russia", "moscow"}},
        {"us", {"usa", "сша", "america", "miami", "майами", "new york"}},
        {"pl", {"польш", "poland", "warsaw", "варшав", "gdansk", "гданьск"}},
        {"bg", {"болгар", "bulgaria", "sofia", "софия"}},
        {"gr", {"греци", "greece", "thessaloniki", "салоники", "athens", "афины"}},
    };
    return rows;
}

std::string cleanName(std::string_view name) {
    icu::UnicodeString u = Text::unicode(name);
    icu::UnicodeString out;
    bool pendingSpace = false;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (dropped(c) || u_isUWhiteSpace(c)) {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace) out.append(UChar(' '));
        pendingSpace = false;
        out.append(c);
    }
    if (out.isEmpty()) return std::string(Text::trimBlanks(name));
    std::string result;
    out.toUTF8String(result);
    return result;
}

std::string code(std::string_view name) {
    icu::UnicodeString u = Text::unicode(name);
    UChar32 pending = -1;
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        if (!regional(c)) {
            pending = -1;
            continue;
        }
        if (pending >= 0) {
            return {char('a' + (pending - kRegionalA)), char('a' + (c - kRegionalA))};
        }
        pending = c;
    }
    std::string low = Text::lower(name);
    for (const auto& row : keywords()) {
        for (const auto& w : row.words) {
            if (low.find(w) != std::string::npos) return row.code;
        }
    }
    return "";
}

bool hidden(std::string_view name) {
    return infoPattern().find(name);
}

bool bypass(std::string_view name) {
    return bypassPattern().find(Text::lower(name));
}

}  // namespace Geo
