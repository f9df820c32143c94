#include "subscription/geo.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "subscription/profile.h"

namespace {

struct NameCase {
    const char* name;
    const char* expected;
};

TEST(GeoCleanName, RemovesSymbolsAndCollapsesBlanks) {
    const NameCase cases[] = {
        {"🇩🇪 Германия ⚡ 1", "Германия 1"},
        {"A  |  B", "A | B"},
        {"  🔥🔥 ", "🔥🔥"},                             // only symbols: the name itself, trimmed
        {"\t⭐\t", "⭐"},                              // ⭐ is U+2B50, category So, below U+FFFF
        {"1\uFE0F\u20E3 Финляндия", "1 Финляндия"},  // keycap sequence
        {"Нидерланды\u200B·\u00A0Амстердам", "Нидерланды · Амстердам"},  // Cf and NBSP
        {"NL → DE ^ x", "NL → DE x"},                                    // Sm stays, Sk (^) goes
        {"Line\nbreak\r\nhere", "Line break here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Geo::cleanName(c.name), c.expected) << c.name;
}

TEST(GeoCleanName, IsTheProfileDisplayName) {
    Profile p;
    p.name = "🇫🇮 Хельсинки #2 ✨";
    EXPECT_EQ(p.clean(), "Хельсинки #2");
}

TEST(GeoCode, FlagFirstThenKeywords) {
    const NameCase cases[] = {
        {"🇫🇮 Frankfurt", "fi"},  // the flag wins over a keyword
        {"Frankfurt 🇩🇪", "de"},
        {"🇩 x 🇪🇸", "es"},  // a lone indicator does not pair across a letter
        {"🇺🇸🇬🇧", "us"},    // only the first pair counts
        {"Frankfurt 2", "de"},
        {"Авто", "fm"},
        {"LTE обход", "eu"},
        {"Tokyo", ""},
        {"NEW YORK 1", "us"},
        {"МОСКВА", "ru"},              // keywords match the Unicode lower case
        {"Russia · Amsterdam", "nl"},  // table order, not position in the name
        {"Стокгольм", "se"},
        {"Рига 3", "lv"},
        {"Цюрих", "ch"},
        {"Прага", "cz"},
        {"Варшава", "pl"},
        {"София", "bg"},
        {"Афины", "gr"},
        {"Helsinki", "fi"},
        {"de", ""},  // a code is not a keyword of its own
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Geo::code(c.name), c.expected) << c.name;
}

TEST(GeoCode, KeywordTableStartsWithTheAutomaticAndOperatorRows) {
    const auto& rows = Geo::keywords();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].code, "fm");
    EXPECT_EQ(rows[1].code, "eu");
    for (const auto& row : rows) {
        EXPECT_EQ(row.code.size(), 2u);
        EXPECT_FALSE(row.words.empty()) << row.code;
    }
}

struct MatchCase {
    const char* name;
    bool expected;
};

TEST(GeoHidden, NoticePattern) {
    const MatchCase cases[] = {
        {"Осталось 5 дней", true},
        {"ОСТАЛОСЬ 5 дней", true},
        {"Осталось", false},  // needs the white space after the word
        {"12.5 GB из 100 GB", true},
        {"12.5 ГБ из 100 ГБ", true},
        {"3 TiB из 5", true},
        {"7 мб из 10", true},
        {"٣ GB из 5", true},  // \d is any decimal digit
        {"12.5 GB of 100 GB", false},
        {"Expire: 2025-01-01", true},
        {"Подписка истекает завтра", true},
        {"Серверы ниже", true},
        {"Нидерланды", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Geo::hidden(c.name), c.expected) << c.name;
}

TEST(GeoBypass, OperatorPattern) {
    const MatchCase cases[] = {
        {"Обход блокировок", true},
        {"Beeline", true},
        {"MF-1", true},
        {"T2 Москва", true},
        {"мтс", true},
        {"МегаФон", true},
        {"LTE", true},
        {"Yota·2", true},
        {"Белый список", true},
        {"белые списки", true},
        {"WhiteList DE", true},
        {"Mfk", false},
        {"t20", false},
        {"2bee", false},
        {"Германия", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Geo::bypass(c.name), c.expected) << c.name;
}

// The compiled patterns are shared; every search must stay correct when threads race.
TEST(GeoPatterns, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                if (!Geo::hidden("12 GB из 100 GB") || Geo::hidden("Нидерланды")) ++wrong[t];
                if (!Geo::bypass("MF-1") || Geo::bypass("Mfk")) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
