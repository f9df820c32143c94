#include "text/pattern.h"

#include "text/unicode_text.h"

namespace Text {

Pattern::Pattern(std::string_view pattern, uint32_t flags, int32_t timeLimit)
    : timeLimit_(timeLimit) {
    UParseError where;
    UErrorCode status = U_ZERO_ERROR;
    re_.reset(icu::RegexPattern::compile(unicode(pattern), flags, where, status));
    if (U_FAILURE(status)) re_.reset();
}

Pattern::~Pattern() = default;

std::unique_ptr<icu::RegexMatcher> Pattern::matcher(const icu::UnicodeString& text) const {
    if (!re_) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(re_->matcher(text, status));
    if (U_FAILURE(status) || !m) return nullptr;
    if (timeLimit_ > 0) m->setTimeLimit(timeLimit_, status);
    if (U_FAILURE(status)) return nullptr;
    return m;
}

bool Pattern::find(const icu::UnicodeString& text) const {
    auto m = matcher(text);
    if (!m) return false;
    UErrorCode status = U_ZERO_ERROR;
    bool found = m->find(status);
    return found && U_SUCCESS(status);
}

bool Pattern::find(std::string_view utf8) const {
    return find(unicode(utf8));
}

std::optional<std::string> Pattern::first(std::string_view utf8) const {
    icu::UnicodeString text = unicode(utf8);
    auto m = matcher(text);
    if (!m) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString found = m->group(status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    found.toUTF8String(out);
    return out;
}

bool Pattern::matchesWhole(std::string_view utf8) const {
    icu::UnicodeString text = unicode(utf8);
    auto m = matcher(text);
    if (!m) return false;
    UErrorCode status = U_ZERO_ERROR;
    bool whole = m->matches(status);
    return whole && U_SUCCESS(status);
}

std::optional<std::string> Pattern::replaceAll(std::string_view utf8,
                                               std::string_view replacement) const {
    icu::UnicodeString text = unicode(utf8);
    auto m = matcher(text);
    if (!m) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = m->replaceAll(unicode(replacement), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace Text
