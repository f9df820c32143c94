#pragma once
// Unicode-aware text helpers shared by the subscription parser and the naming rules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace Text {
// Without leading and trailing white space and line breaks (the Unicode White_Space set).
std::string_view trim(std::string_view text);
// Without leading and trailing spaces and tabs only.
std::string_view trimBlanks(std::string_view text);
// Lower case by the root locale, so the result does not depend on the user's locale.
std::string lower(std::string_view text);
icu::UnicodeString unicode(std::string_view utf8);
bool validUtf8(std::string_view bytes);

// An ICU pattern compiled once and searched (not anchored) from any number of threads: each
// search makes its own matcher, the compiled pattern itself is never changed.
class Pattern {
  public:
    Pattern(std::string_view pattern, uint32_t flags);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool find(const icu::UnicodeString& text) const;
    bool find(std::string_view utf8) const { return find(unicode(utf8)); }

  private:
    std::unique_ptr<icu::RegexPattern> re_;
};
}  // namespace Text
