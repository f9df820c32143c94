#pragma once
// The link to the privileged helper that owns the tun device.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TunLink {
  public:
    static std::shared_ptr<TunLink> shared();

    // The tunnel is up: the helper has handed over a tun descriptor.
    bool isUp() const { return tunFd_ >= 0; }

    // The system's primary network interface: that of the IPv4 default route, else that of the
    // IPv6 default route.
    static std::optional<std::string> primaryIf();
    // The same from the texts of /proc/net/route and /proc/net/ipv6_route.
    static std::optional<std::string> primaryIfFrom(std::string_view route4,
                                                    std::string_view route6);

  private:
    int tunFd_ = -1;
};
