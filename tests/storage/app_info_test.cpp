/*
 * Reads the project version out of the source tree's CMakeLists.txt at run time and expects both
 * the compiled-in version and the tail of the user agent to equal it.
 */
#include "storage/app_info.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "subscription/user_agent.h"
#include "test_paths.h"

TEST(AppInfo, VersionIsTheProjectVersionAndNamesTheClient) {
    std::ifstream in(std::string(KAVELO_SOURCE_DIR) + "/CMakeLists.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    std::string cmake = text.str();
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(kavelo VERSION ([0-9.]+))")));
    EXPECT_EQ(AppInfo::version, m[1].str());
    EXPECT_EQ(Sub::userAgent(), "KAVELO app/" + m[1].str());
}
