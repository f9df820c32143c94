#include "support/test_service.h"

#include <strings.h>

#include <chrono>
#include <stdexcept>

#include "text/base64.h"

using Answer = TestService::Answer;
using Received = TestService::Received;

Answer Answer::json(int status, const Json& body) {
    Answer a;
    a.status = status;
    a.body = J::str(body);
    return a;
}

Answer Answer::text(int status, std::string body, std::string contentType) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(contentType);
    return a;
}

Answer& Answer::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Answer& Answer::cut(size_t bytes) {
    cutAfter = bytes;
    return *this;
}

Answer& Answer::delay(int ms) {
    delayMs = ms;
    return *this;
}

std::string Received::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

bool Received::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string Received::query(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return "";
}

Json Received::json() const {
    auto v = J::parse(body);
    return v ? *v : Json();
}

// --- one host ---

TestService::Host::Host(TestCA& ca) : server_(ca) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.routes()
        .Get(".*", handler)
        .Post(".*", handler)
        .Put(".*", handler)
        .Delete(".*", handler);
    server_.start();
}

TestService::Host::~Host() {
    stopWaiting();
}

void TestService::Host::stopWaiting() {
    {
        std::lock_guard g(m_);
        stopping_ = true;
    }
    wake_.notify_all();
}

TestService::Host& TestService::Host::on(const std::string& method, const std::string& path,
                                         Handler handler) {
    std::lock_guard g(m_);
    routes_.push_back({method, path, std::move(handler)});
    return *this;
}

TestService::Host& TestService::Host::set(const std::string& method, const std::string& path,
                                          Answer answer) {
    return on(method, path, [answer = std::move(answer)](const Received&) { return answer; });
}

TestService::Host& TestService::Host::subscription(Subscription s) {
    return on("GET", "/sub/*", [s = std::move(s)](const Received& r) {
        Answer a = r.header("User-Agent").rfind("v2rayNG/", 0) == 0 ? s.v2rayng : s.app;
        if (!s.userinfo.empty()) a.header("subscription-userinfo", s.userinfo);
        return a;
    });
}

std::vector<Received> TestService::Host::received() const {
    std::lock_guard g(m_);
    return received_;
}

std::vector<Received> TestService::Host::received(const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : received())
        if (r.path == path) out.push_back(r);
    return out;
}

void TestService::Host::forget() {
    std::lock_guard g(m_);
    received_.clear();
}

