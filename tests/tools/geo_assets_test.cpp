// The generated asset files as the core reads them: which destinations "geosite:category-ru" and
// "geoip:private" match. The core sends matches and the rest to two local responders (freedom
// outbounds with a fixed redirect), so nothing leaves this machine.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "storage/json.h"
#include "support/run_tool.h"
#include "support/temp_home.h"

namespace {

// Answers every HTTP request on 127.0.0.1 with a fixed body.
class Responder {
  public:
    explicit Responder(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            std::string resp = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n" + body_;
            (void)!write(c, resp.data(), resp.size());
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// GET http://host/ through the core's SOCKS port, the name resolved by the core.
std::string fetch(int socksPort, const std::string& host) {
    CURL* h = curl_easy_init();
    std::string body;
    std::string url = "http://" + host + "/";
    std::string proxy = "socks5h://127.0.0.1:" + std::to_string(socksPort);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc == CURLE_OK ? body : std::string("error: ") + curl_easy_strerror(rc);
}

class GeoAssets : public TempHomeTest {};

}  // namespace

TEST_F(GeoAssets, CoreMatchesRussianZonesAndReservedRanges) {
    Responder hit("hit"), miss("miss");
    int port = tool::freePort();
    Json config = {
        {"log", {{"loglevel", "none"}, {"access", "none"}}},
        {"inbounds", Json::array({{{"tag", "socks-in"},
                                   {"listen", "127.0.0.1"},
                                   {"port", port},
                                   {"protocol", "socks"}}})},
        {"outbounds",
         Json::array({{{"tag", "miss"},
                       {"protocol", "freedom"},
                       {"settings", {{"redirect", "127.0.0.1:" + std::to_string(miss.port())}}}},
                      {{"tag", "hit"},
                       {"protocol", "freedom"},
                       {"settings", {{"redirect", "127.0.0.1:" + std::to_string(hit.port())}}}}})},
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules",
           Json::array(
               {{{"type", "field"},
                 {"domain", Json::array({"geosite:category-ru"})},
                 {"outboundTag", "hit"}},
                {{"type", "field"}, {"ip", Json::array({"geoip:private"})}, {"outboundTag", "hit"}},
                {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "miss"}}})}}},
    };
    tool::Child core(
        {tool::buildPath("lib/kavelo/kavelo-core"), "run", "-format", "json", "-c", "stdin:"},
        J::str(config), {{"XRAY_LOCATION_ASSET", tool::buildPath("share/kavelo/xray")}});
    ASSERT_TRUE(tool::waitForPort(port)) << "the core did not start";

    struct {
        const char* host;
        const char* route;
    } cases[] = {
        {"shop.ru", "hit"},
        {"a.b.example.su", "hit"},
        {"xn--e1afmkfd.xn--p1ai", "hit"},  // пример.рф
        {"ru.example.com", "miss"},
        {"example.rus", "miss"},
        {"10.1.2.3", "hit"},
        {"172.16.0.1", "hit"},
        {"192.168.7.7", "hit"},
        {"100.64.1.1", "hit"},
        {"169.254.1.1", "hit"},
        {"[fd12::1]", "hit"},
        {"[fe80::1]", "hit"},
        {"8.8.8.8", "miss"},
        {"[2001:4860::8888]", "miss"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(port, c.host), c.route) << c.host;
}
