#include "support/test_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TestServer::TestServer() : tls_(false), server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(TestCA& ca) : tls_(true) {
    auto leaf = ca.issue();
    auto s = std::make_unique<httplib::SSLServer>(leaf.cert.c_str(), leaf.key.c_str());
    if (!s->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
    server_ = std::move(s);
}

TestServer::~TestServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

TestServer& TestServer::add204() {
    server_->Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
        ++hits_;
        {
            std::lock_guard g(m_);
            lastClient_ = req.remote_addr;
        }
        res.status = 204;
    });
    return *this;
}

TestServer& TestServer::start() {
    // Small answers without Nagle's delay, as real check services send them.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *this;
}

std::string TestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https://" : "http://") + host() + path;
}

std::string TestServer::lastClient() const {
    std::lock_guard g(m_);
    return lastClient_;
}

SilentPort::SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("silent port");
    port_ = ntohs(sa.sin_port);
}

SilentPort::~SilentPort() {
    if (fd_ >= 0) close(fd_);
}

int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}