void TestService::Host::serve(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.port = port();
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
    for (const auto& p : req.params) r.params.emplace_back(p.first, p.second);
    r.body = req.body;

    Handler handler;
    {
        std::lock_guard g(m_);
        received_.push_back(r);
        for (auto it = routes_.rbegin(); it != routes_.rend() && !handler; ++it) {
            bool prefix = !it->path.empty() && it->path.back() == '*';
            std::string_view want(it->path);
            if (prefix) want.remove_suffix(1);
            bool match = prefix ? r.path.compare(0, want.size(), want) == 0 : r.path == want;
            if (match && it->method == r.method) handler = it->handler;
        }
    }
    Answer a = handler ? handler(r) : Answer::json(404, {{"detail", "Not Found"}});
    if (a.delayMs > 0) {
        std::unique_lock lock(m_);
        wake_.wait_for(lock, std::chrono::milliseconds(a.delayMs), [this] { return stopping_; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.cutAfter) {
        res.set_content(a.body, a.contentType);
        return;
    }
    const size_t cut = std::min(*a.cutAfter, a.body.size());
    res.set_content_provider(a.body.size(), a.contentType,
                             [body = a.body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 sink.write(body.data() + offset, cut - offset);
                                 return true;
                             });
}

// --- the service ---

std::string TestService::link(const std::string& name, int port) {
    return "vless://00000000-0000-0000-0000-000000000001@127.0.0.1:" + std::to_string(port) +
           "?type=tcp&security=none#" + name;
}

Json TestService::config(const std::string& tag, const std::string& name, int port) {
    return {{"remarks", name},
            {"outbounds",
             {{{"tag", tag},
               {"protocol", "vless"},
               {"settings",
                {{"vnext",
                  {{{"address", "127.0.0.1"},
                    {"port", port},
                    {"users", {{{"id", "00000000-0000-0000-0000-000000000001"}}}}}}}}},
               {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}}}}};
}

TestService::Subscription TestService::servers() {
    Subscription s;
    s.app = Answer::json(
        200, Json::array({config("proxy", "Germany 1"), config("proxy", "Netherlands 2", 8443)}));
    s.v2rayng = Answer::text(
        200, Text::base64Encode(link("Germany 1") + "\n" + link("Netherlands 2", 8443) + "\n"));
    s.userinfo = "upload=1024; download=2048; total=10737418240; expire=4102444800";
    return s;
}

TestService::TestService()
    : main_(std::make_unique<Host>(ca_)), backup_(std::make_unique<Host>(ca_)) {
    installDefaults(*main_);
    installDefaults(*backup_);
}

TestService::~TestService() {
    // Sleeping answers end first, so that the servers stop at once.
    main_->stopWaiting();
    backup_->stopWaiting();
}

Deployment TestService::deployment() const {
    Deployment d;
    d.serviceBase = "https://127.0.0.1:" + std::to_string(main_->port());
    d.subscriptionHost = "127.0.0.1:" + std::to_string(main_->port());
    d.backupHost = "127.0.0.1";
    d.backupPort = backup_->port();
    d.caFile = ca_.cert().string();
    return d;
}

std::string TestService::subscriptionUrl(const std::string& token) const {
    return main_->url("/sub/" + token);
}

std::string TestService::foreignUrl(const std::string& token) const {
    return "https://localhost:" + std::to_string(main_->port()) + "/sub/" + token;
}

void TestService::installDefaults(Host& h) {
    const std::string sub = subscriptionUrl();
    const std::string base = "https://127.0.0.1:" + std::to_string(main_->port());
    h.subscription(servers());
    h.set("GET", "/api/app/info",
          Answer::json(200, {{"plans",
                              {{{"id", "month"}, {"title", "1 месяц"}, {"price", 199}},
                               {{"id", "year"}, {"title", "12 месяцев"}, {"price", 1790}}}},
                             {"devices", 3},
                             {"expire", 4102444800}}));
    h.set("GET", "/api/app/devices",
          Answer::json(200, {{"limit", 3},
                             {"devices",
                              {{{"hwid", "0123456789abcdef0123456789abcdef"},
                                {"os", "Linux"},
                                {"model", "Linux PC"}}}}}));
    h.set("POST", "/api/app/devices/delete", Answer::json(200, {{"ok", true}}));
    h.set("POST", "/api/app/auth/start", Answer::json(200, {{"ok", true}}));
    h.set("POST", "/api/app/auth/verify", Answer::json(200, {{"sub_url", sub}, {"new", false}}));
    h.set("POST", "/api/app/claim", Answer::json(200, {{"sub_url", sub}, {"new", true}}));
    h.set("POST", "/api/app/code/redeem",
          Answer::json(200, {{"token", "poll-token"}, {"remaining", 60}}));
    h.set("POST", "/api/app/code/status", Answer::json(200, {{"sub_url", sub}}));
    h.set("POST", "/api/app/pay",
          Answer::json(200, {{"payment_id", 42},
                             {"pay_url", base + "/pay/42"},
                             {"amount", 199},
                             {"label", "1 месяц"}}));
    h.set("GET", "/api/app/pay/*", Answer::json(200, {{"status", "completed"}}));
    h.set("GET", "/static/download/version.json",
          Answer::json(200, {{"linux",
                              {{"version", "0.0.1"},
                               {"url", base + "/static/download/KAVELOVPN-0.0.1.tar.gz"},
                               {"sha256", std::string(64, '0')},
                               {"notes", ""}}}}));
    h.set("GET", "/static/download/changelog.json", Answer::json(200, {{"items", Json::array()}}));
}
