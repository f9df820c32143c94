// The desktop application reads the deployment file named by KAVELO_DEPLOYMENT before anything
// else, as kavelo-cli does: a file that is named but unusable stops it with a message.
#include <gtest/gtest.h>

#include "support/kavelo_cli.h"

TEST(DesktopAppStart, AnUnusableDeploymentFileStopsItWithAMessage) {
    TestSupport::CliSandbox box;  // holds the files
    const std::string missing = (box.dir() / "absent.json").string();
    struct Case {
        std::string file;
        int status;
        std::string said;
    } cases[] = {
        {missing, 2, "cannot read " + missing},
        {box.file("list.json", "[1, 2]"), 2, "not a JSON object"},
        {box.file("port.json", R"({"backupPort": "440"})"), 2, "\"backupPort\" must be"},
        {box.file("good.json", R"({"serviceBase": "https://127.0.0.1:9"})"), 1, "нет дисплея"},
    };
    for (const auto& k : cases) {
        TestSupport::CliSandbox run;
        run.useProgram("kavelo");
        // Without a display the application stops right after the deployment check.
        run.dropEnv("DISPLAY");
        run.dropEnv("WAYLAND_DISPLAY");
        run.addEnv("KAVELO_DEPLOYMENT=" + k.file);
        auto r = run.run({});
        EXPECT_EQ(r.status, k.status) << k.file << ": " << r.err;
        EXPECT_NE(r.err.find(k.said), std::string::npos) << k.file << ": " << r.err;
        if (k.status == 2) {
            EXPECT_NE(r.err.find("KAVELO_DEPLOYMENT"), std::string::npos) << r.err;
        }
    }
}
