#pragma once
// The sealed-file text: "GCM1:" + Base64(12-byte nonce | ciphertext | 16-byte tag), AES-256-GCM
// with the file's name as additional data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Sealed {
inline constexpr std::string_view marker = "GCM1:";
inline constexpr size_t nonceSize = 12;
inline constexpr size_t tagSize = 16;
inline constexpr size_t keySize = 32;

// nonce | ciphertext | tag under a fresh random nonce; nothing when the key or the cipher fails.
std::optional<std::vector<uint8_t>> seal(const std::vector<uint8_t>& key, std::string_view aad,
                                         std::string_view plaintext);
// The plaintext of a combined value; nothing when it is shorter than nonce and tag, the key is
// not 32 bytes, or authentication fails.
std::optional<std::string> open(const std::vector<uint8_t>& key, std::string_view aad,
                                const std::vector<uint8_t>& combined);
}  // namespace Sealed
