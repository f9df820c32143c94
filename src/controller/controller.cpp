// Construction, the startup restore and the selection.
#include "controller/controller.h"

#include <filesystem>
#include <future>

#include "platform/thread_pool.h"
#include "platform/user_socket.h"
#include "selection/autopick.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "subscription/parse.h"
#include "sysproxy/sys_proxy.h"
#include "text/unicode_text.h"

namespace {

std::string trimmed(const std::string& s) {
    return std::string(Text::trim(s));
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
    c->loadSaved();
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
    // The saved state is restored by create(), which can hand the loading to a worker.
}

Controller::~Controller() = default;

void Controller::installTimers() {
    auto self = shared_from_this();
    using std::chrono::seconds;
    timers.push_back(loop_->every(seconds(1), self, [](Controller& c) {
        if (c.connected) c.pushState();
        c.tellStorageNotices();
    }));
    timers.push_back(loop_->every(seconds(int(pingIntervalSec)), self, [](Controller& c) {
        c.pingCycle(true);
        c.hourlyRefresh();
    }));
    timers.push_back(loop_->every(seconds(3), self, [](Controller& c) { c.tunnelWatch(); }));
    timers.push_back(
        loop_->every(seconds(21600), self, [](Controller& c) { c.checkUpdate(false); }));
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

    // Decrypting and parsing a long stored list takes a while; the loop stays free meanwhile.
    restoring = true;
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    // Kept by the task until it ends (also by an exception, as a broken promise).
    auto done = std::make_shared<std::promise<void>>();
    loadDone_ = done->get_future().share();
    ThreadPool::shared().post([weak, loop, done] {
        std::vector<ProfilePtr> list;
        // Whatever happens here, the result is posted: the page's commands wait for it.
        try {
            if (Paths::exists(Paths::nodesFile()))
                list = Sub::parse(Paths::read(Paths::nodesFile()));
        } catch (const std::exception& e) {
            Paths::log(std::string("Список серверов не прочитан: ") + e.what());
            list.clear();
        }
        loop->post([weak, list = std::move(list)]() mutable {
            if (auto c = weak.lock()) c->restore(std::move(list));
        });
        done->set_value();
    });
}

void Controller::restore(std::vector<ProfilePtr> list) {
    if (!restoring) return;
    restoring = false;
    profiles = std::move(list);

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

    // A page that is already there gets the restored part of its state now.
    if (uiReady) {
        pushServers();
        pushState();
        pushInfo();
    }
    releaseHeld();
}

void Controller::whenLoaded(MainLoop::Block block) {
    if (!restoring && held_.empty()) {
        block();
        return;
    }
    afterLoad_.push_back(std::move(block));
}

void Controller::releaseHeld() {
    if (restoring) return;
    // Once shutdown has begun nothing more is started.
    if (exiting) held_.clear();
    if (!held_.empty()) {
        // One command per turn of the loop, as they would have come, so that a signal or a
        // quit between them is seen; later commands queue up behind.
        Json message = std::move(held_.front());
        held_.pop_front();
        handle(message);
        std::weak_ptr<Controller> weak = weak_from_this();
        main([weak] {
            if (auto c = weak.lock()) c->releaseHeld();
        });
        return;
    }
    auto blocks = std::move(afterLoad_);
    afterLoad_.clear();
    for (auto& b : blocks) b();
}

std::string Controller::savedSub() const {
    return trimmed(Paths::read(Paths::subFile()));
}

void Controller::saveSel() {
    auto p = byTag(selected);
    std::string why;
    if (!Paths::write(Paths::data("sel-route.txt"),
                      selected + "\n" + (p ? p->key() : std::string()), why) ||
        !Paths::write(Paths::selFile(), selected, why))
        toast("Не удалось сохранить выбор сервера: " + why);
}

void Controller::saveSettings() {
    std::string why;
    if (!settings->save(why)) toast("Не удалось сохранить настройки: " + why);
}

void Controller::tellStorageNotices() {
    if (!uiReady) return;  // kept in storage until the page can show them
    for (const auto& message : Paths::takeUserNotices())
        withUi([&](UIHost& host) { host.notify(message); });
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
