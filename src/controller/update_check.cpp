// The update offer and its install: checked at "ready", every 6 hours and on request; a verified
// download is handed to the desktop to open.
#include "controller/controller.h"
#include "platform/thread_pool.h"
#include "storage/app_info.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/user_defaults.h"

void Controller::checkUpdate(bool manual) {
    if (updating) return;
    std::weak_ptr<Controller> weak = weak_from_this();
    const std::string base = Deployment::current().serviceBase;
    ++updateChecks;
    std::shared_ptr<MainLoop> loop = loop_;
    ThreadPool::shared().post([weak, loop, manual, base] {
        std::optional<Updates::Info> info;
        std::optional<std::string> failure;
        try {
            info = Updates::check(AppInfo::version, base);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Straight to the loop: a controller held here could be released on this thread.
        loop->post([weak, manual, info, failure] {
            auto c = weak.lock();
            if (!c) return;
            --c->updateChecks;
            const bool failed = failure.has_value();
            if (failure) Paths::log("Проверка обновлений: " + *failure);
            c->update = info;
            c->pushUpdate(std::nullopt);
            if (info) {
                Paths::log("Доступно обновление " + info->version);
                if (info->version != c->notifiedVersion) {
                    c->notifiedVersion = info->version;
                    c->withUi(
                        [&](UIHost& host) { host.notify("Доступна KAVELOVPN " + info->version); });
                }
            } else if (manual) {
                c->toast(failed ? "Не удалось проверить обновления"
                                : "У вас последняя версия " + AppInfo::version);
            }
        });
    });
}

void Controller::pushUpdate(std::optional<int> pct) {
    push({{"evt", "update"},
          {"previewSeen", UserDefaults::string(DefaultsKey::previewSeen)},
          {"version", update ? update->version : ""},
          {"notes", update ? update->notes : ""},
          {"updating", updating},
          {"pct", pct.value_or(-1)}});
}

void Controller::installUpdate() {
    if (!update || updating) return;
    updating = true;
    pushUpdate(0);
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    ThreadPool::shared().post([weak, loop, info = *update, dir = downloadDir] {
        std::filesystem::path file;
        std::string error;
        try {
            file = Updates::download(info, dir, [weak, loop](int pct) {
                loop->post([weak, pct] {
                    if (auto c = weak.lock()) c->pushUpdate(pct);
                });
            });
            Updates::verifySignature(file);
        } catch (const std::exception& e) {
            error = e.what();
        }
        loop->post([weak, file, error] {
            auto c = weak.lock();
            if (!c) return;
            c->updating = false;
            c->pushUpdate(std::nullopt);
            if (!error.empty()) {
                c->toast("Не удалось скачать обновление: " + error);
                return;
            }
            c->opener_->openFile(file);
            c->toast("Установите пакет KAVELOVPN и запустите программу заново");
        });
    });
}
