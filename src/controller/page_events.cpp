// Events for the page and the texts they show.
#include <chrono>

#include "controller/controller.h"
#include "selection/autopick.h"
#include "storage/app_info.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "subscription/geo.h"

// Turns the controller's state into events for the page, carrying full values rather than changes.
// They all go through push, which drops them until the page is ready and queues nothing, so
// onReady has to send the state again once it has set uiReady. The server list and the current
// name and flag rely on the same AutoPick choice over a snapshot of the pings, so that they agree
// on what automatic mode would pick.
void Controller::push(const Json& event) {
    if (!uiReady) return;
    withUi([&](UIHost& host) { host.send(J::str(event)); });
}

void Controller::pushState() {
    int64_t elapsed = 0;
    if (connected) {
        elapsed = std::chrono::duration_cast<std::chrono::seconds>(loop_->now() - connAt).count();
    }
    // The news stays new until the stored value equals this exact version, so it shows up on a
    // first start and again after each version change.
    const auto seen = UserDefaults::get(DefaultsKey::newsSeen);
    push({{"evt", "state"},
          {"connected", connected},
          {"busy", busy},
          {"mode", mode},
          {"server", curName()},
          {"flag", curFlag()},
          {"elapsed", elapsed},
          {"ver", AppInfo::version},
          {"newsNew", !seen || *seen != AppInfo::version},
          // The running connection carries no traffic: its health checks failed as often as
          // makes the server count as dead.
          {"stalled", connected && !busy && healthFails >= AutoPick::deadFails}});
    // Called outside push, so the host learns of the change even while the page is not ready.
    withUi([](UIHost& host) { host.stateChanged(); });
}

void Controller::pushInfo() {
    if (!subInfo) return;
    push({{"evt", "info"},
          {"used", subInfo->used()},
          {"total", subInfo->total},
          {"expire", subInfo->expire}});
}

void Controller::pushSettings() {
    push({{"evt", "settings"},
          {"pingMode", "proxy"},
          {"splitMode", settings->splitMode},
          {"splitApps", settings->splitApps},
          {"theme", settings->theme},
          {"blobs", settings->blobs},
          {"themeAsked", settings->themeAsked},
          {"ruDirect", settings->ruDirect}});
}

void Controller::pushServers() {
    // One snapshot serves all three picks below; a measurement that finishes on a worker in
    // between cannot make them disagree.
    const Pings snapshot = pingsSnapshot();
    Json list = Json::array();
    for (const auto& p : profiles) {
        list.push_back({{"tag", p->tag},
                        {"name", p->clean()},
                        {"raw", p->name},
                        {"kind", p->kind},
                        {"key", p->key()},
                        {"flag", Geo::code(p->name)},
                        {"tier", AutoPick::tier(*p) == 0 ? 0 : 1}});
    }
    // The first pick names no tier, the other two are held to tier 0 and tier 1. Without a
    // candidate the tag goes out empty and bestTier as -1.
    const auto best = AutoPick::best(profiles, snapshot);
    const auto direct = AutoPick::best(profiles, snapshot, 0);
    const auto bypass = AutoPick::best(profiles, snapshot, 1);
    push({{"evt", "servers"},
          {"list", std::move(list)},
          {"selected", selected},
          {"has", !profiles.empty()},
          {"best", best.profile ? best.profile->tag : ""},
          {"bestTier", best.profile ? best.tier : -1},
          {"bestDirect", direct.profile ? direct.profile->tag : ""},
          {"bestBypass", bypass.profile ? bypass.profile->tag : ""},
          {"active", connected && activeProfile ? activeProfile->tag : ""}});
}

// In automatic mode the title is followed by the running server or, while disconnected, by the one
// the current pings favour; with no candidate the title stands alone. A fixed selection shows its
// own name, whichever profile is running.
std::string Controller::curName() const {
    if (AutoPick::isAuto(selected)) {
        const std::string title = AutoPick::title(selected);
        if (connected && activeProfile) return title + " · " + activeProfile->clean();
        auto b = AutoPick::best(profiles, pingsSnapshot(), AutoPick::only(selected));
        return b.profile ? title + " · " + b.profile->clean() : title;
    }
    auto p = byTag(selected);
    return p ? p->clean() : "—";
}

// Unlike in curName, the running profile comes first here, even before a fixed selection. "fm" is
// the fallback when no server can supply a flag.
std::string Controller::curFlag() const {
    if (connected && activeProfile) return Geo::code(activeProfile->name);
    const bool automatic = AutoPick::isAuto(selected);
    if (!connected && !automatic) {
        if (auto p = byTag(selected)) return Geo::code(p->name);
    }
    if (!automatic) return "fm";
    auto b = AutoPick::best(profiles, pingsSnapshot(), AutoPick::only(selected));
    return b.profile ? Geo::code(b.profile->name) : "fm";
}

void Controller::toast(const std::string& message) {
    push({{"evt", "toast"}, {"msg", message}});
}
