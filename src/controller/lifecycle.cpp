// Connecting, switching and disconnecting; crash restarts, the tunnel watch and shutdown.
#include "controller/controller.h"
#include "core/xray.h"
#include "platform/user_socket.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "sysproxy/sys_proxy.h"
#include "tun/tun_link.h"

namespace {

constexpr auto crashWindow = std::chrono::seconds(300);
constexpr size_t crashLimit = 4;

void rememberMode(std::string& field, const std::string& value) {
    field = value;
    UserDefaults::set(DefaultsKey::mode, value);
}

}  // namespace

void Controller::connect() {
    if (AutoPick::isAuto(selected) && !connected && !busy) pingCycle(false);
    startCore(nullptr, false);
}

void Controller::startCore(ProfilePtr profile, bool isSwitch) {
    if (busy) return;
    if (!isSwitch && connected) return;
    if (profiles.empty()) {
        toast("Сначала импортируйте подписку");
        return;
    }
    if (!Xray::installed()) {
        toast("В программе нет ядра Xray — пересоберите с fetch-xray.sh");
        return;
    }
    busy = true;
    pushState();

    StartWork::Request r;
    r.generation = startGen;
    r.old = proc;
    r.requested = std::move(profile);
    r.selection = selected;
    r.profiles = profiles;
    r.mode = mode;
    r.isSwitch = isSwitch;
    r.previousMode = activeMode;
    r.ruDirect = settings->ruDirect;
    r.previousHttp = httpPort;
    r.previousSocks = socksPort;
    proc = nullptr;

    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    if (mode == "tun") splitBeforeStart();
    netQ.async([r = std::move(r), weak, loop] {
        StartWork::Env env;
        env.snapshot = [weak] {
            auto c = weak.lock();
            return c ? c->pingsSnapshot() : Pings{};
        };
        env.tun = TunLink::shared();
        StartWork::Outcome out = StartWork::run(r, env);
        // Back on the main loop; the controller is only ever released there.
        loop->post([weak, out = std::move(out)]() mutable {
            if (auto c = weak.lock()) {
                c->applyStart(out);
            } else {
                Xray::stop(out.kind == StartWork::Kind::finished ? out.process : out.old);
            }
        });
    });
}

void Controller::applyStart(const StartWork::Outcome& out) {
    using StartWork::Kind;
    if (out.generation != startGen) {
        // A disconnect came in between: only the core this outcome carries goes.
        Xray::stop(out.kind == Kind::finished ? out.process : out.old);
        return;
    }
    switch (out.kind) {
        case Kind::guardFailed:
            proc = out.old;
            busy = false;
            toast(out.error.value_or("Не удалось заблокировать IPv6. Подключение отменено"));
            disconnect();
            pushState();
            return;
        case Kind::noTarget:
            proc = out.old;
            busy = false;
            rememberMode(mode, out.previousMode);
            toast("Нет подходящего сервера");
            pushState();
            return;
        case Kind::tunnelFailed:
            if (exiting) {
                Xray::stop(out.old);
                return;
            }
            busy = false;
            rememberMode(mode, "proxy");
            proc = out.old;
            splitOff();
            toast(out.error.value_or("") + ". Остался режим «Прокси»");
            if (!out.old->running()) {
                onProcExited(out.old);
                return;
            }
            pushState();
            pushServers();
            if (restartPending) {
                restartPending = false;
                startCore(nullptr, true);
            }
            return;
        case Kind::switchFailed:
            proc = out.old;
            busy = false;
            rememberMode(mode, out.previousMode);
            toast("Смена сервера отменена");
            pushState();
            return;
        case Kind::finished:
            if (out.process) {
                socksPort = out.socks;
                httpPort = out.http;
                activeMode = out.mode;
                tunIf = out.interfaceName;
                tunIfChanged = 0;
            }
            onStarted(out.process, out.target, out.error, out.isSwitch);
            // The helper's split mode and group follow every TUN start; other modes have none.
            if (connected && proc && activeMode == "tun")
                applySplit();
            else if (!busy)
                splitOff();
            return;
    }
}

