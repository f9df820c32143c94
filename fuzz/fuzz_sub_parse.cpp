// Any bytes as a subscription body: a list of well-formed servers, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subscription/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto list = Sub::parse(Sub::maybeBase64(body));
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& p = list[i];
        if (!p || p->tag != "p" + std::to_string(i)) std::abort();
        if (p->route() != Profile::routeHash(p->config())) std::abort();
        (void)p->key();
        (void)p->clean();
    }
    return 0;
}
