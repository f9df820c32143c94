#pragma once
// The system's default routes: from a netlink dump, or from /proc/net when netlink gives no
// complete answer.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// One default route (destination 0/0) as the kernel lists it.
struct DefaultRoute {
    // Empty when the route names no device (a blackhole or throw route).
    std::string iface;
    long metric = 0;
    // Up and not rejecting (unreachable, prohibit).
    bool usable = true;
    bool operator==(const DefaultRoute&) const = default;
};

struct DefaultRoutes {
    std::vector<DefaultRoute> v4, v6;
    bool operator==(const DefaultRoutes&) const = default;
};

// The default routes in the texts of /proc/net/route and /proc/net/ipv6_route, in their order;
// lines that do not parse are skipped.
std::vector<DefaultRoute> defaultRoutes4FromProc(std::string_view text);
std::vector<DefaultRoute> defaultRoutes6FromProc(std::string_view text);

// The interface of the usable IPv4 default route with the lowest metric, else that of the usable
// IPv6 default route with the lowest metric (never lo); the first listed among equals.
std::optional<std::string> primaryInterface(const DefaultRoutes& routes);

class RouteSource {
  public:
    virtual ~RouteSource() = default;
    // Nothing when the source cannot give every default route with its device.
    virtual std::optional<DefaultRoutes> defaultRoutes() = 0;
};

// A RTM_GETROUTE dump over a netlink socket of the calling thread's network namespace: the main
// table for IPv4, every table for IPv6 (as /proc/net lists them).
std::unique_ptr<RouteSource> netlinkRoutes();
// The files route and ipv6_route in `procNet`; missing files list no routes.
std::unique_ptr<RouteSource> procRoutes(std::filesystem::path procNet = "/proc/net");

// The netlink answer, else that of /proc/net.
DefaultRoutes defaultRoutes();

}  // namespace Platform
