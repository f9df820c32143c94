#include "text/unicode_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace Text {

namespace {
bool isWhite(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}
}  // namespace

std::string_view trim(std::string_view text) {
    if (text.size() > size_t(INT32_MAX)) {
        size_t b = text.find_first_not_of(" \t\r\n\v\f");
        if (b == std::string_view::npos) return {};
        return text.substr(b, text.find_last_not_of(" \t\r\n\v\f") - b + 1);
    }
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isWhite(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, start, prev, c);
        if (!isWhite(c)) break;
        end = prev;
    }
    return text.substr(size_t(start), size_t(end - start));
}

std::string_view trimBlanks(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

icu::UnicodeString unicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
}

std::string lower(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool validUtf8(std::string_view bytes) {
    if (bytes.size() > size_t(INT32_MAX)) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = int32_t(bytes.size());
    for (int32_t i = 0; i < length;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes) {
    if (validUtf8(bytes)) return std::string(bytes);
    std::string out;
    unicode(bytes).toUTF8String(out);
    return out;
}

std::string oneLine(std::string_view bytes) {
    static constexpr std::string_view mark = "\uFFFD";
    if (bytes.size() > size_t(INT32_MAX)) bytes = bytes.substr(0, size_t(INT32_MAX));
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = int32_t(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        const bool control = c < 0 || (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) ||
                             c == 0x2028 || c == 0x2029;
        if (control)
            out += mark;
        else
            out.append(bytes.data() + start, size_t(i - start));
    }
    return out;
}

std::string_view prefix(std::string_view text, size_t count) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(std::min(text.size(), size_t(INT32_MAX)));
    int32_t i = 0;
    for (size_t n = 0; n < count && i < length; ++n) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
    }
    return text.substr(0, size_t(i));
}

}  // namespace Text
