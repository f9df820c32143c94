#pragma once
// What the commands that run the client without a window (bridge, connect) set up first.
#include <glib.h>

#include <memory>

#include "platform/instance_lock.h"

namespace Cli {

// A main loop that SIGINT, SIGTERM and SIGHUP end, also when they come before it runs.
GMainLoop* loopEndedBySignals();

// The data directory for this process alone, cleared of the cores and ping files an earlier
// run of it left; nothing, after saying on standard error who holds it, when another
// controller does.
std::unique_ptr<InstanceLock> claimDataDir(const char* command);

}  // namespace Cli
