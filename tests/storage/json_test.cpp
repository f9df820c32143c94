#include "storage/json.h"

#include <gtest/gtest.h>

// A number read from "3.0" or "1e2" is a whole number and is written as one.
TEST(JsonHelpers, STextOfEveryKind) {
    struct Case {
        Json v;
        std::string want;
    } cases[] = {
        {nullptr, ""}, {"text", "text"}, {true, "1"},  {false, "0"},
        {42, "42"},    {-7, "-7"},       {3.5, "3.5"}, {Json::array({1, "a/b"}), "[1,\"a/b\"]"},
        {3.0, "3"},    {-2.0, "-2"},     {1e2, "100"}, {0.1, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(S(c.v), c.want) << c.v.dump();
    EXPECT_EQ(S(J::get(Json::object(), "missing")), "");
}

TEST(JsonHelpers, IntegerWithDefault) {
    struct Case {
        // Spaces around the digits are skipped but a line break is not, and the whole string must
        // be a number. Fractions are cut towards zero, so -3.9 gives -3. Values beyond int64_t,
        // such as 1e30, give the fallback.
        Json v;
        int64_t want;
    } cases[] = {
        {"  42 ", 42},
        {"4 2", -1},
        {"", -1},
        {"12a", -1},
        {3.9, 3},
        {-3.9, -3},
        {"+5", 5},
        {"-5", -5},
        {"+-5", -1},
        {"\n5", -1},
        {nullptr, -1},
        {Json::array(), -1},
        {"99999999999999999999", -1},
        {true, 1},
        {1e30, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(I(c.v, -1), c.want) << c.v.dump();
}

TEST(JsonHelpers, EncodingFailsToNullAndKeepsSlashes) {
    EXPECT_EQ(J::str(Json("\xff\xfe")), "null");
    EXPECT_EQ(J::str(Json{{"u", "http://a/b"}}), R"({"u":"http://a/b"})");
    EXPECT_EQ(J::str(Json("fragment")), "\"fragment\"");
    EXPECT_FALSE(J::parse("{").has_value());
    ASSERT_TRUE(J::parse("7").has_value());
    EXPECT_EQ(*J::parse("7"), 7);
    // Copying keeps bytes that the encoder refuses, so a copy cannot be made by encoding the value
    // and parsing it again.
    Json bad = {{"k", "\xff"}};
    EXPECT_EQ(J::copy(bad), bad);
}

TEST(JsonHelpers, DeeplyNestedDocumentsDoNotParse) {
    auto arrays = [](int depth) {
        return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    };
    auto objects = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"a\":";
        return s + "0" + std::string(size_t(depth), '}');
    };
    // Deep enough to overflow the stack when the value is copied or encoded.
    EXPECT_FALSE(J::parse(arrays(200000)).has_value());
    EXPECT_FALSE(J::parse(objects(200000)).has_value());
    // One level past the limit: 512 nested arrays still parse below, 513 do not.
    EXPECT_FALSE(J::parse(arrays(513)).has_value());
    // Real documents are far shallower; brackets inside strings do not count.
    auto ok = J::parse(arrays(512));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(J::str(J::copy(*ok)), arrays(512));
    // The escaped quote checks that the depth count stays inside the string: ending the string
    // there would count the bracket after it. The value is 1000 brackets, a quote and one more
    // bracket, hence 1002 characters.
    auto text = J::parse(R"({"s":")" + std::string(1000, '[') + R"(\"["})");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(S((*text)["s"]).size(), 1002u);
}
