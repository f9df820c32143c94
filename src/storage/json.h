#pragma once
// Compact JSON helpers and the loose readers S and I used for every untrusted JSON value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace J {
// Compact text, "/" not escaped, fragments allowed; "null" when the value cannot be encoded
// (for example a string that is not valid UTF-8).
std::string str(const Json& value);
// Same bytes as str().
std::string data(const Json& value);
// Any JSON value, fragments included; nothing on any error, and nothing for a document nested
// more than 512 levels deep (copying or encoding it could exhaust the stack).
std::optional<Json> parse(std::string_view text);
// Deep copy through encoding and decoding; the input itself when that fails.
Json copy(const Json& object);
// The member `key` of an object, or a null value when `obj` is not an object or has no such
// member. Never throws, never inserts.
const Json& get(const Json& obj, std::string_view key);
}  // namespace J

// Any JSON value to text: null "", a string itself, a number its decimal text (true "1",
// false "0", 3.0 "3"), anything else its compact JSON text.
std::string S(const Json& value);
// Any JSON value to an integer: a number truncated; a string trimmed of blanks and parsed as a
// decimal integer with an optional sign; anything else, or a failure, `def`.
int64_t I(const Json& value, int64_t def);
