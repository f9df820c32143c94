#include "core/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "platform/shutdown.h"
#include "storage/deployment.h"

namespace HTTP {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the system's trusted certificates are: SSL_CERT_FILE as every OpenSSL program reads it,
// else the bundle and directory libcurl was built with.
struct SystemStore {
    std::string file;
    std::string dir;
};
SystemStore systemStore(CURL* h) {
    SystemStore s;
    const char* env = std::getenv("SSL_CERT_FILE");
    char* path = nullptr;
    if (env && *env)
        s.file = env;
    else if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        s.file = path;
    path = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK && path) s.dir = path;
    return s;
}

struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

// The system certificates and the deployment's extra ones in one store, built once per set of
// locations and shared by every request: parsing the whole system bundle for each request
// would cost more than a loopback exchange.
X509_STORE* trustStore(const SystemStore& system, const std::string& extra) {
    static std::mutex m;
    static std::map<std::tuple<std::string, std::string, std::string>, Store> cache;
    std::lock_guard lock(m);
    auto& slot = cache[{system.file, system.dir, extra}];
    if (!slot) {
        Store store(X509_STORE_new());
        if (!store) return nullptr;
        bool any = false;
        for (const std::string& f : {system.file, extra})
            if (!f.empty() && X509_STORE_load_file(store.get(), f.c_str()) == 1) any = true;
        if (!system.dir.empty() && X509_STORE_load_path(store.get(), system.dir.c_str()) == 1)
            any = true;
        ERR_clear_error();
        if (!any) return nullptr;
        slot = std::move(store);
    }
    return slot.get();
}

CURLcode useStore(CURL*, void* sslCtx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct Exchange {
    std::string body;
    Headers headers;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        ex->headers.clear();  // a new answer begins (after a redirect or an interim 1xx)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Called often while a request runs: a program that is ending cuts its requests off.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Shutdown::requested() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

Result send(const Request& request, std::optional<int> proxyPort, double timeout) {
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) throw TransportError("не удалось создать запрос", CURLE_FAILED_INIT, false);
    CURL* c = h.get();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // At least 1 ms (0 would mean no limit at all), at most a day.
    double limitMs = timeout * 1000;
    if (!(limitMs >= 1)) limitMs = 1;  // also for NaN
    long limit = long(std::min(limitMs, 86'400'000.0));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    std::string proxy;
    if (proxyPort) {
        proxy = "http://127.0.0.1:" + std::to_string(*proxyPort);
        // An ordinary HTTP proxy: http as a forwarded request, https through CONNECT.
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // An empty list: no_proxy of the environment must not send anything around the core.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }

    if (X509_STORE* store = trustStore(systemStore(c), Deployment::current().caFile)) {
        if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useStore) == CURLE_OK) {
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
            curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
    }

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [k, v] : request.headers) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw TransportError("не удалось создать запрос", CURLE_OUT_OF_MEMORY, false);
        (void)headers.release();
        headers.reset(next);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET" && !request.method.empty()) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        throw TransportError(text, int(rc), rc == CURLE_OPERATION_TIMEDOUT);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw HTTPError("нет ответа");
    Result r;
    r.status = int(status);
    r.response.status = int(status);
    char* url = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.response.url = url;
    r.response.headers = std::move(ex.headers);
    r.body = std::move(ex.body);
    return r;
}

int64_t ms(Clock::time_point since, Clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
    if (ns < 1'000'000) return 1;
    return ns / 1'000'000;
}

}  // namespace HTTP
