#pragma once
// Runs one system tool for the privileged helper: an argument vector, never a shell, with a
// fixed PATH as the whole environment, "/" as the working directory and default signals.
#include <optional>
#include <string>
#include <vector>

namespace TunHelper {

// The whole environment of every tool run, and where tool names are looked up.
inline constexpr const char* toolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

struct ToolResult {
    int status = -1;     // exit status; 128 + signal when a signal ended it; -1 when not started
    std::string output;  // standard output and error together, invalid UTF-8 replaced
};

// `tool` is an absolute path or a name looked up in `toolPath`. With `input`, its bytes are the
// tool's standard input; without, standard input is the null device.
ToolResult cmd(const std::string& tool, const std::vector<std::string>& args,
               const std::optional<std::string>& input = std::nullopt);

// As `cmd`, in a mount namespace of the tool's own where the cgroup v2 hierarchy mounted at
// `cgroupRoot` is seen at /sys/fs/cgroup: nft looks the paths of "socket cgroupv2" up there,
// and a hybrid system has only its v1 controllers at that place.
ToolResult cmdSeeingCgroup(const std::string& cgroupRoot, const std::string& tool,
                           const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt);

// The first `count` characters of a UTF-8 text.
std::string firstChars(const std::string& text, long count);

}  // namespace TunHelper
