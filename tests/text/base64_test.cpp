// Base64 of the standard alphabet; decoding takes only exactly that form.
#include "text/base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(TextBase64, KnownValuesBothWays) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\0\xff\xfe"s, "AP/+"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::base64Encode(c.bytes), c.text);
        EXPECT_EQ(Text::base64Decode<std::string>(c.text), c.bytes) << c.text;
        auto bytes = Text::base64Decode(c.text);
        ASSERT_TRUE(bytes) << c.text;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.bytes);
    }
}

TEST(TextBase64, AnythingButTheStrictFormDecodesToNothing) {
    const std::string cases[] = {
        "Zm8",   // not a multiple of 4
        "Z===",  // too much padding
        "====",
        "Zg==Zm8=",  // padding inside
        "Zm=v",
        " Zm9v   ",  // blanks
        "Zm9v\nZm9v", "Zm9\0"s,
        "-_8=",  // the URL alphabet
        "Zm9v!!!!",
    };
    for (const auto& text : cases) EXPECT_FALSE(Text::base64Decode<std::string>(text)) << text;
}
