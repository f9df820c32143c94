#pragma once
// Socket-level probes, local port choice and the latency measurements of a server. Every
// latency is milliseconds (at least 1) or -1 for no answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/interfaces.h"
#include "subscription/profile.h"

namespace Net {

inline constexpr const char* loopback = "127.0.0.1";
inline constexpr int pingAttempts = 3;
// Connect timeout of local port tests and readiness waits.
inline constexpr int localProbeMs = 300;

// The loopback address in network byte order.
uint32_t loopbackAddr();

// Non-blocking connect to an IPv4 address (network byte order) with a time limit, optionally
// bound to one interface (index; 0 for none). Milliseconds or -1.
int connectMs(uint32_t address, int64_t port, int timeoutMs, unsigned boundIf = 0);
// Something accepts connections on 127.0.0.1:port.
bool portOpen(int64_t port);
// Binds 127.0.0.1:port for a moment and gives the bound port; 0 lets the system choose.
std::optional<int> bindPort(int64_t port);
// `preferred` when it is free, else any free port.
int freePort(int64_t preferred);
// First IPv4 address of the host (network byte order), or nothing.
std::optional<uint32_t> resolve4(const std::string& host);

// One IPv4 address of an interface, as the system lists them.
using IfAddr = Platform::IfAddr;
// Rank of an accepted interface name, lower is better; nothing for a name that is never a
// physical uplink. Wired (en*, eth*) before wireless (wl*) before mobile broadband (ww*); within
// a kind by the number after the prefix, or 50 when there is none.
std::optional<int> ifRank(const std::string& name);
// The physical interface among the listed addresses, or nothing.
std::optional<std::string> choosePhysical(const std::vector<IfAddr>& addrs);
// The physical interface of this machine, or nothing.
std::optional<std::string> physicalIfName();

// Connect time to the server, leaving through the physical interface.
int tcpPing(const std::string& host, int64_t port, int timeoutMs);

// The HTTP 204 check through the local HTTP proxy port; each request gets half of `timeout`
// (seconds). Milliseconds or -1.
int probe(int port, double timeout);
// The 204 check through the connection core's HTTP port works.
bool health(int port);
// Up to three calls of the measurement; the median of the successful ones, or -1 when fewer
// than two succeed.
int attempts(const std::function<int()>& measure);
int median(std::vector<int> values);

// Latency of the server through a ping core of its own: the first routing alternative, in cost
// order, that works. `timeout` in seconds.
int proxyPing(const ProfilePtr& profile, double timeout);

}  // namespace Net
