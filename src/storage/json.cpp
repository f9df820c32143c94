#include "storage/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "text/unicode_text.h"

namespace J {
namespace {

// Copying and encoding a value recurse once per level, so a value nested a hundred thousand
// levels deep would overflow the stack long after it was parsed. No real document comes close.
constexpr int maxDepth = 512;

// Counts brackets outside strings; exact for valid JSON, and invalid JSON fails to parse anyway.
bool nestedTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string str(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "null";
    }
}

std::string data(const Json& value) {
    return str(value);
}

std::optional<Json> parse(std::string_view text) {
    if (nestedTooDeep(text)) return std::nullopt;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

Json copy(const Json& object) {
    std::string text = str(object);
    if (text == "null" && !object.is_null()) return object;
    auto v = parse(text);
    return v ? *v : object;
}

const Json& get(const Json& obj, std::string_view key) {
    static const Json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

}  // namespace J

std::string S(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "";
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "1" : "0";
        case Json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float: {
            // A whole number is written without a fraction ("3", not "3.0"), as any other
            // integer; other values in their shortest exact form.
            double d = value.get<double>();
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0)
                return std::to_string(int64_t(d));
            return J::str(value);
        }
        default:
            return J::str(value);
    }
}

int64_t I(const Json& value, int64_t def) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<int64_t>();
        case Json::value_t::number_unsigned: {
            uint64_t u = value.get<uint64_t>();
            return u > uint64_t(std::numeric_limits<int64_t>::max()) ? def : int64_t(u);
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // Truncate; anything that does not fit a signed 64-bit integer keeps the default.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                return def;
            return int64_t(d);
        }
        case Json::value_t::string: {
            std::string_view s = value.get_ref<const std::string&>();
            s = Text::trimBlanks(s);
            if (s.empty()) return def;
            if (s.front() == '+') {
                s.remove_prefix(1);
                if (s.empty() || s.front() == '-' || s.front() == '+') return def;
            }
            int64_t out = 0;
            auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            if (ec != std::errc() || ptr != s.data() + s.size()) return def;
            return out;
        }
        default:
            return def;
    }
}
