#pragma once
// One desktop's proxy settings (a "service"): how its three kinds are read and which commands
// point them at the local ports or switch them off.
#include <optional>
#include <string>
#include <vector>

#include "storage/json.h"
#include "sysproxy/runner.h"

namespace SysProxy {

// One proxy kind of one service as the desktop reports it.
struct State {
    bool enabled = false;
    std::string server;
    int port = 0;  // 0 when missing or not a number
};

struct DesktopService {
    const char* name;
    std::vector<std::string> tools;  // all must be available for the service to count
    // Reads one kind ("http", "https", "socks"); nothing when the settings cannot be read.
    std::optional<State> (*get)(Runner& runner, const std::string& kind);
    // The commands that point all three kinds at 127.0.0.1 and switch them on.
    std::vector<Command> (*switchOn)(int http, int socks, const std::vector<std::string>& bypass);
    // The commands that switch the proxy off; the one switch serves all three kinds.
    std::vector<Command> (*switchOff)();
    // The hosts that bypass the proxy, as a JSON object of the settings switchOn replaces, so
    // that the user's own can be put back; nothing when they cannot be read.
    std::optional<Json> (*exceptions)(Runner& runner);
    // What switchOn writes for that bypass list, in the form `exceptions` reads.
    Json (*exceptionsFor)(const std::vector<std::string>& bypass);
    // The commands that write exceptions of that form back; none for anything else.
    std::vector<Command> (*restoreExceptions)(const Json& saved);
};

const DesktopService& gnomeService();
const DesktopService& kdeService();

}  // namespace SysProxy
