// Split tunnelling of a running TUN connection: the helper's mode, the chosen applications'
// processes, launches in the split group.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "controller/controller.h"
#include "platform/app_processes.h"
#include "platform/desktop_apps.h"
#include "platform/held_launch.h"
#include "platform/user_socket.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "tun/tun_link.h"

// What the network queue keeps between its split tasks; only touched there, but for `scanning`.
struct SplitWork {
    std::vector<Platform::AppSignature> apps;
    // Processes moved or tried, by pid and start time, so that a reused pid is seen anew.
    std::set<std::pair<pid_t, unsigned long long>> seen;
    std::atomic<bool> scanning{false};
    // The mode last accepted by the helper; a new helper starts with "off".
    std::string sent = "off";
};

namespace {

constexpr auto watchEvery = std::chrono::seconds(2);
// An application gone within this time after its start did not stay in the group.
constexpr auto quickExit = std::chrono::seconds(2);

const char* const needTun =
    "Раздельное туннелирование работает при подключении в режиме TUN — подключитесь в режиме TUN";
const char* const needMode =
    "Раздельное туннелирование выключено — выберите режим: Настройки → «Раздельное туннелирование»";

// A refusal on the split socket.
std::string refusal(std::string_view message) {
    std::string out = "E";
    out += message;
    return out;
}

// A process that ended before the helper could move it is nothing to report.
bool gone(const std::string& message) {
    return message.find("завершился") != std::string::npos;
}

std::vector<Platform::AppSignature> signatures(const std::vector<std::string>& ids) {
    std::vector<Platform::AppSignature> out;
    for (const auto& id : ids) {
        Platform::AppSignature s{id, {}};
        if (auto app = DesktopApps::find(id); app && !app->executable.empty())
            s.executable = Platform::signatureExecutable(app->executable);
        out.push_back(std::move(s));
    }
    return out;
}

// Moves the running processes of the chosen applications that are not moved yet. On the
// network queue.
void moveRunning(SplitWork& work) {
    if (work.apps.empty()) return;
    const auto facts = Platform::processesOf(::getuid());
    std::set<std::pair<pid_t, unsigned long long>> present;
    for (const auto& f : facts) present.emplace(f.pid, f.start);
    // Forget the ended ones, so that the set does not grow with every process seen.
    std::erase_if(work.seen, [&](const auto& k) { return !present.contains(k); });
    for (pid_t pid : Platform::appProcesses(facts, work.apps)) {
        if (pid == ::getpid()) continue;
        unsigned long long start = 0;
        for (const auto& f : facts)
            if (f.pid == pid) start = f.start;
        if (!work.seen.emplace(pid, start).second) continue;
        try {
            TunLink::shared()->splitMove(pid);
            Paths::log("Раздельное туннелирование: процесс " + std::to_string(pid) + " перенесён");
        } catch (const TunLink::Failure& e) {
            if (!gone(e.what()))
                Paths::log("Раздельное туннелирование: процесс " + std::to_string(pid) +
                           " не перенесён: " + e.what());
        }
    }
}

}  // namespace

std::string Controller::splitMode() const {
    return splitModeOverride.value_or(settings->splitMode);
}

void Controller::pushSplit() {
    push({{"evt", "split"}, {"active", splitActive}, {"error", splitError}});
}

std::shared_ptr<SplitWork> Controller::splitWork() {
    if (!splitWork_) splitWork_ = std::make_shared<SplitWork>();
    return splitWork_;
}

void Controller::splitBeforeStart() {
    // A helper that still runs keeps the mode of its last session: the tunnel comes up with the
    // one chosen now. Nothing to send when it is the same (a new helper starts with "off").
    netQ.async([work = splitWork(), mode = splitMode()] {
        if (mode == work->sent) return;
        try {
            TunLink::shared()->split(mode);
            work->sent = mode;
        } catch (const TunLink::Failure&) {
            // No helper yet, or it is gone: the next one starts with "off".
            work->sent = "off";
        }
    });
}

void Controller::applySplit() {
    // A start under way applies the settings as it ends.
    if (busy) return;
    if (!connected || !proc || activeMode != "tun") {
        splitOff();
        return;
    }
    const std::string mode = splitMode();
    const std::vector<std::string> ids = settings->splitApps;
    const int64_t generation = ++splitGen_;
    splitTimer_.reset();
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    netQ.async([weak, loop, work = splitWork(), mode, ids, generation] {
        std::string error;
        // Nothing to ask of a helper that has never had the feature on.
        if (mode != "off" || work->sent != "off") {
            try {
                TunLink::shared()->split(mode);
                work->sent = mode;
            } catch (const TunLink::Failure& e) {
                error = e.what();
            }
        }
        work->seen.clear();
        work->apps.clear();
        if (error.empty() && mode != "off") {
            work->apps = signatures(ids);
            moveRunning(*work);
        }
        const bool watch = !work->apps.empty();
        loop->post([weak, generation, mode, error, watch] {
            if (auto c = weak.lock()) c->splitApplied(generation, mode, error, watch);
        });
    });
}

