// Construction, the startup restore and the selection.
#include "controller/controller.h"

#include <filesystem>

#include "selection/autopick.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "subscription/parse.h"
#include "sysproxy/sys_proxy.h"

namespace {

std::string trimmed(const std::string& s) {
    const char* blank = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(blank);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

std::shared_ptr<Controller> Controller::create(std::shared_ptr<MainLoop> loop,
                                               std::shared_ptr<Opener> opener) {
    std::shared_ptr<Controller> c(new Controller(std::move(loop), std::move(opener)));
    c->installTimers();
    return c;
}

Controller::Controller(std::shared_ptr<MainLoop> loop, std::shared_ptr<Opener> opener)
    : settings(Settings::load()), loop_(std::move(loop)), opener_(std::move(opener)) {
    const auto now = loop_->now();
    payUntil = now;
    lastSubRefresh = now;
    connAt = now;
    // A century back rather than the clock's minimum, so that "time since" cannot overflow.
    lastAutoSwitch = now - std::chrono::hours(24 * 365 * 100);
    mode = UserDefaults::string(DefaultsKey::mode) == "tun" ? "tun" : "proxy";
    // A system proxy left on by an earlier run that ended abnormally, without blocking start-up.
    netQ.async([] { SysProxy::clearRecorded(); });
    loadSaved();
}

Controller::~Controller() = default;

void Controller::installTimers() {
    auto self = shared_from_this();
    using std::chrono::seconds;
    timers.push_back(loop_->every(seconds(1), self, [](Controller& c) {
        if (c.connected) c.pushState();
    }));
    // The latency cycle (60 s) joins here, before the tunnel watch, with the operations it runs.
    timers.push_back(loop_->every(seconds(3), self, [](Controller& c) { c.tunnelWatch(); }));
    // The update check (6 h) joins here with the operation it runs.
}

std::string Controller::email() const {
    return UserDefaults::string(DefaultsKey::email);
}

void Controller::main(MainLoop::Block block) {
    loop_->post(std::move(block));
}

void Controller::loadSaved() {
    std::error_code ec;
    std::filesystem::remove(Paths::configJson(), ec);
    std::filesystem::remove(Paths::data("last-sub.txt"), ec);

    if (Paths::exists(Paths::nodesFile())) profiles = Sub::parse(Paths::read(Paths::nodesFile()));

    const std::string s = trimmed(Paths::read(Paths::selFile()));
    if (!s.empty()) {
        selected = s;
        const auto route = splitLines(Paths::read(Paths::data("sel-route.txt")));
        if (route.size() == 2 && route[0] == s && !AutoPick::isAuto(s)) {
            const std::string& key = route[1];
            auto same = byTag(s);
            if (!(same && same->key() == key)) {
                selected = "auto";
                for (const auto& p : profiles) {
                    if (p->key() == key) {
                        selected = p->tag;
                        break;
                    }
                }
            }
        }
    }

    subInfo = SubInfo::parse(Paths::read(Paths::userInfoFile()));
    fixSel();
}

std::string Controller::savedSub() const {
    return trimmed(Paths::read(Paths::subFile()));
}

void Controller::saveSel() {
    auto p = byTag(selected);
    Paths::write(Paths::data("sel-route.txt"), selected + "\n" + (p ? p->key() : std::string()));
    Paths::write(Paths::selFile(), selected);
}

ProfilePtr Controller::byTag(const std::string& tag) const {
    for (const auto& p : profiles)
        if (p->tag == tag) return p;
    return nullptr;
}

ProfilePtr Controller::byName(const std::string& name) const {
    for (const auto& p : profiles)
        if (p->name == name) return p;
    return nullptr;
}

Controller::Pings Controller::pingsSnapshot() const {
    std::lock_guard lock(pingsLock);
    return pings;
}

void Controller::fixSel() {
    if (AutoPick::isAuto(selected)) return;
    if (!byTag(selected)) selected = "auto";
}

