#include <climits>

#include <openssl/evp.h>

#include "subscription/parse.h"
#include "subscription/unicode_text.h"

namespace Sub {

namespace {
bool alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict standard-alphabet decoding: OpenSSL alone would accept padding in the middle and
// blanks around the text.
bool decode(const std::string& b64, std::string& out) {
    size_t pad = 0;
    while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
    if (pad > 2 || b64.size() % 4 != 0 || b64.size() > size_t(INT32_MAX)) return false;
    for (size_t i = 0; i + pad < b64.size(); ++i) {
        if (!alphabet(b64[i])) return false;
    }
    out.resize(b64.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
    if (n < 0 || size_t(n) < pad) return false;
    out.resize(size_t(n) - pad);
    return true;
}
}  // namespace

std::string maybeBase64(std::string_view text) {
    std::string_view t = Text::trim(text);
    if (t.starts_with('[') || t.find("://") != std::string_view::npos) return std::string(t);
    std::string candidate;
    candidate.reserve(t.size() + 3);
    for (char c : t) {
        if (c == '\r' || c == '\n') continue;
        candidate.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (candidate.size() % 4 != 0) candidate.push_back('=');
    std::string decoded;
    if (!decode(candidate, decoded) || !Text::validUtf8(decoded)) return std::string(t);
    if (decoded.find("://") != std::string::npos || Text::trimBlanks(decoded).starts_with('['))
        return decoded;
    return std::string(t);
}

}  // namespace Sub
