// Subscription import: validation, the download off the loop, and storing the list with the
// selection carried over. Every import takes a new generation; only the latest one is applied.
#include "account/parsed_url.h"
#include "controller/controller.h"
#include "platform/thread_pool.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "subscription/fetch.h"
#include "subscription/parse.h"
#include "subscription/reselect.h"
#include "text/unicode_text.h"

namespace {

constexpr int32_t maxMessageChars = 90;

std::string asciiLower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

// The first 90 characters (not bytes) and "…" when the message is longer.
std::string shortened(const std::string& message) {
    icu::UnicodeString text = Text::unicode(message);
    if (text.countChar32() <= maxMessageChars) return message;
    std::string out;
    text.tempSubStringBetween(0, text.moveIndex32(0, maxMessageChars)).toUTF8String(out);
    return out + "…";
}

// The subscription host of the deployment, with its port when it names one.
bool onSubscriptionHost(const ParsedUrl& url) {
    auto ours = ParsedUrl::parse("https://" + Deployment::current().subscriptionHost);
    if (!ours) return false;
    if (asciiLower(url.get(CURLUPART_HOST)) != asciiLower(ours->get(CURLUPART_HOST))) return false;
    const std::string port = ours->get(CURLUPART_PORT);
    return port.empty() || url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT) == port;
}

}  // namespace

void Controller::doImport(const std::string& link, bool silent) {
    const std::string s(Text::trim(link));
    const std::string& host = Deployment::current().subscriptionHost;

    // Checked as written: "HTTPS://" or "https://user@host" is no subscription link.
    auto url = s.starts_with("https://") ? ParsedUrl::parse(s) : std::nullopt;
    if (!url || url->get(CURLUPART_SCHEME) != "https" || !url->get(CURLUPART_USER).empty() ||
        !url->get(CURLUPART_PASSWORD).empty() || url->get(CURLUPART_HOST).empty()) {
        if (!silent) toast("Это не похоже на ссылку");
        return;
    }
    if (!onSubscriptionHost(*url)) {
        if (!silent) toast("Принимаются только ссылки " + host);
        return;
    }
    // A background refresh of the stored subscription never interrupts a running import.
    if (silent && importingURL && savedSub() == s) return;

    const int64_t id = ++importID;
    importingURL = s;
    if (!silent) push({{"evt", "importing"}});

    std::weak_ptr<Controller> weak = weak_from_this();
    std::shared_ptr<MainLoop> loop = loop_;
    ThreadPool::shared().post([weak, loop, id, s, silent] {
        std::optional<std::string> error;
        Sub::Fetched got;
        try {
            got = Sub::fetch(s);
        } catch (const HTTPError& e) {
            error = e.msg;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            Paths::log("[Import] " + *error);
            loop->post([weak, id, msg = shortened(*error), silent] {
                auto c = weak.lock();
                if (!c || id != c->importID) return;
                c->importingURL.reset();
                if (!silent) c->toast("Ошибка: " + msg);
                c->push({{"evt", "importDone"}});
            });
            return;
        }
        std::string text = Sub::maybeBase64(got.body);
        auto list = Sub::parse(text);
        loop->post([weak, id, s, list = std::move(list), text = std::move(text),
                    userinfo = std::move(got.userinfo), silent]() mutable {
            if (auto c = weak.lock())
                c->storeImport(id, s, std::move(list), text, userinfo, silent);
        });
    });
}

void Controller::cancelImport() {
    if (!importingURL) return;
    ++importID;
    importingURL.reset();
    toast("Загрузка подписки отменена");
    push({{"evt", "importDone"}});
}

void Controller::storeImport(int64_t id, const std::string& url, std::vector<ProfilePtr> list,
                             const std::string& text, const std::string& userinfo, bool silent) {
    if (id != importID) return;
    // The stored list and selection are still being read: they go in first, so that the new
    // list carries the user's selection over instead of replacing a list not yet there.
    if (restoring && loadDone_.valid()) {
        loadDone_.wait();  // its result is posted already, so it runs before this
        std::weak_ptr<Controller> weak = weak_from_this();
        main([weak, id, url, list = std::move(list), text, userinfo, silent]() mutable {
            if (auto c = weak.lock())
                c->storeImport(id, url, std::move(list), text, userinfo, silent);
        });
        return;
    }
    importingURL.reset();
    const std::string stored = savedSub();
    const bool changed = !stored.empty() && stored != url;

    std::string why;
    if (list.empty() || !Paths::write(Paths::nodesFile(), text, why) ||
        !Paths::write(Paths::subFile(), url, why)) {
        // A failed write is told even in a quiet refresh: the next start would lose the list.
        if (!why.empty())
            toast("Не удалось сохранить подписку: " + why);
        else if (!silent)
            toast("Не удалось сохранить подписку");
        push({{"evt", "importDone"}});
        tellStorageNotices();
        return;
    }
    Paths::write(Paths::userInfoFile(), userinfo);

    // A stored list still being loaded is older than this one.
    restoring = false;
    if (changed) {
        if (busy || connected) disconnect();
        selected = "auto";
    } else {
        selected = Sub::reselect(selected, profiles, list);
    }
    profiles = std::move(list);
    subInfo = SubInfo::parse(userinfo);
    fixSel();
    saveSel();
    // The running connection keeps its server; only the record of it follows the new list.
    if (activeProfile) {
        if (auto same = byName(activeProfile->name)) activeProfile = same;
    }

    const std::string count = std::to_string(profiles.size());
    pushServers();
    pushState();
    pushInfo();
    push({{"evt", "imported"}, {"count", profiles.size()}});
    if (!silent) toast("Подписка обновлена · серверов: " + count);
    Paths::log("Подписка: " + count + " профилей");
    pingCycle(false);
    tellStorageNotices();
    releaseHeld();
}