void Controller::splitApplied(int64_t generation, const std::string& mode, const std::string& error,
                              bool watch) {
    if (generation != splitGen_) return;
    if (!connected || activeMode != "tun") {
        splitOff();
        return;
    }
    splitActive = error.empty() && mode != "off";
    splitError = error;
    pushSplit();
    if (!error.empty()) {
        Paths::log("Раздельное туннелирование не применено: " + error);
        toast("Раздельное туннелирование не применено: " + error +
              ". Подключитесь снова или выключите его: Настройки → «Раздельное туннелирование»");
    }
    if (splitActive && watch)
        splitTimer_ =
            loop_->every(watchEvery, shared_from_this(), [](Controller& c) { c.splitWatch(); });
}

void Controller::splitWatch() {
    if (!connected || busy || activeMode != "tun" || !splitActive || !splitWork_) return;
    // One look at the process table at a time, however long the queue takes.
    if (splitWork_->scanning.exchange(true)) return;
    netQ.async([work = splitWork_] {
        moveRunning(*work);
        work->scanning = false;
    });
}

void Controller::splitOff() {
    ++splitGen_;
    splitTimer_.reset();
    if (!splitActive && splitError.empty()) return;
    splitActive = false;
    splitError.clear();
    pushSplit();
}

void Controller::splitRun(const std::string& desktopId) {
    if (!connected || activeMode != "tun") {
        toast(needTun);
        return;
    }
    if (splitMode() == "off") {
        toast(needMode);
        return;
    }
    if (busy || !splitActive) {
        toast(splitError.empty() ? "Раздельное туннелирование ещё не применено — подождите "
                                   "несколько секунд и запустите снова"
                                 : "Раздельное туннелирование не применено: " + splitError +
                                       ". Подключитесь снова");
        return;
    }
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    netQ.async([weak, loop, desktopId] {
        auto say = [weak, loop](const std::string& message) {
            loop->post([weak, message] {
                if (auto c = weak.lock()) c->toast(message);
            });
        };
        auto app = DesktopApps::find(desktopId);
        if (!app) {
            say("Приложение «" + desktopId + "» не найдено — отметьте его в списке заново");
            return;
        }
        const std::string name = app->name.empty() ? desktopId : app->name;
        if (app->argv.empty() || app->executable.empty()) {
            say("Программа приложения «" + name + "» не найдена — проверьте, что оно установлено");
            return;
        }
        std::string error;
        // The child waits until the helper has moved it: the program never runs outside.
        auto pid = Platform::launchHeld(
            app->executable, app->argv,
            [](pid_t child, std::string& why) {
                try {
                    TunLink::shared()->splitMove(child);
                    return true;
                } catch (const TunLink::Failure& e) {
                    why = e.what();
                    return false;
                }
            },
            error);
        if (!pid) {
            Paths::log("Не удалось запустить " + desktopId + ": " + error);
            say("Не удалось запустить «" + name + "»: " + error);
            return;
        }
        Paths::log("Раздельное туннелирование: запущено " + desktopId + ", процесс " +
                   std::to_string(*pid));
        // Watched and reaped on a thread of its own, as long as it runs.
        std::thread([pid = *pid, name, say] {
            const auto until = std::chrono::steady_clock::now() + quickExit;
            int status = 0;
            pid_t r = 0;
            while (std::chrono::steady_clock::now() < until) {
                r = ::waitpid(pid, &status, WNOHANG);
                if (r != 0 && !(r < 0 && errno == EINTR)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (r == pid || r < 0) {
                say("«" + name +
                    "» закрылось сразу после запуска — вероятно, оно уже было открыто и "
                    "передало запуск копии вне раздельного туннелирования. Закройте "
                    "приложение полностью и запустите его снова отсюда");
                return;
            }
            say("«" + name + "» запущено с раздельным туннелированием");
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    });
}

void Controller::serveSplitSocket() {
    if (splitSocket_) return;
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    std::string error;
    splitSocket_ = UserSocket::serve(
        Paths::data("split.sock"),
        [weak, loop](int fd, pid_t peer, const std::string& line) {
            if (line != "run") {
                UserSocket::answer(fd, refusal("Неизвестный запрос"));
                return;
            }
            // The connection's state lives on the loop; the helper is asked from the queue.
            loop->post([weak, fd, peer] {
                if (auto c = weak.lock())
                    c->splitAsked(fd, peer);
                else
                    UserSocket::answer(fd, "EKAVELO завершает работу");
            });
        },
        error);
    if (!splitSocket_) Paths::log("Сокет раздельного туннелирования не создан: " + error);
}

void Controller::splitAsked(int fd, pid_t peer) {
    if (exiting) {
        UserSocket::answer(fd, "EKAVELO завершает работу");
        return;
    }
    if (!connected || activeMode != "tun") {
        UserSocket::answer(fd, refusal(needTun));
        return;
    }
    if (splitMode() == "off") {
        UserSocket::answer(fd,
                           "EРаздельное туннелирование выключено — выберите режим в "
                           "KAVELO (Настройки → «Раздельное туннелирование») или подключитесь с "
                           "kavelo-cli connect --mode tun --split bypass|only");
        return;
    }
    netQ.async([fd, peer] {
        try {
            TunLink::shared()->splitMove(peer);
            UserSocket::answer(fd, "ok");
        } catch (const TunLink::Failure& e) {
            UserSocket::answer(fd, refusal(e.what()));
        }
    });
}
