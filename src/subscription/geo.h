#pragma once
// Naming rules for server names: the display name, the flag code and the two patterns that
// recognise notice entries and operator white-list servers.
#include <string>
#include <string_view>
#include <vector>

namespace Geo {
struct KeywordRow {
    std::string code;
    std::vector<std::string> words;  // lower case, matched as substrings of the lower-cased name
};
// Tried in order, row by row and keyword by keyword. Built once, never changed.
const std::vector<KeywordRow>& keywords();

// The name without emoji, symbols and format characters, white space collapsed; the name
// trimmed of spaces and tabs when nothing else is left.
std::string cleanName(std::string_view name);
// Two lower-case letters: the first regional-indicator flag, else the keyword table; "" if none.
std::string code(std::string_view name);
// A notice entry (traffic left, expiry, "see below").
bool hidden(std::string_view name);
// A server meant for mobile-operator white-lists.
bool bypass(std::string_view name);
}  // namespace Geo
