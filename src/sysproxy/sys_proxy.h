#pragma once
// Points the desktop's proxy settings at the running core's local ports and switches them off
// again, touching only a proxy this client set itself. The ports set are kept in the port record
// ("port.txt" in the data directory), so that a proxy left by a crashed run is still recognised
// as the client's own and cleared later. The record also keeps the hosts that bypassed the proxy
// before it was switched on, which switching off puts back; a record of the ports alone (an
// earlier version's) still clears, leaving the exceptions as they are.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sysproxy/desktop_service.h"
#include "sysproxy/runner.h"

namespace SysProxy {

// The kinds handled, in the order they are read and checked.
const std::vector<std::string>& kinds();
// Hosts and networks that never go through the proxy.
std::vector<std::string> bypass();

// The desktops whose proxy settings can be changed here, by name ("GNOME", "KDE").
std::vector<std::string> services();
// One kind of one service; nothing when it cannot be read.
std::optional<State> get(const std::string& kind, const std::string& service);
// Enabled, exactly "127.0.0.1" and that port.
bool matches(const State& s, int port);
// Runs the commands in order, stopping at the first that fails; true when all succeeded.
// A failure is logged once, naming the tool and its exit status.
bool runSetup(const std::vector<Command>& commands);
// Switches the client's proxy on or off on every service and verifies the result.
bool set(bool on, int http, int socks);
// When the port record exists, switches off the proxy it names; true when nothing was left
// to do or the switch-off succeeded.
bool clearRecorded();

// The ports of the port record when it exists ((-1, -1) when its content is not two ports).
std::optional<std::pair<int, int>> recorded();
// The port record's content as (http, socks); (-1, -1) unless it holds exactly two ports.
std::pair<int, int> parseRecord(const std::string& text);
// A Russian account of why the last change on this thread failed; "" after a success.
std::string failure();

// Tests only: forget the ports loaded from the port record so that it is read again.
void resetForTesting();

}  // namespace SysProxy
