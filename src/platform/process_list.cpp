#include <charconv>

#include "platform/process_list.h"

namespace Platform {

namespace {

// The first number on the status line that starts with `field`.
std::optional<unsigned long> statusNumber(std::string_view status, std::string_view field) {
    while (!status.empty()) {
        auto nl = status.find('\n');
        std::string_view line = status.substr(0, nl);
        status.remove_prefix(nl == std::string_view::npos ? status.size() : nl + 1);
        if (line.substr(0, field.size()) != field) continue;
        size_t i = field.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        unsigned long v = 0;
        auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
        if (ec != std::errc() || p == line.data() + i) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> realUidFromStatus(std::string_view status) {
    auto v = statusNumber(status, "Uid:");
    if (!v) return std::nullopt;
    return uid_t(*v);
}

std::optional<pid_t> parentFromStatus(std::string_view status) {
    auto v = statusNumber(status, "PPid:");
    if (!v || *v > 0x7fffffffUL) return std::nullopt;
    return pid_t(*v);
}

std::vector<std::string> environmentEntries(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\0');
        std::string_view entry = text.substr(0, end);
        if (!entry.empty()) out.emplace_back(entry);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

std::optional<std::string> environmentValue(const std::vector<std::string>& environment,
                                            std::string_view name) {
    for (const auto& e : environment)
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
            return e.substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace Platform
