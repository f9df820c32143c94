#pragma once
// Rewrites a server's core configuration into the configuration actually run: proxy mode, TUN
// mode and the latency-probe cores. Every builder works on a deep copy of the profile's
// configuration and never fails: a tree that cannot be encoded gives the text "null".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/deployment.h"
#include "storage/json.h"
#include "subscription/profile.h"
#include "tun/tun_hosts.h"

namespace Cfg {

inline constexpr std::string_view ipv6DnsTag = "kv-dns-out";
inline constexpr std::string_view ipv6BlockTag = "kv-block";
inline constexpr std::string_view ruDirectTag = "ru-direct";
inline constexpr std::string_view socksInTag = "socks-in";
inline constexpr std::string_view httpInTag = "http-in";
inline constexpr std::string_view tunInTag = "tun-in";
inline constexpr std::string_view tunDirectTag = "kv-direct";
inline constexpr std::string_view listenAddress = "127.0.0.1";
inline constexpr std::string_view ruSiteList = "geosite:category-ru";
// Public IPv4 resolvers used when a configuration keeps no DNS server of its own.
inline const std::vector<std::string> fallbackDnsServers = {"1.1.1.1", "8.8.8.8"};
// Cost of a ping route that no cost entry prices.
inline constexpr double defaultCost = 1e9;

// The two domain matchers that stay on the tunnel even with Russian-direct routing.
inline const std::vector<std::string>& ruBlocked() {
    return Deployment::current().ruBlocked;
}

// --- outbound selection and binding

// The tag of the outbound that carries the user's traffic in the end, or nothing. Gives every
// untagged candidate outbound the tag "ping-main-<position>" and always writes "outbounds"
// back (an empty array when it was missing).
std::optional<std::string> mainOutbound(Json& config);
// Where the catch-all rule sends traffic, as {"balancerTag": t} or {"outboundTag": t}.
std::optional<Json> vpnTarget(const Json& config);
// Pins every outbound but blackhole, dns and loopback ones to `interfaceName` through
// streamSettings.sockopt.interface, leaving chained ("dialerProxy") ones alone. Text that is not
// a configuration comes back unchanged.
std::string bindOutbounds(const std::string& json, const std::string& interfaceName);
// A server whose name says it bypasses operator white lists; it never gets Russian-direct
// routing. A name saying "прям" (direct) is never one.
bool bypass(const Profile& profile);

// --- what the client alone decides

// Removes from a server's configuration every top-level member, in any spelling the core
// accepts, that could open a listener or choose a log file: "log", "inbounds", the legacy
// "inbound" and "inboundDetour", and "api" and "metrics" (each can listen on an address of its
// own). "outbounds", "routing" and "dns" stay spelt exactly so; other spellings of them go.
void dropServerListeners(Json& config);

// --- proxy mode

// The SOCKS and HTTP inbounds on 127.0.0.1.
Json inbounds(int socks, int http);
// Sends Russian sites direct, except ruBlocked(); nothing when the catch-all target is unknown.
void addRuDirect(Json& config);
// Hands DNS arriving through `inboundTags` to the core's resolver (IPv4 answers only) and drops
// IPv6 connections from them.
void ipv4Only(Json& config, const std::vector<std::string>& inboundTags);
std::string buildFromProfile(const Profile& profile, int socks, int http, bool ruDirect = false,
                             bool preparingTun = false);

// --- TUN mode

// The proxy-mode configuration plus the tun inbound, the private-network rule, outbounds pinned
// to the resolved `hosts` and IPv4-only handling of the tun inbound. "" when the intermediate
// text does not parse back.
std::string buildForTun(const Profile& profile, int socks, int http, bool ruDirect,
                        const TunHosts::HostMap& hosts);

// --- latency-probe cores

// The outbound tags worth measuring, preferred first: the members of the catch-all balancer
// ordered by its cost table, else the main outbound alone; empty without a candidate. Tags
// untagged candidates as mainOutbound() does.
std::vector<std::string> pingRoutes(Json& config);
// pingRoutes() of a copy of the profile's configuration, at least 1.
int pingRouteCount(const Profile& profile);
// One HTTP inbound "ping-in-<i>" per port, each routed to route i (route 0 beyond the routes).
std::string buildForPing(const Profile& profile, const std::vector<int>& ports);

}  // namespace Cfg
