#pragma once
// The privileged helper, lib/kavelo/kavelo-tun-helper run as root (through pkexec). It connects
// back to the application's socket, checks who is on the other end and serves "G" (block outgoing
// IPv6), "U" (tun interface with addresses, routes and DNS, its descriptor handed over) and "D"
// (tear it down), "X<mode>" (split tunnelling "off", "bypass" or "only": applied at once while
// the tunnel is up, kept for the next "U") and "P<pid>" (move a process of the served user into
// the split group), until the application goes away or SIGTERM arrives. "X" and "P" answer "ok"
// or "E" with a message for the user.
#include <sys/types.h>
#include <filesystem>

#include <optional>
#include <string>
#include <vector>

namespace TunHelper {

inline constexpr const char* local = "10.77.77.2";
inline constexpr const char* peer = "10.77.77.1";
inline constexpr const char* local6 = "fd77:7777:7777::2";
inline const std::vector<std::string> dns = {"1.1.1.1", "8.8.8.8"};
inline const std::vector<std::string> routes4 = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",
                                                 "8.0.0.0/5",  "16.0.0.0/4", "32.0.0.0/3",
                                                 "64.0.0.0/2", "128.0.0.0/1"};
inline const std::vector<std::string> routes6 = {"100::/8",  "200::/7",  "400::/6",  "800::/5",
                                                 "1000::/4", "2000::/3", "4000::/2", "8000::/1"};
inline const std::vector<std::string> routeCheckAddresses = {"1.1.1.1", "8.8.8.8", "93.184.216.34",
                                                             "203.0.113.1"};
inline constexpr int mtu = 1500;

// The firewall table that blocks every outgoing IPv6 packet except on loopback; blocked packets
// are answered with "administratively prohibited", so applications fall back to IPv4 at once.
// It stays loaded after the tunnel goes down and after the helper exits.
inline constexpr const char* v6Table = "kavelo_v6";
// One transaction: the first two lines remove an earlier copy so that loading again never
// doubles the rules. nft 1.0.6 wants the "};" before the last brace.
inline constexpr const char* v6Ruleset =
    "table inet kavelo_v6\n"
    "delete table inet kavelo_v6\n"
    "table inet kavelo_v6 { chain out { type filter hook output priority 0; policy accept; "
    "oifname \"lo\" accept; meta nfproto ipv6 reject with icmpv6 type admin-prohibited; }; }\n";
// What the kernel echoed for a load of `v6Ruleset` (nft --echo --handle): true when it holds the
// output chain with the loopback exception first and the reject after it.
bool v6Confirmed(const std::string& echoed);
// The table as `nft --json list table inet kavelo_v6` shows it: true when it is `v6Ruleset`,
// with nothing else in its chain.
bool v6Listed(const std::string& listing);

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitBadInvocation = 2;
inline constexpr int exitNoSocket = 3;
inline constexpr int exitWrongPeer = 4;

// What may differ from the running system.
struct Settings {
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    std::string resolvectl = "resolvectl";
    // Root's own: what the helper must find again after it was killed.
    std::filesystem::path stateDir = "/run/kavelo";
};
Settings& settings();

// Process entry with the arguments after the program name; never returns.
[[noreturn]] void run(const std::vector<std::string>& args);

// The parsed invocation: socket path (absolute) and the application's user id; nothing when
// bad.
// `pkexecUid` is PKEXEC_UID when pkexec started the helper: the user id must then be that user's
// and not 0; started directly by root, any id (0 for a root application) is taken.
struct Invocation {
    std::string socketPath;
    uid_t uid = 0;
};
std::optional<Invocation> parseInvocation(const std::vector<std::string>& args,
                                          const char* pkexecUid);

// "G": the IPv6 block is in place: listed as it should be, or else loaded and confirmed in one
// nft transaction.
bool guardIPv6();
// "U" up to the reply: nothing on success (then `ifName()`/`fd()` are set), else the error
// text, with everything torn down again.
std::optional<std::string> up();
void setDNS();
bool dnsActive();
// The interface the system routes an IPv4 address through; "" when unknown.
std::string routeInterface(const std::string& address);
// Removes split tunnelling (the mode is kept), DNS, routes and the interface; the IPv6 block
// stays.
void down();
// The same, but split tunnelling stays.
void downTunnel();
// Puts back the resolver file a killed helper left on the tunnel's servers.
void restoreDns();

const std::string& ifName();
int fd();

// One line to the system log.
void log(const std::string& message);

}  // namespace TunHelper
