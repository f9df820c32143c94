#include <charconv>

#include "platform/process_list.h"

namespace Platform {

std::optional<uid_t> realUidFromStatus(std::string_view status) {
    while (!status.empty()) {
        auto nl = status.find('\n');
        std::string_view line = status.substr(0, nl);
        status.remove_prefix(nl == std::string_view::npos ? status.size() : nl + 1);
        if (line.substr(0, 4) != "Uid:") continue;
        size_t i = 4;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        unsigned long v = 0;
        auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
        if (ec != std::errc() || p == line.data() + i) return std::nullopt;
        return uid_t(v);
    }
    return std::nullopt;
}

}  // namespace Platform
