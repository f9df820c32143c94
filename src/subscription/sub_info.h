#pragma once
// Traffic and expiry of the subscription, from the "subscription-userinfo" header.
#include <cstdint>
#include <optional>
#include <string_view>

struct SubInfo {
    int64_t up = 0;
    int64_t down = 0;
    int64_t total = 0;
    int64_t expire = 0;

    // up + down; saturates instead of overflowing on absurd header values.
    int64_t used() const;

    // Nothing for an empty header; otherwise a record, all zeros when no piece was recognised.
    static std::optional<SubInfo> parse(std::string_view header);
};
