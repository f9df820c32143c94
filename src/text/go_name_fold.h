#pragma once
// A JSON member name as Go's decoder matches it, header-only so that the core launcher, which
// links nothing of the library, folds exactly as the configuration builders do.

#include <string>
#include <string_view>

namespace Text {

// ASCII letters without regard to case, the Kelvin sign as "k" and the long s as "s" (the only
// other letters Go folds to ASCII ones).
inline std::string goFoldName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') {
            out += char(c - 'A' + 'a');
        } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
            out += 'k';
            i += 2;
        } else if (name.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
            out += 's';
            i += 1;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace Text
