#pragma once
// Reads two files through Paths on two threads released at the same moment.
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "storage/paths.h"

inline std::array<std::string, 2> readTogether(const Paths::Location& first,
                                               const Paths::Location& second) {
    std::atomic<bool> go{false};
    std::array<std::string, 2> got;
    std::thread a([&] {
        while (!go) std::this_thread::yield();
        got[0] = Paths::read(first);
    });
    std::thread b([&] {
        while (!go) std::this_thread::yield();
        got[1] = Paths::read(second);
    });
    go = true;
    a.join();
    b.join();
    return got;
}
