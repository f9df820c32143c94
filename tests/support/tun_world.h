#pragma once
// TUN mode's world: the client in the calling thread's network namespace (with an
// /etc/resolv.conf of its own), a veth pair to a far namespace that holds the VLESS server on
// an address the tunnel's routes cover, an origin and resolvers on public addresses, and
// counters on the far end of the veth for what the client sends outside the tunnel.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/json.h"
#include "support/dns_udp.h"
#include "support/netns.h"
#include "support/v2ray_core.h"

namespace tunworld {

inline constexpr const char* clientIf = "kvc0";
inline constexpr const char* farIf = "kvs0";
inline constexpr const char* clientAddr = "192.0.2.2";
inline constexpr const char* gatewayAddr = "192.0.2.1";  // also the resolver named before
inline constexpr const char* vlessAddr = "203.0.113.1";
inline constexpr int vlessPort = 8443;
inline constexpr const char* originAddr = "93.184.216.34";
inline constexpr int originPort = 8080;
inline constexpr const char* serverExit = "10.77.0.1";  // where the server's direct outbound leaves
inline constexpr const char* resolvConf = "nameserver 192.0.2.1\n";

std::string originUrl();
// A plain GET to the origin, no proxy: the address it saw, "" on failure.
std::string askDirect();
// An A query through the resolvers /etc/resolv.conf names now: whether an answer came.
bool resolve(const char* name);
// One UDP datagram to the far end's IPv6 address; sendto's result.
bool sendV6();
// The tun device the routes of the tunnel point at, "" when there is none.
std::string tunDevice();
// Packets the kernel has handed to the tun device's reader.
long tunPackets(const std::string& dev);

struct FarSide {
    NamespaceThread ns;
    std::unique_ptr<V2rayCore> vless;
    httplib::Server http;
    std::thread httpThread;
    std::vector<std::unique_ptr<TestDnsServer>> resolvers;  // 1.1.1.1, 8.8.8.8, the gateway's

    ~FarSide();
    // Packets of the named counter ("v6", "dns", "vless") on the veth's far end, -1 when
    // unreadable.
    long count(const std::string& name);
    void resetCounts();
};

// Wires the calling (client) namespace to `far` and starts the far side's servers.
void wire(FarSide& far, const std::string& userId);

// The subscription entry for the far side's server.
Json entry(const std::string& userId);

// Runs `body` in network and mount namespaces of its own, where /etc/resolv.conf and /run are
// the test's, with the wired far side and its user id. With `ownHelper` the controller's real
// helper enters that mount namespace too.
void inTunWorld(const std::function<void(FarSide&, const std::string&)>& body,
                bool ownHelper = true);

// The helpers serving this data directory.
std::vector<pid_t> helperPids();
// Waits up to `limit` until no helper serves this data directory; whether none does.
bool helpersGoneWithin(std::chrono::milliseconds limit);

}  // namespace tunworld
