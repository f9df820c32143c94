#include "subscription/sub_info.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

struct InfoCase {
    const char* header;
    int64_t up, down, total, expire;
};

TEST(SubInfoParse, Headers) {
    const InfoCase cases[] = {
        {"upload=10; download=20; total=100; expire=86400", 10, 20, 100, 86400},
        {" Upload = 5 ", 5, 0, 0, 0},
        {"upload=5;total=abc", 5, 0, 0, 0},
        {"upload;download=7", 0, 7, 0, 0},
        {";;;", 0, 0, 0, 0},
        {"total=1.5e9;expire=1700000000.9", 0, 0, 1500000000, 1700000000},
        {"upload=-2.7", -2, 0, 0, 0},
        {"upload=+4", 4, 0, 0, 0},
        {"total=9223372036854775807", 0, 0, INT64_MAX, 0},   // exact, not through a double
        {"total=1e30;upload=nan;download=inf", 0, 0, 0, 0},  // out of range: ignored
        {"upload=1;upload=2", 2, 0, 0, 0},
        {"traffic=5;upload=0x10;download=1 0", 0, 0, 0, 0},
        {"\tdownload\t=\t3\t", 0, 3, 0, 0},
        {"expire=", 0, 0, 0, 0},
        {"a=b=c;total==3", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto info = SubInfo::parse(c.header);
        ASSERT_TRUE(info) << c.header;
        EXPECT_EQ(info->up, c.up) << c.header;
        EXPECT_EQ(info->down, c.down) << c.header;
        EXPECT_EQ(info->total, c.total) << c.header;
        EXPECT_EQ(info->expire, c.expire) << c.header;
    }
}

TEST(SubInfoParse, EmptyHeaderGivesNothing) {
    EXPECT_FALSE(SubInfo::parse(""));
}

TEST(SubInfoUsed, SumsAndSaturates) {
    EXPECT_EQ(SubInfo::parse("upload=10; download=20")->used(), 30);
    SubInfo huge{INT64_MAX, INT64_MAX, 0, 0};
    EXPECT_EQ(huge.used(), INT64_MAX);
    SubInfo low{INT64_MIN, -1, 0, 0};
    EXPECT_EQ(low.used(), INT64_MIN);
}

}  // namespace
