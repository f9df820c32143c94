// Commands from the page.
#include <algorithm>
#include <charconv>
#include <mutex>

#include "account/parsed_url.h"
#include "controller/controller.h"
#include "platform/desktop_apps.h"
#include "platform/thread_pool.h"
#include "storage/app_info.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"

namespace {

// `url` lies under `base`: it starts with it and the base ends there (end of text, or the next
// character starts a path, query or fragment). A bare prefix test would let
// "https://host.evil.example" or "https://host@evil.example" pass for "https://host".
bool under(const std::string& url, const std::string& base) {
    if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
    if (url.size() == base.size() || base.back() == '/') return true;
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

// The device count of "pay": a decimal text (optional sign, no overflow), else a number's
// integer part, else 0.
int64_t deviceCount(const Json& v) {
    const std::string text = S(v);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const bool signOk = !digits.empty() && (digits.front() != '-' || text.front() != '+');
    int64_t n = 0;
    if (signOk) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) return n;
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d > -9.2e18 && d < 9.2e18) return int64_t(d);
    }
    return 0;
}

// The chosen applications of "setSplitApps": strings only, no empty ones, no repeats, a bounded
// number of bounded IDs; anything but an array gives nothing.
std::optional<std::vector<std::string>> splitAppsOf(const Json& v) {
    constexpr size_t maxApps = 200;
    constexpr size_t maxIdBytes = 255;
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const Json& item : v) {
        if (ids.size() == maxApps) break;
        if (!item.is_string()) continue;
        const auto& id = item.get_ref<const std::string&>();
        if (id.empty() || id.size() > maxIdBytes) continue;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

// Reading every desktop entry and its icon takes a while: done off the loop, one reading at a
// time. Requests that come during a reading share the next one (a page opening its screen again
// and again queues no more than that), and each controller gets one answer per reading.
class AppListing {
  public:
    static AppListing& shared() {
        static auto* listing = new AppListing;  // never destroyed: workers may still use it
        return *listing;
    }

    void request(std::weak_ptr<Controller> controller, std::shared_ptr<MainLoop> loop) {
        std::lock_guard g(m_);
        const bool known = std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiter& w) {
            return !w.controller.owner_before(controller) && !controller.owner_before(w.controller);
        });
        if (!known) waiting_.push_back({std::move(controller), std::move(loop)});
        if (running_) return;
        running_ = true;
        ThreadPool::shared().post([this] { run(); });
    }

  private:
    struct Waiter {
        std::weak_ptr<Controller> controller;
        std::shared_ptr<MainLoop> loop;
    };

    void run() {
        for (;;) {
            std::vector<Waiter> batch;
            {
                std::lock_guard g(m_);
                batch.swap(waiting_);
                if (batch.empty()) {
                    running_ = false;
                    return;
                }
            }
            const Json list = read();
            for (auto& w : batch) {
                w.loop->post([weak = w.controller, list] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->push({{"evt", "apps"}, {"apps", list}});
                    self->pushSettings();
                    self->pushSplit();
                });
            }
        }
    }

    static Json read() {
        // The event goes into the page as one script: past this many bytes of icons the rest
        // of the list gets the placeholder.
        constexpr size_t iconBudget = size_t{8} << 20;
        size_t iconBytes = 0;
        Json list = Json::array();
        try {
            for (auto& app : DesktopApps::installed()) {
                iconBytes += app.icon.size();
                if (iconBytes > iconBudget) app.icon.clear();
                list.push_back({{"id", app.id}, {"name", app.name}, {"icon", app.icon}});
            }
        } catch (const std::exception&) {
            // An empty list: the screen then says that nothing was found.
        }
        return list;
    }

    std::mutex m_;
    std::vector<Waiter> waiting_;
    bool running_ = false;
};

}  // namespace

void Controller::onMessage(const Json& message) {
    // The window's own commands need nothing of the stored state; everything else keeps its
    // order behind the commands already waiting.
    const std::string cmd = S(J::get(message, "cmd"));
    const bool windowOnly = cmd == "min" || cmd == "close" || cmd == "quit";
    if ((restoring || !held_.empty()) && !windowOnly) {
        held_.push_back(message);
        return;
    }
    handle(message);
}

