// The HTTP 204 check through a local proxy port and the three-attempt median.
#include <curl/curl.h>

#include <algorithm>

#include "core/http.h"
#include "core/net.h"
#include "storage/deployment.h"

namespace Net {

namespace {
bool validUrl(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}
}  // namespace

int probe(int port, double timeout) {
    double each = timeout / 2;
    for (const auto& host : Deployment::current().probeHosts) {
        std::string url = "https://" + host + "/generate_204";
        if (!validUrl(url)) continue;
        HTTP::Request req;
        req.url = url;
        // The clock starts with the exchange: making the request and the trust store ready is
        // not the server's latency.
        HTTP::Clock::time_point start{};
        try {
            auto r = HTTP::send(req, port, each, start);
            if (r.status == 204 && r.response.url == url) return int(HTTP::ms(start));
        } catch (const std::exception&) {
        }
    }
    return -1;
}

bool health(int port) {
    return probe(port, 6) >= 0;
}

int median(std::vector<int> values) {
    if (values.size() < 2) return -1;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return int((int64_t(values[n / 2 - 1]) + values[n / 2]) / 2);
}

int attempts(const std::function<int()>& measure) {
    std::vector<int> ok;
    int r = measure();
    if (r >= 0) ok.push_back(r);
    r = measure();
    if (r < 0 && ok.empty()) return -1;
    if (r >= 0) ok.push_back(r);
    r = measure();
    if (r >= 0) ok.push_back(r);
    return median(ok);
}

}  // namespace Net
