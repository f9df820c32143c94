#include <charconv>
#include <cstdio>

#include "platform/app_processes.h"

namespace Platform {

namespace {

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.';
}

// The unit ID in one cgroup path component, "" when it names no application unit.
std::string_view unitIdIn(std::string_view name) {
    if (!name.starts_with("app-")) return {};
    name.remove_prefix(4);
    if (name.ends_with(".scope")) {
        name.remove_suffix(6);
        // A scope always ends in "-RANDOM".
        auto dash = name.rfind('-');
        if (dash == std::string_view::npos) return {};
        name = name.substr(0, dash);
    } else if (name.ends_with(".service")) {
        name.remove_suffix(8);
        if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
    } else {
        return {};
    }
    // The ID is escaped, so it holds no '-': what is left of the last one names the launcher.
    if (auto dash = name.rfind('-'); dash != std::string_view::npos) name.remove_prefix(dash + 1);
    return name;
}

}  // namespace

std::string unitIdOf(std::string_view desktopId) {
    if (desktopId.ends_with(".desktop")) desktopId.remove_suffix(8);
    std::string out;
    for (size_t i = 0; i < desktopId.size(); ++i) {
        const char c = desktopId[i];
        if (plain(c) && !(i == 0 && c == '.')) {
            out += c;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(static_cast<unsigned char>(c)));
        out += hex;
    }
    return out;
}

bool inAppUnit(std::string_view text, std::string_view unitId) {
    if (unitId.empty()) return false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // "HIERARCHY:CONTROLLERS:PATH"; the path may itself hold ':'.
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view path = line.substr(second + 1);
        while (!path.empty()) {
            auto slash = path.find('/');
            std::string_view part = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (unitIdIn(part) == unitId) return true;
        }
    }
    return false;
}

std::optional<unsigned long long> startFromStat(std::string_view stat) {
    // The command name in parentheses may hold spaces and ')'; the fields follow the last one.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // After the name: state is field 3, the start time field 22.
    for (int field = 3; field <= 22; ++field) {
        auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        auto end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        if (field == 22) {
            unsigned long long v = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
            return v;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::vector<pid_t> appProcesses(const std::vector<ProcessFacts>& processes,
                                const std::vector<AppSignature>& apps) {
    std::vector<std::string> units;
    for (const auto& a : apps) units.push_back(unitIdOf(a.desktopId));
    std::vector<pid_t> out;
    for (const auto& p : processes) {
        std::string_view exe = p.exe;
        // A program replaced on disk (an upgrade) while it runs.
        if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
        for (size_t i = 0; i < apps.size(); ++i) {
            if ((!apps[i].executable.empty() && exe == apps[i].executable) ||
                inAppUnit(p.cgroup, units[i])) {
                out.push_back(p.pid);
                break;
            }
        }
    }
    return out;
}

}  // namespace Platform
