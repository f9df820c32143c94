#pragma once
// A regular expression (ICU syntax) compiled once and used from any number of threads: each
// search makes its own matcher, the compiled pattern itself is never changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace Text {

class Pattern {
  public:
    // `timeLimit` bounds each search in steps of ICU's match engine (about a millisecond each),
    // for patterns that come from outside; 0 means no limit. A pattern that does not compile
    // matches nothing.
    explicit Pattern(std::string_view pattern, uint32_t flags = 0, int32_t timeLimit = 0);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool compiled() const { return re_ != nullptr; }
    // Whether the pattern occurs anywhere in the text (not anchored); false also when the search
    // ran past the time limit.
    bool find(const icu::UnicodeString& text) const;
    bool find(std::string_view utf8) const;
    bool find(const char* utf8) const { return find(std::string_view(utf8)); }
    // The text of the first match, or nothing (also when the search ran past the time limit).
    std::optional<std::string> first(std::string_view utf8) const;
    // Whether the pattern matches the whole text (not only a part of it).
    bool matchesWhole(std::string_view utf8) const;
    // The text with every match replaced (`replacement` in ICU's form: "$1" names a group);
    // nothing when the pattern did not compile or the search failed.
    std::optional<std::string> replaceAll(std::string_view utf8,
                                          std::string_view replacement) const;

  private:
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const;

    std::unique_ptr<icu::RegexPattern> re_;
    int32_t timeLimit_;
};

}  // namespace Text
