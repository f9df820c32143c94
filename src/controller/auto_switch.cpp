// What follows a latency cycle and the minute timer besides measuring: moving an automatic
// connection to a better server, and the quiet hourly subscription refresh.
#include "controller/controller.h"
#include "storage/paths.h"

namespace {

using std::chrono::seconds;

// Going back from a bypass server to a direct one waits this long after the last automatic
// switch, so that a direct server that comes and goes does not toss the connection about.
constexpr seconds backToDirectDelay{300};
constexpr seconds subRefreshInterval{3600};
constexpr char backToDirect[] = "прямые серверы снова доступны";

}  // namespace

void Controller::decideAuto() {
    if (!connected || busy || !AutoPick::isAuto(selected) || !activeProfile) return;
    const ProfilePtr current = byName(activeProfile->name);
    auto [reason, target] = AutoPick::switchReason(profiles, pingsSnapshot(), current, healthFails,
                                                   AutoPick::only(selected));
    if (!reason || !target) return;
    const auto now = loop_->now();
    if (*reason == backToDirect && now - lastAutoSwitch < backToDirectDelay) return;

    lastAutoSwitch = now;
    Paths::log("Авто: " + activeProfile->clean() + " → " + target->clean() + " (" + *reason + ")");
    toast("Авто: " + target->clean() + " — " + *reason);
    healthFails = 0;
    startCore(target, true);
}

void Controller::hourlyRefresh() {
    const auto now = loop_->now();
    if (now - lastSubRefresh < subRefreshInterval) return;
    // Set before the outcome is known: a failing refresh is tried again in an hour, not every
    // minute.
    lastSubRefresh = now;
    if (!Paths::exists(Paths::subFile())) return;
    doImport(savedSub(), true);
}
