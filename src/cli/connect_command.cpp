// kavelo-cli connect: the client without a window. Connects with the stored subscription and
// selection of the data directory, as the application would, or with the servers of a
// subscription FILE ("-" for standard input); prints the "state", "servers" and "toast" events
// as JSON lines, keeps the connection until SIGINT or SIGTERM and then leaves the machine as it
// found it.
#include <glib.h>

#include <csignal>
#include <cstdio>

#include "cli/command.h"
#include "cli/headless_session.h"
#include "cli/subscription_input.h"
#include "controller/controller.h"
#include "core/xray.h"
#include "platform/glib_loop.h"
#include "platform/power_off.h"
#include "platform/shutdown.h"
#include "storage/paths.h"

namespace {

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Session {
    GMainLoop* loop = nullptr;
    std::shared_ptr<Controller> controller;
    int status = 0;
    bool checkQueued = false;
};

// The connection could not be made or is gone for good: a failed start, a failed switch, the
// fourth crash, a lost tunnel. Looked at once the block that changed the state has finished, so
// that the moment between a core's exit and its restart does not count.
gboolean checkConnection(gpointer data) {
    auto& s = *static_cast<Session*>(data);
    s.checkQueued = false;
    if (!Shutdown::requested() && !s.controller->connected && !s.controller->busy) {
        s.status = 1;
        g_main_loop_quit(s.loop);
    }
    return G_SOURCE_REMOVE;
}

class EventsHost : public UIHost {
  public:
    explicit EventsHost(Session& s) : s_(s) {}
    void send(const std::string& json) override {
        auto event = J::parse(json);
        if (!event) return;
        const std::string evt = S(J::get(*event, "evt"));
        if (evt == "state" || evt == "servers" || evt == "toast") writeLine(json);
    }
    void minimize() override {}
    void hideWindow() override {}
    void showWindow() override {}
    void stateChanged() override {
        if (s_.checkQueued) return;
        s_.checkQueued = true;
        g_idle_add(checkConnection, &s_);
    }
    void themeChanged(const std::string&) override {}
    void notify(const std::string& message) override {
        writeLine(J::str(Json{{"evt", "toast"}, {"msg", message}}));
    }
    void quit() override { g_main_loop_quit(s_.loop); }
    // Nobody to ask: a question is declined.
    bool confirm(const std::string&, const std::string&) override { return false; }

  private:
    Session& s_;
};

int run(Cli::Args args) {
    std::string mode = "proxy", server;
    Cli::takeOption(args, "--mode", mode);
    if (mode != "proxy" && mode != "tun") throw Cli::UsageError("--mode is proxy or tun");
    std::string split;
    const bool splitGiven = Cli::takeOption(args, "--split", split);
    if (splitGiven && split != "bypass" && split != "only")
        throw Cli::UsageError("--split is bypass or only");
    if (splitGiven && mode != "tun") throw Cli::UsageError("--split needs --mode tun");
    const bool chosen = Cli::takeOption(args, "--server", server);
    if (args.size() > 1) throw Cli::UsageError("takes at most one FILE");
    const bool fromFile = !args.empty();
    std::vector<ProfilePtr> profiles;
    if (fromFile) {
        profiles = Cli::loadProfiles(args[0]);
        if (chosen) Cli::findByTag(profiles, server);
    }

    GMainLoop* loop = Cli::loopEndedBySignals();
    auto lock = Cli::claimDataDir("connect");
    if (!lock) {
        g_main_loop_unref(loop);
        return 1;
    }
    int status;
    {
        Session s;
        s.loop = loop;
        auto& c = s.controller = Controller::create(std::make_shared<GLibLoop>(), desktopOpener());
        auto host = std::make_shared<EventsHost>(s);
        c->ui = host;
        // For this run only: the stored mode stays as it is.
        if (splitGiven) c->splitModeOverride = split;
        c->serveSplitSocket();
        std::unique_ptr<PowerOffWatch> powerOff;
        bool ready = true;
        if (fromFile) {
            // The servers of the file, not those of the data directory; nothing is stored.
            c->restoring = false;
            c->profiles = std::move(profiles);
            c->selected = "auto";
        } else {
            // The stored list and selection, once they are loaded (a signal may come first).
            ready = false;
            c->whenLoaded([&ready, loop] {
                ready = true;
                g_main_loop_quit(loop);
            });
            if (!ready) g_main_loop_run(loop);
        }
        if (ready && chosen && !c->byTag(server)) {
            std::fprintf(stderr, "kavelo-cli connect: no server with tag %s\n", server.c_str());
            s.status = 2;
            ready = false;
        }
        if (ready) {
            // Chosen for this run only: the stored selection stays as it is.
            if (chosen) c->selected = server;
            c->mode = mode;
            c->uiReady = true;
            c->connect();
            // Powering off ends the connection as a signal does. Watched once the start is under
            // way on its queue, so that the start does not wait for the system bus.
            powerOff = PowerOffWatch::logind([loop] { g_main_loop_quit(loop); });
            if (c->busy) {
                g_main_loop_run(loop);
            } else {
                s.status = 1;  // refused at once; the toast says why
            }
        }
        // Disconnect first and wait for its teardown, so that no start still under way can set
        // anything up after the clean-up.
        c->disconnect();
        c->netQ.drain();
        Shutdown::request();
        c->cleanup();
        Xray::stopAll();
        status = s.status;
        c->ui.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    g_main_loop_unref(loop);
    return status;
}

Cli::Registrar registrar({"connect",
                          "connect [--mode proxy|tun [--split bypass|only]] [--server TAG] [FILE]  "
                          "(connects until "
                          "SIGINT or SIGTERM; events as JSON lines; without FILE the stored "
                          "subscription and selection, FILE - standard input)",
                          run});

}  // namespace
