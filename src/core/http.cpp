#include "core/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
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

// Where the trusted certificates are. SSL_CERT_FILE and SSL_CERT_DIR count as every OpenSSL
// program reads them. The system's own certificates are looked up one by one in their hashed
// directory (/etc/ssl/certs) when a chain needs them: parsing the whole system bundle takes tens
// of milliseconds in every fresh process, more than a loopback exchange. The bundle libcurl was
// built with is read only where there is no hashed directory.
struct Locations {
    std::string file;
    std::string dir;
};

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A directory (or a colon-separated list) of certificates named by their subject hash:
// one "1a2b3c4d.0" entry tells it.
bool hashedDir(const std::string& dirs) {
    auto named = [](const std::string& n) {
        size_t dot = n.find('.');
        return dot == 8 && dot + 1 < n.size() &&
               std::all_of(n.begin(), n.begin() + 8, [](unsigned char c) { return isxdigit(c); }) &&
               std::all_of(n.begin() + 9, n.end(), [](unsigned char c) { return isdigit(c); });
    };
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t to = std::min(dirs.find(':', from), dirs.size());
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dirs.substr(from, to - from), ec), end;
             !ec && it != end; it.increment(ec))
            if (named(it->path().filename().string())) return true;
        from = to + 1;
    }
    return false;
}

Locations locations(CURL* h, const std::string& fileEnv, const std::string& dirEnv) {
    Locations l;
    char* path = nullptr;
    if (!dirEnv.empty())
        l.dir = dirEnv;
    else if (curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK && path)
        l.dir = path;
    else
        l.dir = X509_get_default_cert_dir();
    if (!hashedDir(l.dir)) l.dir.clear();
    path = nullptr;
    if (!fileEnv.empty())
        l.file = fileEnv;
    else if (l.dir.empty() && curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        l.file = path;
    return l;
}

struct StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

// The system certificates and the deployment's extra ones in one store, made once per set of
// locations and shared by every request.
X509_STORE* trustStore(CURL* h, const std::string& extra) {
    std::string fileEnv = envOr("SSL_CERT_FILE"), dirEnv = envOr("SSL_CERT_DIR");
    static std::mutex m;
    // Never destroyed: requests still in flight while the process exits read it.
    static auto& cache = *new std::map<std::tuple<std::string, std::string, std::string>, Store>;
    std::lock_guard lock(m);
    auto& slot = cache[{fileEnv, dirEnv, extra}];
    if (!slot) {
        Locations system = locations(h, fileEnv, dirEnv);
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
    size_t maxBody = 0;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex->maxBody && n > ex->maxBody - ex->body.size()) {
        ex->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;  // stops the transfer
    }
    ex->body.append(data, n);
    return n;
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

namespace {

Result exchange(const Request& request, std::optional<int> proxyPort, double timeout,
                Clock::time_point* started) {
    globalInit();
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) throw TransportError("не удалось создать запрос", CURLE_FAILED_INIT, false);
    CURL* c = h.get();
    Exchange ex;
    ex.maxBody = request.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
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
    // A declared length past the limit is refused before the body comes.
    if (request.maxBody)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxBody));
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

    if (X509_STORE* store = trustStore(c, Deployment::current().caFile)) {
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

    if (started) *started = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) throw HTTPError(tooLarge);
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

}  // namespace

Result send(const Request& request, std::optional<int> proxyPort, double timeout) {
    return exchange(request, proxyPort, timeout, nullptr);
}

Result send(const Request& request, std::optional<int> proxyPort, double timeout,
            Clock::time_point& started) {
    return exchange(request, proxyPort, timeout, &started);
}

int64_t ms(Clock::time_point since, Clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
    if (ns < 1'000'000) return 1;
    return ns / 1'000'000;
}

}  // namespace HTTP
