#pragma once
// The blocking part of a connection start, run on the controller's serial queue: the IPv6
// guard, the target server, the tunnel, the local ports, the core and its verification, the
// system proxy, and only then the retirement of the previous core. It reads nothing of the
// controller but the captured request and the latency snapshot.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/xray.h"
#include "selection/autopick.h"
#include "subscription/profile.h"

class TunLink;

namespace StartWork {

inline constexpr int preferredSocks = 10808;
inline constexpr int preferredHttp = 10809;
inline constexpr int portWaitMs = 5000;
inline constexpr int portPollMs = 100;
inline constexpr int settleMs = 150;

// What startCore captures on the main loop.
struct Request {
    int64_t generation = 0;
    Xray::Handle old;      // the previous core, if any
    ProfilePtr requested;  // the server asked for, or none: the selection decides
    std::string selection;
    std::vector<ProfilePtr> profiles;
    std::string mode;  // the new mode, "proxy" or "tun"
    bool isSwitch = false;
    std::string previousMode;  // the mode the previous core runs in
    bool ruDirect = false;
    int previousHttp = 0;
    int previousSocks = 0;
};

// How a start ended, as the main loop applies it.
enum class Kind {
    guardFailed,   // the IPv6 block could not be confirmed; the previous core is handed back
    noTarget,      // no server to start, the previous core still runs
    tunnelFailed,  // the tunnel did not come up while switching from proxy mode
    switchFailed,  // the new core failed, the previous one still runs
    finished,      // a new core runs, or it failed and nothing is left running
};

struct Outcome {
    Kind kind = Kind::finished;
    int64_t generation = 0;
    Xray::Handle old;      // guardFailed .. switchFailed
    Xray::Handle process;  // finished: the new core, or none
    int socks = 0;
    int http = 0;
    std::string mode;
    std::string previousMode;
    std::optional<std::string> interfaceName;  // tun mode only
    ProfilePtr target;
    std::optional<std::string> error;
    bool isSwitch = false;
};

// The resources the start works with.
struct Env {
    std::function<Pings()> snapshot;
    std::shared_ptr<TunLink> tun;
    AutoPick::Clock clock = AutoPick::Clock::real();
};

Outcome run(const Request& request, const Env& env);

}  // namespace StartWork
