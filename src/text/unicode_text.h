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
// Repaired as above, with every control character but the tab (C0, DEL, C1) and the line and
// paragraph separators replaced by U+FFFD: the text stays on one line wherever it came from.
std::string oneLine(std::string_view bytes);
// The first `count` characters (code points; an ill-formed part counts as one), never cutting a
// character in two.
std::string_view prefix(std::string_view text, size_t count);
}  // namespace Text
