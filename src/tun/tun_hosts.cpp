/*
 * Collects server host names from a JSON configuration and resolves them to IPv4 addresses in
 * parallel, keeping the answers in a process-wide cache. The intended path is domains() for the
 * names, resolve() to fill the cache, then known() to read it. resolve() waits a limited time and
 * reports no outcome; a lookup that finishes late still stores its answer, so a later known() may
 * return more.
 */
#include "tun/tun_hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "text/unicode_text.h"

#include "platform/thread_pool.h"

namespace TunHosts {

namespace {
bool ipLiteral(const std::string& s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Literal addresses need no lookup and are dropped. Lower-casing merges "Example.com" with
// "example.com"; cache keys are compared exactly, so resolve() and known() must be given the same
// spelling.
void candidate(const Json& value, std::set<std::string>& out) {
    std::string text = S(value);
    if (text.empty() || ipLiteral(text)) return;
    out.insert(Text::lower(text));
}

void addressOf(const Json& obj, std::set<std::string>& out) {
    if (obj.is_object()) candidate(J::get(obj, "address"), out);
}

std::mutex lock;
// Never destroyed, as below.
HostMap& cache = *new HostMap;  // under lock

std::mutex lookupLock;
// Under lookupLock. Never destroyed: lookups still running while the process exits read them.
std::shared_ptr<const Lookup>& lookupOverride = *new std::shared_ptr<const Lookup>;

constexpr auto resolveWait = std::chrono::milliseconds(4000);

// The lookups of one resolve(): they may outlive the call.
struct Pending {
    std::mutex m;
    std::condition_variable done;
    // Lookups not yet finished; read and changed under `m`.
    size_t left = 0;
};
}  // namespace

std::set<std::string> domains(const Json& config) {
    std::set<std::string> out;
    const Json& outbounds = J::get(config, "outbounds");
    if (!outbounds.is_array()) return out;

    for (const Json& ob : outbounds) {
        const Json& settings = J::get(ob, "settings");
        if (!settings.is_object()) continue;
        addressOf(settings, out);
        // An outbound may carry its address directly in `settings` or in the entries of these
        // lists; both forms are read.
        for (const char* key : {"vnext", "servers"}) {
            const Json& list = J::get(settings, key);
            if (!list.is_array()) continue;
            for (const Json& server : list) addressOf(server, out);
        }
    }

    // A separate pass, because an outbound skipped above for lacking a `settings` object can still
    // name a download server here.
    for (const Json& ob : outbounds) {
        const Json& stream = J::get(ob, "streamSettings");
        if (!stream.is_object()) continue;
        // The older key is consulted only when `xhttpSettings` is absent; if that is present but
        // not an object, the outbound is skipped.
        const Json& xhttp = stream.contains("xhttpSettings") ? J::get(stream, "xhttpSettings")
                                                             : J::get(stream, "splithttpSettings");
        if (!xhttp.is_object()) continue;
        addressOf(J::get(xhttp, "downloadSettings"), out);
        addressOf(J::get(J::get(xhttp, "extra"), "downloadSettings"), out);
    }
    return out;
}

std::vector<std::string> lookup4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from listing each address once per type; remaining
    // duplicates are dropped below, keeping the resolver's order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[1025];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    freeaddrinfo(list);
    return out;
}

void resolve(const std::set<std::string>& names) {
    if (names.empty()) return;
    std::shared_ptr<const Lookup> lookup;
    {
        std::lock_guard g(lookupLock);
        // Each task holds this shared copy, so replacing the override meanwhile cannot destroy a
        // function still in use.
        lookup = lookupOverride;
    }
    auto pending = std::make_shared<Pending>();
    // Set before the first post, since a task may finish and decrement it while others are still
    // being queued.
    pending->left = names.size();
    for (const auto& name : names) {
        ThreadPool::shared().post([pending, lookup, name] {
            auto addresses = lookup ? (*lookup)(name) : lookup4(name);
            // An empty answer leaves earlier cached addresses in place.
            if (!addresses.empty()) {
                std::lock_guard g(lock);
                cache[name] = std::move(addresses);
            }
            // Counted only after the cache is written, so once `left` is 0 known() sees every
            // answer. The cache lock is already released, so the two are never held together.
            std::lock_guard g(pending->m);
            if (--pending->left == 0) pending->done.notify_all();
        });
    }
    std::unique_lock g(pending->m);
    // Returns at zero or after four seconds: with three names and one stuck, the other two are
    // still usable.
    pending->done.wait_for(g, resolveWait, [&] { return pending->left == 0; });
}

// Names without a cached answer are left out rather than mapped to an empty list.
HostMap known(const std::set<std::string>& names) {
    std::lock_guard g(lock);
    HostMap out;
    for (const auto& name : names)
        if (auto it = cache.find(name); it != cache.end()) out.insert(*it);
    return out;
}

void useLookupForTesting(Lookup lookup) {
    std::lock_guard g(lookupLock);
    // An empty function brings back lookup4().
    lookupOverride = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
}

}  // namespace TunHosts
