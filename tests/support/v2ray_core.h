#pragma once
// Debian's v2ray run directly by a test on loopback: a VLESS server for the client's cores to
// reach, or a plain HTTP proxy core.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "storage/json.h"

class V2rayCore {
  public:
    // Starts the core with `config` and waits until every port of `ports` accepts
    // connections on 127.0.0.1; throws when it does not come up.
    V2rayCore(const Json& config, const std::vector<int>& ports);
    // Kills the core and waits for it.
    ~V2rayCore();
    V2rayCore(const V2rayCore&) = delete;
    V2rayCore& operator=(const V2rayCore&) = delete;

    void stop();
    bool running() const { return process_ && process_->running(); }

    // A VLESS server without TLS on 127.0.0.1:port whose direct outbound leaves from
    // `sendThrough` (another loopback address shows the origin that the core was used).
    static Json vlessServer(int port, const std::string& id, const std::string& sendThrough = "");
    // An HTTP proxy inbound on 127.0.0.1:port with a direct outbound.
    static Json httpProxy(int port, const std::string& sendThrough = "");
    // A client outbound to the VLESS server on 127.0.0.1:port.
    static Json vlessOutbound(const std::string& tag, int port, const std::string& id);

  private:
    std::filesystem::path dir_;
    std::shared_ptr<Process> process_;
};

// A VLESS server core with a port and user id of its own.
struct VlessServer {
    VlessServer();
    explicit VlessServer(const std::string& sendThrough);
    int port;
    std::string id;
    std::unique_ptr<V2rayCore> core;
};

// A fresh random UUID.
std::string testUuid();
