// Compiled patterns: searched anywhere, bounded in time when asked, shared between threads.
#include "text/pattern.h"

#include <gtest/gtest.h>

#include <unicode/uregex.h>

#include <string>
#include <thread>
#include <vector>

TEST(TextPattern, FindsAnywhereInTheText) {
    Text::Pattern moscow("москв|moscow", UREGEX_CASE_INSENSITIVE);
    EXPECT_TRUE(moscow.compiled());
    EXPECT_TRUE(moscow.find("🇷🇺 МОСКВА 2"));
    EXPECT_TRUE(moscow.find("via Moscow"));
    EXPECT_FALSE(moscow.find("Helsinki"));
    EXPECT_FALSE(Text::Pattern("^a").find("ba"));
}

TEST(TextPattern, ThatDoesNotCompileMatchesNothing) {
    Text::Pattern broken("(unclosed");
    EXPECT_FALSE(broken.compiled());
    EXPECT_FALSE(broken.find("(unclosed"));
    EXPECT_FALSE(broken.replaceAll("(unclosed", "x"));
}

TEST(TextPattern, ReplacesEveryMatch) {
    Text::Pattern token("(?i)(token)=\\S+");
    EXPECT_EQ(token.replaceAll("a TOKEN=1 b token=ж2", "[скрыто]"), "a [скрыто] b [скрыто]");
    EXPECT_EQ(token.replaceAll("token=1", "$1"), "token");
    EXPECT_EQ(token.replaceAll("nothing here", "x"), "nothing here");
}

TEST(TextPattern, TimeLimitStopsARunawaySearch) {
    // Every start position backtracks through all splits of the a's before "b" can match.
    const char* runaway = "(a+)+$|b";
    std::string text(40, 'a');
    text += 'b';
    EXPECT_FALSE(Text::Pattern(runaway, 0, 20).find(text));
    // The limit leaves ordinary searches alone.
    EXPECT_TRUE(Text::Pattern(runaway, 0, 20).find("aab"));
}

TEST(TextPattern, OnePatternServesManyThreads) {
    const Text::Pattern digits("[0-9]{3}");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool expected = i % 2 == 0;
                if (digits.find(expected ? "x123" : "x12") != expected) ++wrong[size_t(t)];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}
