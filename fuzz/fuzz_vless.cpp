// Any bytes as a share link: a profile or nothing, never a crash; a profile's fingerprint is
// the one of its configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/vless_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view link(reinterpret_cast<const char*>(data), size);
    auto p = Sub::fromVless(link, size);
    if (!p) return 0;
    const Json& outbounds = p->config()["outbounds"];
    if (!outbounds.is_array() || outbounds.size() != 3) std::abort();
    if (p->route() != Profile::routeHash(p->config())) std::abort();
    // Every text in the configuration and the name are valid UTF-8, so they always encode.
    if (p->route().empty()) std::abort();
    if (J::str(p->name) == "null") std::abort();
    (void)p->key();
    return 0;
}
