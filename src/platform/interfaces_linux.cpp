#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/interfaces.h"

namespace Platform {

std::vector<IfAddr> ipv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<IfAddr> addrs;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        addrs.push_back({i->ifa_name, i->ifa_flags,
                         reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr});
    }
    freeifaddrs(list);
    return addrs;
}

}  // namespace Platform
