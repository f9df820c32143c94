#include "sysproxy/sys_proxy.h"

#include <glib.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "storage/deployment.h"
#include "storage/paths.h"

namespace SysProxy {
namespace {

// Held for a whole change; clearRecorded takes it and then calls set, which takes it again.
std::recursive_mutex lock;
// The ports this client set, loaded from the port record on first use.
std::optional<std::pair<int, int>> last;
thread_local std::string lastFailure;

std::pair<int, int> loadedLast() {
    if (!last) last = parseRecord(Paths::read(Paths::portFile()));
    return *last;
}

const DesktopService* serviceNamed(const std::string& name) {
    for (const auto* s : {&gnomeService(), &kdeService()})
        if (name == s->name) return s;
    return nullptr;
}

bool isSocks(const std::string& kind) {
    return kind == "socks";
}

// The first `n` characters of a UTF-8 text.
std::string head(const std::string& text, size_t n) {
    if (g_utf8_strlen(text.c_str(), gssize(text.size())) <= glong(n)) return text;
    const char* end = g_utf8_offset_to_pointer(text.c_str(), glong(n));
    return std::string(text.c_str(), end);
}

bool fail(const std::string& why) {
    lastFailure = why;
    return false;
}

// The record's text: the ports, and the exceptions each desktop had before ("before") and was
// given ("set"), as one JSON word after them. The word holds no blank (blanks in its strings are
// escaped), so a reader of the two ports alone skips it as a piece that is no number.
std::string recordText(int http, int socks, const Json& saved) {
    std::string text = std::to_string(http) + " " + std::to_string(socks);
    if (saved.empty()) return text;
    const std::string json = J::str(saved);
    if (json == "null") return text;
    text += ' ';
    for (char c : json) text += c == ' ' ? std::string("\\u0020") : std::string(1, c);
    return text;
}

// The saved exceptions of the record, by desktop; an empty object for a record without them.
Json savedExceptions() {
    const std::string text = Paths::read(Paths::portFile());
    auto brace = text.find('{');
    if (brace == std::string::npos) return Json::object();
    auto saved = J::parse(std::string_view(text).substr(brace));
    return saved && saved->is_object() ? *saved : Json::object();
}

bool switchOff(int http, int socks, const std::vector<std::string>& list,
               std::vector<Command>& commands) {
    const Json saved = savedExceptions();
    for (const auto& name : list) {
        bool pointsAtUs = false;
        for (const auto& kind : kinds()) {
            auto st = get(kind, name);
            if (!st) return fail("Не удалось прочитать настройки прокси " + name);
            if (matches(*st, isSocks(kind) ? socks : http)) pointsAtUs = true;
        }
        if (!pointsAtUs) continue;
        const auto* service = serviceNamed(name);
        // One switch serves the three kinds.
        for (auto& c : service->switchOff()) commands.push_back(std::move(c));
        // The user's exceptions come back unless they were changed while the proxy was on.
        const Json& entry = J::get(saved, name);
        if (!entry.is_object()) continue;
        auto now = service->exceptions(*runner());
        if (!now) return fail("Не удалось прочитать настройки прокси " + name);
        if (*now != J::get(entry, "set")) continue;
        for (auto& c : service->restoreExceptions(J::get(entry, "before")))
            commands.push_back(std::move(c));
    }
    return true;
}

bool switchOn(int http, int socks, bool isRecorded, const std::vector<std::string>& list,
              std::vector<Command>& commands) {
    const auto ours = loadedLast();
    for (const auto& name : list) {
        for (const auto& kind : kinds()) {
            auto st = get(kind, name);
            if (!st) return fail("Не удалось прочитать настройки прокси " + name);
            if (!st->enabled) continue;
            if (isRecorded && matches(*st, isSocks(kind) ? ours.second : ours.first)) continue;
            Paths::log("Уже включён другой системный прокси");
            return fail("Уже включён другой системный прокси (" + name + ", " + kind + ": " +
                        st->server + ":" + std::to_string(st->port) + ")");
        }
    }
    // The exceptions switching on replaces: the user's own, or, over a proxy of ours that is
    // still on, those it replaced.
    const Json prior = isRecorded ? savedExceptions() : Json::object();
    Json saved = Json::object();
    for (const auto& name : list) {
        const auto* service = serviceNamed(name);
        auto now = service->exceptions(*runner());
        if (!now) return fail("Не удалось прочитать настройки прокси " + name);
        const Json& earlier = J::get(prior, name);
        const bool ours = earlier.is_object() && J::get(earlier, "set") == *now &&
                          !J::get(earlier, "before").is_null();
        saved[name] = {{"before", ours ? J::get(earlier, "before") : *now},
                       {"set", service->exceptionsFor(bypass())}};
    }
    if (!Paths::write(Paths::portFile(), recordText(http, socks, saved)))
        return fail("Не удалось записать " + Paths::portFile().string());
    last = {http, socks};
    for (const auto& name : list)
        for (auto& c : serviceNamed(name)->switchOn(http, socks, bypass()))
            commands.push_back(std::move(c));
    return true;
}

bool verify(bool on, int http, int socks, const std::vector<std::string>& list) {
    for (const auto& name : list) {
        for (const auto& kind : kinds()) {
            const int expected = isSocks(kind) ? socks : http;
            auto st = get(kind, name);
            if (!st) return fail("Не удалось прочитать настройки прокси " + name);
            const std::string what = "Настройки прокси " + name + " (" + kind + ") ";
            if (!st->enabled || st->server != "127.0.0.1") {
                if (on) return fail(what + "не сохранились");
                continue;
            }
            if (on && st->port != expected) return fail(what + "не сохранились");
            if (!on && st->port == expected) return fail(what + "остались включёнными");
        }
    }
    return true;
}

}  // namespace

const std::vector<std::string>& kinds() {
    static const auto& k = *new std::vector<std::string>{"http", "https", "socks"};
    return k;
}

std::vector<std::string> bypass() {
    return {"127.0.0.1",  "localhost",     "*.local",        "169.254/16",
            "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", Deployment::current().timestampHost};
}

std::vector<std::string> services() {
    auto r = runner();
    std::vector<std::string> out;
    for (const auto* s : {&gnomeService(), &kdeService()}) {
        bool all = true;
        for (const auto& t : s->tools) all = all && r->available(t);
        if (all) out.push_back(s->name);
    }
    return out;
}

std::optional<State> get(const std::string& kind, const std::string& service) {
    const auto* s = serviceNamed(service);
    if (!s) return std::nullopt;
    return s->get(*runner(), kind);
}

bool matches(const State& s, int port) {
    return s.enabled && s.server == "127.0.0.1" && s.port == port;
}

bool runSetup(const std::vector<Command>& commands) {
    auto r = runner();
    for (const auto& c : commands) {
        auto result = r->run(c);
        if (result.status == 0) continue;
        std::string tool = c.empty() ? "" : std::filesystem::path(c[0]).filename().string();
        std::string line =
            tool + ": код " + std::to_string(result.status) + ": " + head(result.output, 200);
        Paths::log(line);
        return fail(line);
    }
    return true;
}

bool set(bool on, int http, int socks) {
    std::lock_guard g(lock);
    lastFailure.clear();
    const auto list = services();
    if (list.empty())
        return fail("Не найдены настройки прокси рабочего стола (gsettings, kwriteconfig5)");
    const bool isRecorded = Paths::exists(Paths::portFile());

    std::vector<Command> commands;
    if (!on) {
        if (!isRecorded) return true;
        const auto ours = loadedLast();
        if (http != ours.first || socks != ours.second) return true;
        if (!switchOff(http, socks, list, commands)) return false;
    } else if (!switchOn(http, socks, isRecorded, list, commands)) {
        return false;
    }
    if (!runSetup(commands)) return false;
    if (!verify(on, http, socks, list)) return false;
    if (!on) {
        std::error_code ec;
        std::filesystem::remove(Paths::portFile(), ec);
    }
    return true;
}

bool clearRecorded() {
    std::lock_guard g(lock);
    if (!Paths::exists(Paths::portFile())) {
        lastFailure.clear();
        return true;
    }
    const auto ours = loadedLast();
    return set(false, ours.first, ours.second);
}

std::optional<std::pair<int, int>> recorded() {
    std::lock_guard g(lock);
    if (!Paths::exists(Paths::portFile())) return std::nullopt;
    return loadedLast();
}

std::pair<int, int> parseRecord(const std::string& text) {
    std::vector<long long> ports;
    std::istringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ' ')) {
        auto b = piece.find_first_not_of(" \t\r\n"), e = piece.find_last_not_of(" \t\r\n");
        if (b == std::string::npos) continue;
        std::string_view v(piece.data() + b, e - b + 1);
        if (!v.empty() && v[0] == '+') v.remove_prefix(1);
        long long n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) ports.push_back(n);
    }
    if (ports.size() != 2) return {-1, -1};
    for (long long p : ports)
        if (p < 1 || p > 65535) return {-1, -1};
    return {int(ports[0]), int(ports[1])};
}

std::string failure() {
    return lastFailure;
}

void resetForTesting() {
    std::lock_guard g(lock);
    last.reset();
}

}  // namespace SysProxy
