#include "text/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace Text {

namespace {
bool alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// OpenSSL alone would accept padding in the middle and blanks around the text, so the text is
// checked first.
template <class Bytes>
std::optional<Bytes> base64Decode(std::string_view text) {
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad > 2 || text.size() % 4 != 0 || text.size() > size_t(INT_MAX)) return std::nullopt;
    for (size_t i = 0; i + pad < text.size(); ++i)
        if (!alphabet(text[i])) return std::nullopt;
    Bytes out(text.size() / 4 * 3, 0);
    if (text.empty()) return out;
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0 || size_t(n) < pad) return std::nullopt;
    out.resize(size_t(n) - pad);
    return out;
}

template std::optional<std::vector<uint8_t>> base64Decode(std::string_view);
template std::optional<std::string> base64Decode(std::string_view);

}  // namespace Text
