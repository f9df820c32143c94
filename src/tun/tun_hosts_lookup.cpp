// The resolution cache of the server host names (system resolver, IPv4 only).
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <mutex>

#include "tun/tun_hosts.h"

namespace TunHosts {

namespace {

std::mutex lock;
HostMap cache;

std::vector<std::string> lookup4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
            std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

void resolve(const std::set<std::string>& names) {
    for (const auto& name : names) {
        auto addrs = lookup4(name);
        if (addrs.empty()) continue;
        std::lock_guard g(lock);
        cache[name] = std::move(addrs);
    }
}

HostMap known(const std::set<std::string>& names) {
    std::lock_guard g(lock);
    HostMap out;
    for (const auto& name : names)
        if (auto it = cache.find(name); it != cache.end()) out.insert(*it);
    return out;
}

}  // namespace TunHosts
