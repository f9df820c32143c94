// Default routes from the kernel: a netlink route dump, or the text files of /proc/net.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/routes.h"

namespace Platform {

namespace {

class Socket {
  public:
    Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::string ifaceName(unsigned index) {
    char name[IF_NAMESIZE] = {};
    return index != 0 && ::if_indextoname(index, name) ? std::string(name) : std::string();
}

// One route of the dump when it is a default route of the tables /proc/net lists; sets
// `unnamed` for a usable route whose device the message does not give (a nexthop object).
std::optional<DefaultRoute> defaultRouteOf(const nlmsghdr* h, bool& unnamed) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)) || rt->rtm_dst_len != 0) return std::nullopt;
    if (rt->rtm_type == RTN_BROADCAST || rt->rtm_type == RTN_MULTICAST) return std::nullopt;
    unsigned table = rt->rtm_table;
    unsigned oif = 0, firstHop = 0;
    bool hasNexthopId = false;
    DefaultRoute route;
    int len = int(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        const void* v = RTA_DATA(a);
        size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_TABLE && size >= 4) std::memcpy(&table, v, 4);
        if (a->rta_type == RTA_OIF && size >= 4) std::memcpy(&oif, v, 4);
        if (a->rta_type == RTA_PRIORITY && size >= 4) {
            uint32_t m = 0;
            std::memcpy(&m, v, 4);
            route.metric = long(m);
        }
        if (a->rta_type == RTA_NH_ID) hasNexthopId = true;
        if (a->rta_type == RTA_MULTIPATH && size >= sizeof(rtnexthop) && firstHop == 0) {
            rtnexthop hop{};
            std::memcpy(&hop, v, sizeof hop);
            firstHop = unsigned(hop.rtnh_ifindex);
        }
    }
    if (rt->rtm_family == AF_INET && table != RT_TABLE_MAIN) return std::nullopt;
    // As /proc/net flags them: IPv4 rejects only unreachable and prohibit routes (blackhole and
    // throw routes have no device), IPv6 every route that is not forwarded.
    bool rejects = rt->rtm_type == RTN_UNREACHABLE || rt->rtm_type == RTN_PROHIBIT;
    if (rt->rtm_family == AF_INET6)
        rejects = rejects || rt->rtm_type == RTN_BLACKHOLE || rt->rtm_type == RTN_THROW;
    route.usable = !rejects;
    route.iface = ifaceName(oif != 0 ? oif : firstHop);
    if (route.usable && oif == 0 && firstHop == 0 && hasNexthopId) unnamed = true;
    return route;
}

// The default routes of one family; nothing when the dump fails.
std::optional<std::vector<DefaultRoute>> dump(unsigned char family) {
    Socket s;
    if (s.fd() < 0) return std::nullopt;
    timeval limit{1, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr h;
        rtmsg rt;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.rt.rtm_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;
    std::vector<DefaultRoute> out;
    bool unnamed = false;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        auto left = unsigned(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != req.h.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return unnamed ? std::nullopt : std::optional(out);
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            if (auto r = defaultRouteOf(h, unnamed)) out.push_back(std::move(*r));
        }
    }
}

class NetlinkRoutes : public RouteSource {
  public:
    std::optional<DefaultRoutes> defaultRoutes() override {
        auto v4 = dump(AF_INET);
        if (!v4) return std::nullopt;
        auto v6 = dump(AF_INET6);
        if (!v6) return std::nullopt;
        return DefaultRoutes{std::move(*v4), std::move(*v6)};
    }
};

class ProcRoutes : public RouteSource {
  public:
    explicit ProcRoutes(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::optional<DefaultRoutes> defaultRoutes() override {
        std::string ignored;
        return DefaultRoutes{
            defaultRoutes4FromProc(FileIO::readAll(dir_ / "route", ignored).value_or("")),
            defaultRoutes6FromProc(FileIO::readAll(dir_ / "ipv6_route", ignored).value_or(""))};
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<RouteSource> netlinkRoutes() {
    return std::make_unique<NetlinkRoutes>();
}

std::unique_ptr<RouteSource> procRoutes(std::filesystem::path procNet) {
    return std::make_unique<ProcRoutes>(std::move(procNet));
}

DefaultRoutes defaultRoutes() {
    if (auto routes = netlinkRoutes()->defaultRoutes()) return *routes;
    return *procRoutes()->defaultRoutes();
}

}  // namespace Platform
