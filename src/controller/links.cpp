// Links that open the application from outside: account claims, the payment and connect
// shortcuts, and links that carry a subscription URL.
#include <curl/curl.h>

#include "account/pay_api.h"
#include "controller/controller.h"
#include "storage/deployment.h"
#include "text/pattern.h"
#include "text/unicode_text.h"

namespace {

// Routes a link by the first word after its scheme: claim, pay and connect start their own
// operation, open or no word at all needs nothing more, and any other link is searched for a
// subscription address to import. A link that arrives before the page is ready waits in startLink
// until onReady hands it back. A claim or a first subscription is confirmed through confirmLink, a
// different subscription is left to the page to confirm, and one with the current token is
// imported without asking.
constexpr size_t claimCodeLength = 43;

const Text::Pattern& claimPattern() {
    static const Text::Pattern& p =
        *new Text::Pattern("(?i)^kavelo(?:app)?://claim/[a-z0-9_-]{43}$");
    return p;
}

// The subscription host followed by a path, anywhere in the text; the deployment fixes the host.
std::string subscriptionPattern(const std::string& host) {
    // Only dots are escaped, so the host must hold no other regex metacharacter. "a.example"
    // becomes "a\.example" and no longer matches "axexample".
    std::string escaped;
    for (char ch : host) {
        if (ch == '.') escaped += '\\';
        escaped += ch;
    }
    return "(?i)(?:https?://)?" + escaped + "/[A-Za-z0-9_\\-./]+";
}

std::string asciiLower(std::string s) {
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

// The first non-empty piece after "://" when split at "/" and "?".
std::string action(const std::string& rest) {
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find_first_of("/?", start);
        if (end == std::string::npos) end = rest.size();
        // Empty pieces are skipped: for "//Pay?x=1" start moves past both slashes to 2, end stops
        // at the "?" at 5, and the result is "pay".
        if (end > start) return asciiLower(rest.substr(start, end - start));
        start = end + 1;
    }
    return "";
}

// Percent-decoded; the link itself when that gives no valid text.
std::string decoded(const std::string& link) {
    int length = 0;
    char* raw = curl_easy_unescape(nullptr, link.c_str(), int(link.size()), &length);
    if (!raw) return link;
    // Built with the reported length because %00 decodes to a NUL byte, which would otherwise cut
    // the string short before the check below could see it.
    std::string out(raw, size_t(length));
    curl_free(raw);
    if (!Text::validUtf8(out) || out.find('\0') != std::string::npos) return link;
    return out;
}

// Trims the two ends only, such as the full stop of a sentence that the pattern took in with the
// address; a text of nothing but dots and slashes gives an empty string.
std::string withoutDotsAndSlashes(const std::string& s) {
    const size_t first = s.find_first_not_of("./");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of("./") - first + 1);
}

}  // namespace

void Controller::handleLink(const std::string& link) {
    if (link.empty()) return;
    if (!uiReady) {
        // Holds one link: a second early one overwrites the first.
        startLink = link;
        return;
    }
    const size_t scheme = link.find("://");
    if (scheme == std::string::npos) return;
    const std::string what = action(link.substr(scheme + 3));
    const std::string& host = Deployment::current().subscriptionHost;

    if (what == "claim") {
        if (!claimPattern().matchesWhole(link)) {
            toast("Неверная ссылка");
            return;
        }
        if (!confirmLink()) return;
        // The whole match above ensures that the link ends in 43 code characters, so the
        // subtraction cannot wrap. claimCodeLength and the {43} in claimPattern must change
        // together.
        authVerify("", link.substr(link.size() - claimCodeLength), true, std::nullopt);
        return;
    }
    if (what == "pay") {
        push({{"evt", "openPay"}});
        payOpen();
        return;
    }
    if (what == "connect") {
        push({{"evt", "openHome"}});
        if (AutoPick::isAuto(selected) && !connected && !busy) pingCycle(false);
        startCore(nullptr, false);
        return;
    }
    // The shell has already brought the window forward.
    if (what == "open" || what.empty()) return;

    const Text::Pattern pattern(subscriptionPattern(host));
    auto found = pattern.first(decoded(link));
    if (!found) {
        toast("В ссылке нет подписки " + host);
        return;
    }
    std::string m = withoutDotsAndSlashes(*found);
    if (!asciiLower(m).starts_with("http")) m = "https://" + m;

    const std::string current = savedSub();
    if (!current.empty()) {
        if (PayApi::token(current) != PayApi::token(m)) {
            push({{"evt", "confirmReplace"}, {"url", m}});
            return;
        }
        doImport(m, false);
        return;
    }
    if (confirmLink()) doImport(m, false);
}

bool Controller::confirmLink() {
    // Stays false, a refusal, unless the callback sets it. It is captured by reference and read
    // right after, so withUi has to run the callback before returning.
    bool accepted = false;
    withUi([&](UIHost& h) {
        accepted = h.confirm("Добавить аккаунт из ссылки?", "Текущая подписка может измениться.");
    });
    return accepted;
}
