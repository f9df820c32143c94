// A program that ends with exit() while background work still runs (a fuzzer after its last
// input, a test program returning from main): the process-wide objects that work reads (the
// log and its scrub pattern, the deployment, the data locations, the core's path and the list
// of running cores that every core start walks) outlive the destruction of statics. Under
// AddressSanitizer a freed one is a heap-use-after-free that ends the child by abort.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/xray.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "support/temp_home.h"

namespace {
std::atomic<int> rounds{0};
}

TEST(ProcessExit, WorkStillRunningAtExitReadsNoFreedObject) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempHome home;
    // A core that waits for its end, so that the list of running cores holds one.
    std::filesystem::path core = home.root() / "kavelo-core";
    { std::ofstream(core) << "#!/bin/sh\nexec sleep 30\n"; }
    std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    EXPECT_EXIT(
        {
            Xray::useExecutableForTesting(core);
            if (!Xray::startPing("{}")) std::_Exit(3);
            for (int i = 0; i < 4; ++i) {
                std::thread([] {
                    for (;;) {
                        Paths::log("https://sub.example/sub/TOKEN at exit");
                        (void)Xray::installed();
                        (void)Xray::running().size();
                        (void)Deployment::current().serviceBase.size();
                        rounds.fetch_add(1);
                    }
                }).detach();
            }
            while (rounds.load() < 200) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
