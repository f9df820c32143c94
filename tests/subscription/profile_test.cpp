#include "subscription/profile.h"

#include <gtest/gtest.h>

TEST(Profile, RouteFollowsEveryChangeOfTheConfiguration) {
    Profile p;
    EXPECT_EQ(p.route(), "");
    EXPECT_EQ(p.key(), ":443#");

    p.setConfig({{"outbounds", Json::array({{{"tag", "proxy"}}})}, {"remarks", "x"}});
    const std::string first = p.route();
    // Only outbounds and routing count; object key order does not.
    EXPECT_EQ(first, Profile::routeHash(
                         {{"remarks", "y"}, {"outbounds", Json::array({{{"tag", "proxy"}}})}}));
    EXPECT_EQ(first, Profile::routeHash(Json::parse(R"({"outbounds":[{"tag":"proxy"}]})")));

    p.editConfig([](Json& c) { c["routing"] = {{"rules", Json::array()}}; });
    EXPECT_NE(p.route(), first);
    EXPECT_EQ(p.route(), Profile::routeHash(p.config()));

    // A change that throws part-way still leaves the fingerprint of what is stored.
    EXPECT_ANY_THROW(p.editConfig([](Json& c) {
        c.erase("routing");
        c["outbounds"].at(5);
    }));
    EXPECT_EQ(p.route(), first);
}

TEST(Profile, RouteHashOfUnencodableConfigurationIsEmpty) {
    EXPECT_EQ(Profile::routeHash({{"outbounds", "\xff"}}), "");
    // Worked out with python3: 64-bit FNV-1a of the bytes "[null,null]" and "[2,null]"; the
    // second starts with a zero nibble, which the hex form drops.
    EXPECT_EQ(Profile::routeHash(Json::object()), "7272b34ce903217b");
    EXPECT_EQ(Profile::routeHash({{"outbounds", 2}}), "97aabb9a698eecc");
}
