/*
 * Feeds JSON deployment files to the loader and checks which values replace the build defaults and
 * which input is refused. The tests take two routes: Deployment::parse fills an object handed to
 * it, while loadFromEnvironment reads the file named by KAVELO_DEPLOYMENT and makes the result the
 * process-wide Deployment::current(). Because that state outlives a test, the fixture resets it
 * together with the variable.
 */
#include "storage/deployment.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

// Sets KAVELO_DEPLOYMENT for one test and puts the build defaults back afterwards.
class DeploymentTest : public TempHomeTest {
  protected:
    void TearDown() override {
        ::unsetenv("KAVELO_DEPLOYMENT");
        // Unsetting the variable is not enough: what was already loaded stays current and would
        // leak into later tests of the same process.
        Deployment::install(Deployment{});
    }
    // The stream is a temporary, so it is flushed and closed before the path is returned and the
    // loader can read the complete text.
    std::string file(const std::string& name, const std::string& text) {
        auto p = tempHome_.root() / name;
        std::ofstream(p) << text;
        return p.string();
    }
};

}  // namespace

TEST_F(DeploymentTest, FileOverridesEveryMember) {
    // This file has to exist before the load, because a caFile that names a missing file is an
    // error. A bare PEM header line is enough for the load to succeed.
    std::string ca = file("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    ::setenv("KAVELO_DEPLOYMENT",
             file("d.json",
                  R"({"serviceBase":"https://127.0.0.1:4443","supportChat":"https://127.0.0.1/chat",
                "subscriptionHost":"127.0.0.1:8443","backupHost":"127.0.0.2","backupPort":9440,
                "probeHosts":["127.0.0.1:1","127.0.0.1:2"],"ruBlocked":["domain:a.test"],
                "timestampHost":"127.0.0.3","dnsServiceId":"test.id","caFile":")" +
                      ca + R"("})")
                 .c_str(),
             1);
    std::string error;
    ASSERT_TRUE(Deployment::loadFromEnvironment(error)) << error;
    const Deployment& d = Deployment::current();
    EXPECT_EQ(d.serviceBase, "https://127.0.0.1:4443");
    EXPECT_EQ(d.supportChat, "https://127.0.0.1/chat");
    EXPECT_EQ(d.subscriptionHost, "127.0.0.1:8443");
    EXPECT_EQ(d.backupHost, "127.0.0.2");
    EXPECT_EQ(d.backupPort, 9440);
    EXPECT_EQ(d.probeHosts, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
    EXPECT_EQ(d.ruBlocked, (std::vector<std::string>{"domain:a.test"}));
    EXPECT_EQ(d.timestampHost, "127.0.0.3");
    EXPECT_EQ(d.dnsServiceId, "test.id");
    EXPECT_EQ(d.caFile, ca);
}

TEST_F(DeploymentTest, PartialFileKeepsTheOtherDefaults) {
    Deployment d;
    std::string error;
    // Members absent from the text keep what the object held before, here the build defaults, so
    // the expected values come from a fresh Deployment.
    ASSERT_TRUE(Deployment::parse(R"({"backupPort":1})", d, error)) << error;
    EXPECT_EQ(d.backupPort, 1);
    EXPECT_EQ(d.subscriptionHost, Deployment{}.subscriptionHost);
    EXPECT_EQ(d.probeHosts, Deployment{}.probeHosts);
}

TEST_F(DeploymentTest, MalformedContentIsAnError) {
    // Covers text that is not a JSON object, members of the wrong type, and ports outside 1 to
    // 65535 or not whole. One number among the strings is enough to refuse the list of hosts.
    const char* texts[] = {
        "",
        "{",
        "[]",
        R"({"serviceBase":5})",
        R"({"backupPort":"440"})",
        R"({"backupPort":0})",
        R"({"backupPort":65536})",
        R"({"backupPort":440.5})",
        R"({"probeHosts":"127.0.0.1"})",
        R"({"probeHosts":["a",1]})",
    };
    for (const char* text : texts) {
        Deployment d;
        // A value that differs from the default shows that a refused text leaves the caller's
        // object as it was, not reset.
        d.serviceBase = "untouched";
        std::string error;
        EXPECT_FALSE(Deployment::parse(text, d, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(d.serviceBase, "untouched") << text;
    }
}

TEST_F(DeploymentTest, MissingOrBadFileStopsWithAMessage) {
    struct Case {
        std::string path;
        std::string mentions;
    } cases[] = {
        {(tempHome_.root() / "absent.json").string(), "absent.json"},
        {file("bad.json", "{\"backupPort\":\"x\"}"), "backupPort"},
        {file("ca.json", R"({"caFile":"/nonexistent/ca.pem"})"), "caFile"},
    };
    for (const auto& c : cases) {
        ::setenv("KAVELO_DEPLOYMENT", c.path.c_str(), 1);
        std::string error;
        EXPECT_FALSE(Deployment::loadFromEnvironment(error)) << c.path;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // A failed load installs nothing, so the default port 440 and the empty caFile are still
        // current after the file that was refused.
        EXPECT_EQ(Deployment::current().backupPort, 440);
        EXPECT_EQ(Deployment::current().caFile, "");
    }
    // Unset: the build defaults, and no error.
    ::unsetenv("KAVELO_DEPLOYMENT");
    std::string error;
    EXPECT_TRUE(Deployment::loadFromEnvironment(error));
    EXPECT_EQ(error, "");
}
