#pragma once
// The network interfaces of this machine with their IPv4 addresses.
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// One IPv4 address of an interface, as the system lists them.
struct IfAddr {
    std::string name;
    unsigned flags = 0;    // IFF_* flags of the interface
    uint32_t address = 0;  // network byte order
};

// Every IPv4 address of every interface (getifaddrs), in the system's order; empty when the
// list cannot be had.
std::vector<IfAddr> ipv4Addresses();

}  // namespace Platform