void Controller::handle(const Json& message) {
    const std::string cmd = S(J::get(message, "cmd"));
    auto arg = [&](const char* name) { return S(J::get(message, name)); };
    const Deployment& deployment = Deployment::current();

    if (cmd == "ready") {
        onReady();
    } else if (cmd == "previewSeen") {
        UserDefaults::set(DefaultsKey::previewSeen, arg("v"));
    } else if (cmd == "newsSeen") {
        UserDefaults::set(DefaultsKey::newsSeen, AppInfo::version);
    } else if (cmd == "news") {
        fetchNews();
    } else if (cmd == "import") {
        doImport(arg("url"), false);
    } else if (cmd == "importCancel") {
        cancelImport();
    } else if (cmd == "refreshSub") {
        if (Paths::exists(Paths::subFile()))
            doImport(savedSub(), false);
        else
            toast("Сначала добавьте подписку");
    } else if (cmd == "connect") {
        connect();
    } else if (cmd == "disconnect") {
        disconnect();
    } else if (cmd == "mode") {
        setMode(arg("v"));
    } else if (cmd == "select") {
        onSelect(arg("tag"));
    } else if (cmd == "ping") {
        pingCycle(false);
    } else if (cmd == "pingOne") {
        pingOne();
    } else if (cmd == "pingMode" || cmd == "apps" || cmd == "browseExe") {
    } else if (cmd == "themeAsked") {
        settings->themeAsked = true;
        saveSettings();
    } else if (cmd == "blobs") {
        const std::string v = arg("v");
        if (v == "on" || v == "off") {
            settings->blobs = v;
            saveSettings();
        }
        pushSettings();
    } else if (cmd == "open") {
        const std::string u = arg("url");
        if (under(u, deployment.serviceBase) || under(u, deployment.supportChat)) openUrl(u);
    } else if (cmd == "theme") {
        setTheme(arg("v"));
    } else if (cmd == "split") {
        AppListing::shared().request(weak_from_this(), loop_);
    } else if (cmd == "setSplitMode") {
        const std::string v = arg("v");
        if (v == "off" || v == "only" || v == "bypass") {
            settings->splitMode = v;
            saveSettings();
            applySplit();
            pushSettings();
        }
    } else if (cmd == "setSplitApps") {
        if (auto ids = splitAppsOf(J::get(message, "v"))) {
            settings->splitApps = std::move(*ids);
            saveSettings();
            applySplit();
            pushSettings();
        }
    } else if (cmd == "splitRun") {
        splitRun(arg("id"));
    } else if (cmd == "ruDirect") {
        const Json& v = J::get(message, "v");
        setRuDirect(v.is_boolean() ? v.get<bool>() : true);
    } else if (cmd == "renew") {
        openUrl(deployment.serviceBase);
    } else if (cmd == "min") {
        withUi([](UIHost& host) { host.minimize(); });
    } else if (cmd == "close") {
        withUi([](UIHost& host) { host.hideWindow(); });
    } else if (cmd == "quit") {
        withUi([](UIHost& host) { host.quit(); });
    } else if (cmd == "log") {
        openLog();
    } else if (cmd == "authStart") {
        authStart(arg("email"));
    } else if (cmd == "authVerify") {
        authVerify(arg("email"), arg("code"), false, std::nullopt);
    } else if (cmd == "deviceStart") {
        deviceStart(arg("code"));
    } else if (cmd == "deviceCancel") {
        deviceCancel();
    } else if (cmd == "logout") {
        logout();
    } else if (cmd == "devices") {
        loadDevices();
    } else if (cmd == "deviceDelete") {
        deleteDevice(arg("hwid"));
    } else if (cmd == "supportChat") {
        openUrl(supportChatUrl());
    } else if (cmd == "payOpen") {
        payOpen();
    } else if (cmd == "pay") {
        payCreate(arg("plan"), deviceCount(J::get(message, "devices")));
    } else if (cmd == "payReopen") {
        if (payWaiting) openUrl(S(J::get(*payWaiting, "url")));
    } else if (cmd == "payClose") {
        if (payDone) {
            payDone = false;
            payInfo.reset();
            pushPay();
        }
    } else if (cmd == "checkUpdate") {
        checkUpdate(true);
    } else if (cmd == "update") {
        installUpdate();
    }
    // The commands of connecting, importing, the account, payments and updates join
    // this table with their operations; anything else is ignored.
}

void Controller::onReady() {
    uiReady = true;
    pushServers();
    pushState();
    pushInfo();
    push({{"evt", "pings"}, {"map", pingsSnapshot()}});
    pushSettings();
    pushAccount();
    tellStorageNotices();
    // Figures for the list at once, not a minute later with the timer.
    if (!profiles.empty()) pingCycle(false);
    if (Paths::exists(Paths::subFile())) doImport(savedSub(), true);
    if (startLink) {
        std::string link = std::move(*startLink);
        startLink.reset();
        handleLink(link);
    }
    checkUpdate(false);
}

void Controller::onSelect(const std::string& tag) {
    selected = tag;
    fixSel();
    saveSel();
    pushServers();
    pushState();
    if (busy) {
        restartPending = true;
        return;
    }
    if (connected) startCore(nullptr, true);
}

void Controller::openLog() {
    const auto log = Paths::xrayLog();
    if (!Paths::exists(log)) Paths::write(log, "");
    opener_->openFile(log);
}

void Controller::openUrl(const std::string& url) {
    // The desktop's opener starts the handler of any scheme it is given (files, shares, other
    // programs); the client only ever means the browser.
    if (ParsedUrl::webAddress(url)) opener_->openUri(url);
}

void Controller::setTheme(const std::string& theme) {
    const auto& themes = Settings::themes;
    if (std::find(themes.begin(), themes.end(), theme) == themes.end()) return;
    if (theme == settings->theme) return;
    settings->theme = theme;
    saveSettings();
    pushSettings();
    withUi([&](UIHost& host) { host.themeChanged(theme); });
}

void Controller::setRuDirect(bool on) {
    if (on == settings->ruDirect) return;
    settings->ruDirect = on;
    saveSettings();
    pushSettings();
    if (connected && !busy) {
        toast("Переподключаю");
        startCore(activeProfile, true);
    }
}
