#include "account/pay_api.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <vector>

#include "account/device.h"
#include "account/parsed_url.h"
#include "core/http.h"
#include "storage/deployment.h"
#include "subscription/user_agent.h"

namespace PayApi {

namespace {

// Far beyond any answer of the service; a broken or hostile one cannot exhaust memory.
constexpr size_t maxAnswerBytes = size_t(4) << 20;
constexpr double sendTimeout = 50;

HTTPError noConnection() {
    return HTTPError("Нет связи с " + host());
}

std::string failureText(int status, const std::optional<Json>& body) {
    std::string msg;
    bool object = body && body->is_object();
    if (object) {
        const Json& detail = J::get(*body, "detail");
        msg = detail.is_string() ? detail.get<std::string>() : S(J::get(*body, "error"));
        if (msg.empty() && detail.is_array()) msg = "Проверьте введённые данные";
    }
    if (status == 404 && (msg.empty() || msg == "Not Found"))
        msg = "Функция пока недоступна на сервере";
    if (msg.empty()) msg = "Сервер недоступен (HTTP " + std::to_string(status) + ")";
    return msg;
}

Json post(const std::string& path, const Json& body, bool hwid) {
    return call("POST", path, J::str(body), hwid);
}

}  // namespace

std::string base() {
    return Deployment::current().serviceBase;
}

std::string host() {
    auto u = ParsedUrl::parse(base());
    return u ? u->get(CURLUPART_HOST) : "";
}

Json call(const std::string& method, const std::string& path,
          const std::optional<std::string>& body, bool hwid) {
    HTTP::Request request;
    request.url = base() + path;
    if (!ParsedUrl::parse(request.url)) throw noConnection();
    request.method = method;
    request.headers = {{"User-Agent", Sub::userAgent()}, {"Accept", "application/json"}};
    if (hwid)
        for (const auto& h : Device::headers()) request.headers.push_back(h);
    if (body) {
        request.body = *body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.maxBody = maxAnswerBytes;
    HTTP::Result result;
    try {
        result = HTTP::send(request, std::nullopt, sendTimeout);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw noConnection();
    }
    auto answer = J::parse(result.body);
    if (result.status < 400 && answer && answer->is_object()) return std::move(*answer);
    throw HTTPError(failureText(result.status, answer));
}

std::string token(std::string_view subscriptionUrl) {
    std::string_view s = subscriptionUrl;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    auto u = ParsedUrl::parse(std::string(s), CURLU_NON_SUPPORT_SCHEME);
    if (!u) return "";
    std::string path = u->get(CURLUPART_PATH, CURLU_URLDECODE);
    std::string last;
    size_t from = 0;
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        if (slash > from) last = path.substr(from, slash - from);
        from = slash + 1;
    }
    return last;
}

std::string enc(std::string_view text) {
    std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(nullptr, text.data(), int(text.size())), curl_free);
    return out ? std::string(out.get()) : std::string(text);
}

Json info(const std::string& sub) {
    return call("GET", "/api/app/info?sub=" + enc(token(sub)), std::nullopt, false);
}

Json devices(const std::string& sub) {
    return call("GET", "/api/app/devices?sub=" + enc(token(sub)), std::nullopt, false);
}

void deviceDelete(const std::string& sub, const std::string& hwid) {
    post("/api/app/devices/delete", {{"sub", token(sub)}, {"hwid", hwid}}, false);
}

Json authStart(const std::string& email) {
    return post("/api/app/auth/start", {{"email", email}}, false);
}

Json authVerify(const std::string& email, const std::string& code) {
    return post("/api/app/auth/verify", {{"email", email}, {"code", code}}, true);
}

Json claim(const std::string& code) {
    return post("/api/app/claim", {{"code", code}}, true);
}

Json create(const std::string& sub, const std::string& plan, int64_t devices) {
    Json body = {{"sub", token(sub)}, {"plan", plan}};
    if (devices > 0) body["devices"] = devices;
    return post("/api/app/pay", body, false);
}

std::string status(const std::string& sub, int64_t id) {
    Json answer = call("GET", "/api/app/pay/" + std::to_string(id) + "?sub=" + enc(token(sub)),
                       std::nullopt, false);
    std::string s = S(J::get(answer, "status"));
    return s.empty() ? "pending" : s;
}

Json codeRedeem(const std::string& code) {
    return post("/api/app/code/redeem", {{"code", code}}, true);
}

Json codeStatus(const std::string& token, bool cancel) {
    Json body = {{"token", token}};
    if (cancel) body["cancel"] = true;
    return post("/api/app/code/status", body, true);
}

}  // namespace PayApi
