// Any bytes as a "subscription-userinfo" header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/sub_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    auto info = SubInfo::parse(header);
    if (info.has_value() == header.empty()) std::abort();
    if (info) (void)info->used();
    return 0;
}
