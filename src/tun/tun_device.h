#pragma once
// The tun interface the helper creates: a descriptor of /dev/net/tun carrying bare IP packets.
#include <string>

namespace TunDevice {

struct Opened {
    int fd = -1;       // close-on-exec; closing the last copy removes the interface
    std::string name;  // chosen by the kernel (tun0, tun1, ...)
    int error = 0;     // errno when fd < 0
};

Opened open();

}  // namespace TunDevice
