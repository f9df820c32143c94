#pragma once
// Unicode-aware text helpers that do not depend on the user's locale.
#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace Text {
// Without leading and trailing white space and line breaks (the Unicode White_Space set).
std::string_view trim(std::string_view text);
// Without leading and trailing spaces and tabs only.
std::string_view trimBlanks(std::string_view text);
// Lower case by the root locale, so the result does not depend on the user's locale.
std::string lower(std::string_view text);
icu::UnicodeString unicode(std::string_view utf8);
// Well-formed UTF-8 (U+0000 included; no surrogates, overlong forms or cut-off sequences).
bool validUtf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD (one for each maximal part).
std::string repairUtf8(std::string_view bytes);
}  // namespace Text