void Controller::onStarted(const std::shared_ptr<Process>& process, const ProfilePtr& profile,
                           std::optional<std::string> error, bool isSwitch) {
    busy = false;
    if (exiting) {
        Xray::stop(process);
        return;
    }
    if (process && profile && !error) {
        proc = process;
        std::weak_ptr<Controller> weak = weak_from_this();
        std::weak_ptr<Process> that = process;
        std::shared_ptr<MainLoop> loop = loop_;
        process->onExit([loop, weak, that](const Process::Exit&) {
            loop->post([weak, that] {
                auto c = weak.lock();
                auto p = that.lock();
                if (c && p) c->onProcExited(p);
            });
        });
        if (!process->running()) {
            onProcExited(process);
            return;
        }
        activeProfile = profile;
        healthFails = 0;
        if (!isSwitch || !connected) {
            connected = true;
            connAt = loop_->now();
        }
        Paths::log("Подключено: " + profile->clean() + " (" + profile->kind + ", " + activeMode +
                   ")");
        pushState();
        pushServers();
        if (pingsSnapshot().empty()) pingCycle(false);
        if (restartPending) {
            restartPending = false;
            startCore(nullptr, true);
        }
        return;
    }
    restartPending = false;
    toast(error ? *error : "Ошибка запуска");
    Paths::log("Не удалось подключиться: " + error.value_or(""));
    if (isSwitch) {
        connected = false;
        activeProfile = nullptr;
    }
    pushState();
    pushServers();
    // Nothing runs now, so neither the system proxy nor the tunnel may point anywhere; a
    // failed switch may have retired the previous connection's core.
    releaseMachine(nullptr);
}

void Controller::onProcExited(const std::shared_ptr<Process>& process) {
    if (!proc || proc != process) return;
    if (exiting) return;
    proc = nullptr;
    auto status = process->exitStatus();
    const int code = status ? (status->signal ? status->signal : status->code) : 0;
    Paths::log("xray завершился сам, код " + std::to_string(code));
    connected = false;
    splitOff();
    activeProfile = nullptr;
    const auto now = loop_->now();
    crashes.push_back(now);
    std::erase_if(crashes, [&](Clock::time_point t) { return now - t > crashWindow; });
    if (crashes.size() >= crashLimit) {
        toast("Ядро постоянно падает — подробности в журнале");
        pushState();
        // No restart follows: nothing may stay pointed at the dead core's ports or tunnel.
        releaseMachine(nullptr);
        return;
    }
    toast("Ядро остановилось — переподключаюсь");
    pushState();
    connect();
}

void Controller::disconnect() {
    auto taken = std::move(proc);
    proc = nullptr;
    ++startGen;
    connected = false;
    busy = false;
    activeProfile = nullptr;
    restartPending = false;
    splitOff();
    pushState();
    pushServers();
    releaseMachine(std::move(taken));
}

void Controller::releaseMachine(std::shared_ptr<Process> taken) {
    // After any start enqueued earlier, so this also removes what that start set up.
    netQ.async([taken = std::move(taken)] {
        TunLink::shared()->down();
        SysProxy::clearRecorded();
        Xray::stop(taken);
    });
}

void Controller::setMode(const std::string& value) {
    const std::string m = value == "tun" ? "tun" : "proxy";
    if (busy) {
        toast("Идёт подключение — смените режим после него");
        pushState();
        return;
    }
    if (m == mode) {
        pushState();
        return;
    }
    rememberMode(mode, m);
    pushState();
    if (connected) startCore(activeProfile, true);
}

void Controller::tunnelWatch() {
    if (!connected || busy || activeMode != "tun") {
        tunIfChanged = 0;
        return;
    }
    auto link = TunLink::shared();
    if (link->lost()) {
        Paths::log("TUN: помощник завершился");
        toast("Туннель прервался — VPN отключён. Подключитесь снова");
        disconnect();
        return;
    }
    auto i = TunLink::primaryIf();
    if (i && i != tunIf) {
        if (++tunIfChanged > 1) {
            tunIfChanged = 0;
            Paths::log("TUN: сеть сменилась (" + tunIf.value_or("—") + " → " + *i +
                       "), перезапуск ядра");
            startCore(activeProfile, true);
        }
        return;
    }
    tunIfChanged = 0;
}

void Controller::cleanup() {
    exiting = true;
    // A load still running reads the data directory through globals that the end of the
    // process destroys.
    if (loadDone_.valid()) loadDone_.wait();
    auto taken = std::move(proc);
    proc = nullptr;
    splitTimer_.reset();
    // No more split-run requests; the file goes with the socket.
    splitSocket_.reset();
    TunLink::shared()->shutdown();
    SysProxy::clearRecorded();
    Xray::stop(taken);
    Xray::stopAll();
    connected = false;
}
