#include "subscription/sub_info.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "text/unicode_text.h"

namespace {
// A decimal number (integer or floating-point form) truncated toward zero; nothing when it
// does not parse, is not finite or does not fit a signed 64-bit integer.
std::optional<int64_t> number(std::string_view v) {
    if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    const char* end = v.data() + v.size();
    int64_t whole = 0;
    auto [p, ec] = std::from_chars(v.data(), end, whole);
    if (ec == std::errc() && p == end) return whole;
    double d = 0;
    auto [q, ec2] = std::from_chars(v.data(), end, d, std::chars_format::general);
    if (ec2 != std::errc() || q != end || !std::isfinite(d)) return std::nullopt;
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return int64_t(d);
}
}  // namespace

int64_t SubInfo::used() const {
    int64_t sum = 0;
    if (!__builtin_add_overflow(up, down, &sum)) return sum;
    return up > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::optional<SubInfo> SubInfo::parse(std::string_view header) {
    if (header.empty()) return std::nullopt;
    SubInfo info;
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view piece = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = Text::lower(Text::trimBlanks(piece.substr(0, eq)));
        auto value = number(Text::trimBlanks(piece.substr(eq + 1)));
        if (!value) continue;
        if (name == "upload") {
            info.up = *value;
        } else if (name == "download") {
            info.down = *value;
        } else if (name == "total") {
            info.total = *value;
        } else if (name == "expire") {
            info.expire = *value;
        }
    }
    return info;
}
