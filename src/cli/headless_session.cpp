#include "cli/headless_session.h"

#include <csignal>
#include <cstdio>

#include "core/xray.h"
#include "platform/shutdown.h"
#include "storage/paths.h"

namespace Cli {

GMainLoop* loopEndedBySignals() {
    std::signal(SIGPIPE, SIG_IGN);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Ends the loop from its own thread: a quit before the loop runs would be lost.
    Shutdown::catchSignals([loop](int) {
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
    });
    return loop;
}

std::unique_ptr<InstanceLock> claimDataDir(const char* command) {
    auto lock = InstanceLock::lockFile(Paths::dataDir());
    auto claim = lock->claim();
    if (claim.owned) {
        // What a crashed run of this data directory left, as the desktop application clears it.
        Xray::killStray();
        Xray::removePingFiles();
        return lock;
    }
    if (!claim.error.empty())
        std::fprintf(stderr, "kavelo-cli %s: cannot lock %s: %s\n", command,
                     Paths::dataDir().c_str(), claim.error.c_str());
    else
        std::fprintf(stderr, "kavelo-cli %s: %s is in use by process %d\n", command,
                     Paths::dataDir().c_str(), int(claim.holder));
    return nullptr;
}

}  // namespace Cli
