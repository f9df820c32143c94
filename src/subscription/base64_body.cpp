#include "subscription/parse.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace Sub {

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
    auto decoded = Text::base64Decode<std::string>(candidate);
    if (!decoded || !Text::validUtf8(*decoded)) return std::string(t);
    if (decoded->find("://") != std::string::npos || Text::trimBlanks(*decoded).starts_with('['))
        return std::move(*decoded);
    return std::string(t);
}

}  // namespace Sub
