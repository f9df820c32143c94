// Any bytes as a server name through every naming rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subscription/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    std::string clean = Geo::cleanName(name);
    // A cleaned name has nothing left to clean.
    if (Geo::cleanName(clean) != clean) std::abort();
    std::string code = Geo::code(name);
    if (!code.empty() && (code.size() != 2 || code[0] < 'a' || code[0] > 'z')) std::abort();
    (void)Geo::hidden(name);
    (void)Geo::bypass(name);
    return 0;
}
