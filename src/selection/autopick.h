#pragma once
// The rules of the automatic selection: which server it means and when a running automatic
// connection should move. No state; safe on any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subscription/profile.h"

// Latency by Profile::key(): milliseconds, or -1 for no answer; absent means not measured.
using Pings = std::map<std::string, int64_t>;

namespace AutoPick {
constexpr int none = -1;
constexpr int direct = 0;
constexpr int operators = 1;
// Failed health checks in a row after which the current server counts as dead.
constexpr int deadFails = 2;

bool isAuto(std::string_view selected);
// The tier an automatic selection is restricted to, or -1 for none.
int only(std::string_view selected);
std::string title(std::string_view selected);
int tier(const Profile& profile);
// The figure for the profile, or -2 when it was not measured.
int64_t ping(const Pings& pings, const Profile& profile);

struct Best {
    ProfilePtr profile;
    int tier = none;
};
// The fastest answering direct server below 1000 ms, else the fastest such bypass server.
Best best(const std::vector<ProfilePtr>& profiles, const Pings& pings, int only = none);

struct Switch {
    std::optional<std::string> reason;
    ProfilePtr target;
};
// Why and where a running automatic connection should move; no reason means it stays.
Switch switchReason(const std::vector<ProfilePtr>& profiles, const Pings& pings,
                    const ProfilePtr& current, int fails, int only = none);

// Time for awaitResult: the real clock by default, a virtual one in tests.
struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static Clock real();
};
// Blocks until the automatic selection can be answered: a measured direct server, no server
// still waiting for its first figure, or 10 s. Reads figures only through `snapshot`.
ProfilePtr awaitResult(const std::vector<ProfilePtr>& profiles, std::string_view selection,
                       const std::function<Pings()>& snapshot, const Clock& clock = Clock::real());
}  // namespace AutoPick
