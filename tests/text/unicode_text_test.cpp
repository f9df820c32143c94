// Text helpers give the same answer under any user locale and for any bytes.
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(TextUtf8, ValidityFollowsTheUnicodeDefinition) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"a\0b"s, true},  // U+0000 is a character like any other
        {"Жж €", true},
        {"\xF0\x9F\x87\xB7", true},   // outside the BMP
        {"\xEF\xBF\xBF", true},       // a noncharacter is still well-formed
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"ab\xE2\x82", false},        // cut off at the end
        {"\x80", false},              // a lone continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::validUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextUtf8, RepairReplacesEachIllFormedPartOnce) {
    struct Case {
        std::string bytes, repaired;
    };
    const Case cases[] = {
        {"ab\xff"
         "cd",
         "ab\uFFFD"
         "cd"},
        {"E\xff\xfe", "E\uFFFD\uFFFD"},
        {"ab\xE2\x82", "ab\uFFFD"},  // one cut-off sequence, one replacement
        {"a\0b"s, "a\0b"s},          // already valid: the same bytes
        {"Жж", "Жж"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::repairUtf8(c.bytes), c.repaired) << c.bytes;
}

TEST(TextTrim, UnicodeWhiteSpaceAndBlanks) {
    struct Case {
        std::string text, trimmed, blanksTrimmed;
    };
    const Case cases[] = {
        {" \t a b \r\n", "a b", "a b \r\n"},
        {"\u00A0\u3000имя\u2029", "имя", "\u00A0\u3000имя\u2029"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // not white space
        {"\xff a \xfe", "\xff a \xfe", "\xff a \xfe"},        // stray bytes are kept
        {" \r\n\t ", "", "\r\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(Text::trimBlanks(c.text), c.blanksTrimmed) << c.text;
    }
}

TEST(TextLower, RootLocaleWhateverTheUserLocale) {
    struct Case {
        std::string text, lower;
    };
    const Case cases[] = {
        {"LocalHost", "localhost"},
        {"МОСКВА Ёж", "москва ёж"},
        {"ISTANBUL", "istanbul"},  // never the Turkish dotless i
        {"ΣΑΣ", "σας"},            // final sigma
        {"a\xff", "a\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::lower(c.text), c.lower) << c.text;
}

TEST(TextOneLine, ControlsAndSeparatorsAreMarkedTheRestKept) {
    const std::string m = "\uFFFD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Платёж: месяц €", "Платёж: месяц €"},
        {"a\tb", "a\tb"},  // a tab keeps the line
        {"a\nb\rc", "a" + m + "b" + m + "c"},
        {"\x01\x1f\x7f", m + m + m},
        {"a\u0085b\u009fc", "a" + m + "b" + m + "c"},  // C1 controls, NEL among them
        {"a\u2028b\u2029c", "a" + m + "b" + m + "c"},
        {"a\0b"s, "a" + m + "b"},
        {"ab\xE2\x82", "ab" + m},  // cut off
        {"\xC0\xAF", m + m},       // overlong: two ill-formed parts, as repairUtf8 counts them
        {"\u200B\u00A0x", "\u200B\u00A0x"},  // format and space characters are no line break
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::oneLine(c.in), c.out) << c.in;
        EXPECT_TRUE(Text::validUtf8(Text::oneLine(c.in))) << c.in;
    }
}

TEST(TextPrefix, CountsCharactersNotBytes) {
    const std::string ru = "Ошибка выполнения команды";  // 25 characters, 47 bytes
    struct Case {
        std::string text;
        size_t count;
        std::string want;
    };
    const Case cases[] = {
        {ru, 6, "Ошибка"},
        {ru, 200, ru},
        {ru, 0, ""},
        {"ab\U0001F1F7\U0001F1FAcd", 3, "ab\U0001F1F7"},
        {"a\xFF"
         "bc",
         2, "a\xFF"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::prefix(c.text, c.count), c.want) << c.text;
    // A long Russian message keeps 200 whole characters where 200 bytes would cut one in half.
    std::string longRu;
    for (int i = 0; i < 30; ++i) longRu += "Запрос отклонён; ";
    const auto cut = Text::prefix(longRu, 200);
    EXPECT_TRUE(Text::validUtf8(cut));
    EXPECT_EQ(Text::unicode(cut).countChar32(), 200);
}
