#include "controller/start_work.h"

#include <set>
#include <thread>

#include "core/net.h"
#include "coreconfig/cfg.h"
#include "storage/paths.h"
#include "sysproxy/sys_proxy.h"
#include "tun/tun_hosts.h"
#include "tun/tun_link.h"

namespace StartWork {

namespace {

bool runs(const Xray::Handle& p) {
    return p && p->running();
}

ProfilePtr chooseTarget(const Request& r, const Env& env, std::optional<std::string>& error) {
    if (r.requested) return r.requested;
    if (AutoPick::isAuto(r.selection)) {
        auto p = AutoPick::awaitResult(r.profiles, r.selection, env.snapshot, env.clock);
        if (!p) error = "Ни один сервер не отвечает";
        return p;
    }
    for (const auto& p : r.profiles)
        if (p->tag == r.selection) return p;
    error = "Сервер отсутствует в подписке";
    return nullptr;
}

}  // namespace

Outcome run(const Request& r, const Env& env) {
    Outcome out;
    out.generation = r.generation;
    out.mode = r.mode;
    out.previousMode = r.previousMode;
    out.isSwitch = r.isSwitch;
    TunLink& tun = *env.tun;
    const bool tunMode = r.mode == "tun";
    const bool wasTun = r.previousMode == "tun";
    auto keepOld = [&](Kind kind) {
        out.kind = kind;
        out.old = r.old;
        return out;
    };

    // Both modes: no start without the IPv6 block.
    try {
        tun.protect();
    } catch (const TunLink::Failure& f) {
        // Only a missing password dialog has a reason the user can act on.
        if (f.cause == TunLink::Failure::Cause::noAgent) out.error = f.msg;
        return keepOld(Kind::guardFailed);
    } catch (const std::exception&) {
        return keepOld(Kind::guardFailed);
    }

    std::optional<std::string> error;
    ProfilePtr target = chooseTarget(r, env, error);
    out.target = target;
    if (!target && runs(r.old)) return keepOld(Kind::noTarget);

    std::optional<int> fd;
    TunHosts::HostMap hosts;
    if (target && tunMode) {
        std::set<std::string> all = TunHosts::domains(target->config());
        for (const auto& p : r.profiles) all.merge(TunHosts::domains(p->config()));
        std::set<std::string> missing = all;
        if (tun.isUp())
            for (const auto& [name, _] : TunHosts::known(all)) missing.erase(name);
        if (!missing.empty()) TunHosts::resolve(missing);
        hosts = TunHosts::known(all);
        try {
            fd = tun.up();
        } catch (const TunLink::Failure& f) {
            error = f.msg;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error && r.isSwitch && !wasTun && runs(r.old)) {
            out.error = error;
            return keepOld(Kind::tunnelFailed);
        }
    }

    // Two cores cannot share the tunnel.
    if (wasTun && tunMode) Xray::stop(r.old);

    int s = 0, h = 0;
    if (!error) {
        s = Net::freePort(preferredSocks);
        h = Net::freePort(preferredHttp);
        if (s == h) h = Net::freePort(0);
        if (s != preferredSocks || h != preferredHttp)
            Paths::log("Порты 10808/10809 заняты другой программой, беру " + std::to_string(s) +
                       "/" + std::to_string(h));

        const std::string config = tunMode
                                       ? Cfg::buildForTun(*target, s, h, r.ruDirect, hosts)
                                       : Cfg::buildFromProfile(*target, s, h, r.ruDirect, false);
        Xray::Handle fresh = Xray::start(config, h, tunMode ? fd : std::nullopt);
        if (!fresh) {
            error = "Не удалось запустить ядро";
        } else {
            Xray::awaitPort(fresh, h, portWaitMs - 1, std::chrono::milliseconds(portPollMs));
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
            if (!fresh->running() || !Net::portOpen(h)) {
                error = "Xray не запустился — подробности в журнале";
            } else if (tunMode && r.isSwitch && !wasTun &&
                       !SysProxy::set(false, r.previousHttp, r.previousSocks)) {
                error = "Не удалось снять системный прокси";
            } else if (!tunMode && !SysProxy::set(true, h, s)) {
                error = "Не удалось включить системный прокси";
            }
            if (error) {
                Xray::stop(fresh);
            } else {
                if (!tunMode) tun.down();  // a tunnel of the previous connection goes
                if (!(wasTun && tunMode)) Xray::stop(r.old);
                out.kind = Kind::finished;
                out.process = fresh;
                out.socks = s;
                out.http = h;
                if (tunMode) out.interfaceName = TunLink::primaryIf();
                return out;
            }
        }
    }

    // Failure: undo what this attempt may have set up, then keep or restore the old connection.
    if (tunMode)
        tun.down();
    else
        SysProxy::set(false, h, s);
    if (!wasTun && runs(r.old) && !SysProxy::set(true, r.previousHttp, r.previousSocks)) {
        Xray::stop(r.old);
        SysProxy::clearRecorded();
    }
    out.error = error;
    if (runs(r.old)) return keepOld(Kind::switchFailed);
    tun.down();
    SysProxy::clearRecorded();
    if (tunMode) out.interfaceName = TunLink::primaryIf();
    out.kind = Kind::finished;
    out.socks = s;
    out.http = h;
    return out;
}

}  // namespace StartWork
