#include "subscription/fetch.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <cctype>

#include "account/device.h"
#include "account/parsed_url.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "subscription/geo.h"
#include "subscription/parse.h"
#include "subscription/user_agent.h"
#include "text/unicode_text.h"

namespace Sub {

namespace {

constexpr double mainTimeout = 12;
constexpr double backupTimeout = 20;

// Subscriptions always go over TLS.
std::string upgraded(const std::string& url) {
    constexpr std::string_view plain = "http://";
    if (url.size() >= plain.size() && strncasecmp(url.c_str(), plain.data(), plain.size()) == 0)
        return "https://" + url.substr(plain.size());
    return url;
}

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

Fetched fetchOne(const std::string& url, double timeout) {
    Fetched first = fetchAs(url, userAgent(), timeout);
    std::string_view trimmed = Text::trim(first.body);
    if (!trimmed.empty() && trimmed.front() == '[') return first;
    // The server keeps its list of full configurations for clients it knows.
    return fetchAs(url, "v2rayNG/1.9.5 " + userAgent(), timeout);
}

}  // namespace

std::string transportText(const HTTP::TransportError& error) {
    switch (error.code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "превышено время ожидания ответа";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "сервер не найден";
        case CURLE_COULDNT_CONNECT:
            return "не удалось подключиться к серверу";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "не удалось установить защищённое соединение";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "неверная ссылка";
        default:
            return error.timedOut ? "превышено время ожидания ответа" : "нет связи с сервером";
    }
}

Fetched fetchAs(const std::string& url, const std::string& agent, double timeout) {
    HTTP::Request request;
    request.url = upgraded(url);
    auto parsed = ParsedUrl::parse(request.url);
    if (!parsed || parsed->get(CURLUPART_HOST).empty()) throw HTTPError("неверная ссылка");
    request.headers = {{"User-Agent", agent}, {"Accept", "*/*"}};
    for (const auto& h : Device::headers()) request.headers.push_back(h);
    request.maxBody = maxBodyBytes;
    HTTP::Result result;
    try {
        result = HTTP::send(request, std::nullopt, timeout);
    } catch (const HTTP::TransportError& e) {
        throw HTTPError(transportText(e));
    }
    if (result.status >= 400) throw HTTPError("HTTP " + std::to_string(result.status));
    Fetched out;
    out.userinfo = result.response.header("subscription-userinfo").value_or("");
    if (Text::validUtf8(result.body)) out.body = std::move(result.body);
    return out;
}

std::optional<std::string> backupURL(const std::string& url) {
    const Deployment& d = Deployment::current();
    auto u = ParsedUrl::parse(upgraded(url));
    if (!u) return std::nullopt;
    std::string host = lowerAscii(u->get(CURLUPART_HOST));
    auto ours = ParsedUrl::parse("https://" + d.subscriptionHost);
    if (host.empty() || !ours || host != lowerAscii(ours->get(CURLUPART_HOST))) return std::nullopt;
    if (std::string port = ours->get(CURLUPART_PORT);
        !port.empty() && u->get(CURLUPART_PORT, CURLU_DEFAULT_PORT) != port)
        return std::nullopt;
    if (!u->set(CURLUPART_SCHEME, "https") || !u->set(CURLUPART_HOST, d.backupHost) ||
        !u->set(CURLUPART_PORT, std::to_string(d.backupPort)))
        return std::nullopt;
    std::string text = u->text();
    if (text.empty()) return std::nullopt;
    return text;
}

bool usable(std::string_view text) {
    for (const auto& p : parse(maybeBase64(text)))
        if (p && !Geo::hidden(p->name) && !p->pingHost.empty()) return true;
    return false;
}

Fetched fetch(const std::string& url) {
    HTTPError failure("");
    try {
        Fetched got = fetchOne(url, mainTimeout);
        if (usable(got.body)) return got;
        failure = HTTPError("в ответе нет серверов");
    } catch (const HTTPError& e) {
        failure = e;
    }
    auto backup = backupURL(url);
    if (!backup) throw failure;
    const Deployment& d = Deployment::current();
    Paths::log("[Sub] основной адрес: " + failure.msg + " — пробую резервный " + d.backupHost +
               ":" + std::to_string(d.backupPort));
    try {
        Fetched got = fetchOne(*backup, backupTimeout);
        if (usable(got.body)) return got;
    } catch (const HTTPError&) {
        // The main host's error is the one the user can act on.
    }
    throw failure;
}

}  // namespace Sub
