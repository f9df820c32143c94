// The system runner: argument vectors reach the tool untouched, no shell in between.
#include <gtest/gtest.h>

#include "sysproxy/runner.h"

TEST(SysProxyRunner, RunsArgumentVectorsWithoutAShell) {
    auto r = SysProxy::systemRunner();
    auto echoed =
        r->run({"printf", "%s|", "Joe's Wi-Fi", "a \"b\" \\c", "$HOME", "; rm -rf /", "*"});
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.output, "Joe's Wi-Fi|a \"b\" \\c|$HOME|; rm -rf /|*|");

    // Standard output and error together, and the tool's own status.
    auto failed = r->run({"ls", "/nonexistent-kavelo-dir"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.output.find("nonexistent-kavelo-dir"), std::string::npos);

    auto bytes = r->run({"printf", "\\377\\376"});
    EXPECT_EQ(bytes.status, 0);
    EXPECT_EQ(bytes.output, "");  // not UTF-8

    auto missing = r->run({"kavelo-no-such-tool"});
    EXPECT_EQ(missing.status, -1);
    EXPECT_NE(missing.output, "");
    EXPECT_FALSE(r->available("kavelo-no-such-tool"));
    EXPECT_TRUE(r->available("gsettings"));
}
