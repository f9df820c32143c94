#include "tun/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TunDevice {

Opened open() {
    Opened out;
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        out.error = errno;
        close(fd);
        return out;
    }
    out.fd = fd;
    out.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return out;
}

}  // namespace TunDevice
