#pragma once
// The far side of a connection for end-to-end tests, all on the loopback of the test's own
// network namespace: VLESS server cores whose direct outbound leaves from an address of their
// own, and an origin that answers every request with the address it came from, so a test sees
// which server a request went through.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/json.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"

namespace VpnWorld {

// "/who" answers with the client's address.
class Origin {
  public:
    Origin();
    std::string url() const { return server_.url("/who"); }

  private:
    TestServer server_;
};

// A VLESS server leaving from `exitAddress` (127.0.0.x), with the subscription entry for it.
struct Server {
    explicit Server(const std::string& exitAddress);
    std::string exit;
    VlessServer vless;
    Json entry(const std::string& name) const;
};

// GET through the HTTP proxy on 127.0.0.1:port: the body, or nothing when the request failed.
std::optional<std::string> viaProxy(int port, const std::string& url, double timeout = 5);

// What GNOME's settings name now: mode and the HTTP proxy's host and port.
struct GnomeProxy {
    std::string mode;
    std::string host;
    int port = 0;
};
GnomeProxy gnomeProxy();

}  // namespace VpnWorld
