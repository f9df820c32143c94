// The account: sign-in by e-mail code, the device login, sign-out, the device list and the
// support page.
#include <filesystem>

#include "account/device.h"
#include "account/pay_api.h"
#include "controller/controller.h"
#include "controller/service_call.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/user_defaults.h"
#include "text/unicode_text.h"

using ServiceCall::failureText;
using ServiceCall::inBackground;

void Controller::authStart(const std::string& email) {
    const std::string e = Text::lower(Text::trim(email));
    if (e.empty()) return;
    inBackground(
        *this, [e] { return PayApi::authStart(e); },
        [](Controller& c, const std::optional<Json>& answer, const std::exception_ptr& error) {
            if (error) {
                c.push({{"evt", "auth"}, {"stage", "error"}});
                c.toast(failureText(error));
                return;
            }
            c.push({{"evt", "auth"}, {"stage", "code"}});
            const std::string message = S(J::get(*answer, "message"));
            c.toast(message.empty() ? "Код отправлен на почту" : message);
        });
}

void Controller::deviceStart(const std::string& code) {
    deviceCancel();
    loginRequest = std::make_shared<DeviceLogin>(loop_, loginTiming);
    std::weak_ptr<Controller> weak = weak_from_this();
    loginRequest->start(
        code,
        [weak](int64_t remaining) {
            if (auto c = weak.lock()) c->push({{"evt", "deviceWait"}, {"remaining", remaining}});
        },
        [weak](DeviceLogin::Outcome outcome) {
            auto c = weak.lock();
            if (!c) return;
            c->loginRequest.reset();
            if (auto* result = std::get_if<Json>(&outcome)) {
                c->authVerify("", "", false, *result);
                return;
            }
            c->push({{"evt", "auth"}, {"stage", "error"}});
            c->toast(std::get<std::string>(outcome));
        });
}

void Controller::deviceCancel() {
    if (loginRequest) loginRequest->cancel();
    loginRequest.reset();
}

void Controller::logout() {
    ++importID;
    importingURL.reset();
    if (connected || busy) disconnect();
    std::error_code ec;
    for (const auto& file : {Paths::subFile(), Paths::nodesFile(), Paths::userInfoFile(),
                             Paths::selFile(), Paths::data("sel-route.txt")})
        std::filesystem::remove(file, ec);
    UserDefaults::remove(DefaultsKey::email);
    profiles.clear();
    subInfo.reset();
    selected = "auto";
    {
        std::lock_guard lock(pingsLock);
        pings.clear();
    }
    pushAccount();
    pushServers();
    pushState();
    push({{"evt", "pings"}, {"map", pingsSnapshot()}});
}

void Controller::loadDevices() {
    const std::string sub = savedSub();
    if (sub.empty()) return;
    inBackground(
        *this, [sub] { return PayApi::devices(sub); },
        [](Controller& c, const std::optional<Json>& answer, const std::exception_ptr& error) {
            Json event = {{"evt", "devices"}, {"me", Device::hwid()}};
            if (error) {
                event["ok"] = false;
                event["error"] = failureText(error);
            } else {
                event["data"] = *answer;
                event["ok"] = true;
            }
            c.push(event);
        });
}

void Controller::deleteDevice(const std::string& hwid) {
    const std::string sub = savedSub();
    if (sub.empty() || hwid.empty()) return;
    inBackground(
        *this,
        [sub, hwid] {
            PayApi::deviceDelete(sub, hwid);
            return Json::object();
        },
        [](Controller& c, const std::optional<Json>&, const std::exception_ptr& error) {
            c.toast(error ? failureText(error) : "Устройство удалено");
            c.loadDevices();
        });
}

void Controller::pushAccount() {
    // A device-code login stores an empty e-mail: signed in is the stored value being there.
    push({{"evt", "account"},
          {"email", email()},
          {"signedIn", UserDefaults::get(DefaultsKey::email).has_value()}});
}

std::string Controller::supportChatUrl() const {
    const std::string base = Deployment::current().serviceBase;
    const std::string token = PayApi::token(savedSub());
    if (token.empty()) return base + "/support";
    std::string encoded;
    for (unsigned char ch : token) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
            encoded += char(ch);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[ch >> 4];
            encoded += hex[ch & 15];
        }
    }
    return base + "/app/support?t=" + encoded;
}
