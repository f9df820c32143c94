// The end of a sign-in or an account claim: the service's answer names the subscription, which
// is then imported quietly.
#include "account/pay_api.h"
#include "controller/controller.h"
#include "platform/thread_pool.h"
#include "storage/user_defaults.h"
#include "text/unicode_text.h"

void Controller::authVerify(const std::string& email, const std::string& code, bool claim,
                            std::optional<Json> verified) {
    const std::string e = Text::lower(Text::trim(email));
    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    ThreadPool::shared().post([weak, loop, e, code, claim, verified = std::move(verified)] {
        std::optional<Json> result = verified;
        std::string error;
        if (!result) {
            try {
                result = claim ? PayApi::claim(code) : PayApi::authVerify(e, code);
            } catch (const HTTPError& x) {
                error = x.msg;
            } catch (const std::exception& x) {
                error = x.what();
            }
        }
        loop->post([weak, e, result = std::move(result), error] {
            auto c = weak.lock();
            if (!c) return;
            const std::string sub = result ? S(J::get(*result, "sub_url")) : "";
            if (sub.empty()) {
                c->push({{"evt", "auth"}, {"stage", "error"}});
                c->toast(result ? "Сервер не вернул подписку" : error);
                return;
            }
            UserDefaults::set(DefaultsKey::email, e);
            c->push({{"evt", "auth"}, {"stage", "done"}});
            c->pushAccount();
            std::string message = S(J::get(*result, "message"));
            if (message.empty()) {
                const Json& fresh = J::get(*result, "new");
                message = fresh.is_boolean() && fresh.get<bool>() ? "Аккаунт создан" : "Вы вошли";
            }
            c->toast(message);
            c->doImport(sub, true);
        });
    });
}
