// The test executable's entry. Under ctest every test case runs as a process of its own; told so
// by KAVELO_TEST_NETNS=own (set by tests/CMakeLists.txt), a process run as root first moves into
// a network namespace of its own with only loopback up. The core's fixed 10808/10809, every port a
// test picks as free and every loopback address are then the test's own, whatever else runs on
// the machine: other tests of this run, or another run beside it.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "support/netns.h"

int main(int argc, char** argv) {
    const char* want = std::getenv("KAVELO_TEST_NETNS");
    if (want && std::strcmp(want, "own") == 0) {
        // A test that starts this executable again keeps that copy in the namespace it chose.
        unsetenv("KAVELO_TEST_NETNS");
        // Before any thread: a namespace belongs to the thread that made it, and every later
        // thread and child inherits it from this one.
        // Without the right to (not root, or a container that withholds it) the test shares
        // the machine's namespace, as a plain run of this executable does.
        if (geteuid() == 0 && (unshare(CLONE_NEWNET) != 0 || !loopbackUp()))
            std::cerr << "note: no network namespace of its own for this test: "
                      << std::strerror(errno) << "\n";
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
