#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Text {
std::string base64Encode(std::string_view bytes);
inline std::string base64Encode(const std::vector<uint8_t>& bytes) {
    return base64Encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Strict decoding: only the standard alphabet, padded to a multiple of 4, no blanks and no
// padding inside; nothing otherwise. Bytes is std::vector<uint8_t> or std::string.
template <class Bytes = std::vector<uint8_t>>
std::optional<Bytes> base64Decode(std::string_view text);
extern template std::optional<std::vector<uint8_t>> base64Decode(std::string_view);
extern template std::optional<std::string> base64Decode(std::string_view);
}  // namespace Text
