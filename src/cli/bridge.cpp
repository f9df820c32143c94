// kavelo-cli bridge: the client without a window. Page commands come in on standard input, one
// JSON object per line; events go out on standard output, one per line, and every other call
// the controller makes on its host as {"host": OPERATION, ...}.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "cli/command.h"
#include "controller/controller.h"
#include "platform/glib_loop.h"

namespace {

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class StdoutHost : public UIHost {
  public:
    explicit StdoutHost(GMainLoop* loop) : loop_(loop) {}
    void send(const std::string& json) override { writeLine(json); }
    void minimize() override { call("minimize"); }
    void hideWindow() override { call("hideWindow"); }
    void showWindow() override { call("showWindow"); }
    void stateChanged() override { call("stateChanged"); }
    void themeChanged(const std::string& theme) override {
        call("themeChanged", {{"theme", theme}});
    }
    void notify(const std::string& message) override { call("notify", {{"message", message}}); }
    // As in the application: quitting ends the loop, and cleanup runs on the way out.
    void quit() override {
        call("quit");
        g_main_loop_quit(loop_);
    }

  private:
    void call(const char* op, Json args = Json::object()) {
        args["host"] = op;
        writeLine(J::str(args));
    }
    GMainLoop* loop_;
};

struct Session {
    GMainLoop* loop = nullptr;
    std::shared_ptr<Controller> controller;
    std::string pending;
    guint input = 0;
};

void handleLine(Session& s, const std::string& line) {
    auto message = J::parse(line);
    if (!message || !message->is_object()) return;
    // The window's drag region is the shell's own business.
    if (S(J::get(*message, "cmd")) == "_grip") return;
    s.controller->onMessage(*message);
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
        s.pending.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            handleLine(s, s.pending.substr(start, nl - start));
            if (!g_main_loop_is_running(s.loop)) break;  // "quit" ends the session
        }
        s.pending.erase(0, start);
        return G_SOURCE_CONTINUE;
    }
    // End of input (or a read error): a last line without a line end still counts.
    if (!s.pending.empty()) handleLine(s, s.pending);
    s.pending.clear();
    s.input = 0;
    g_main_loop_quit(s.loop);
    return G_SOURCE_REMOVE;
}

gboolean onSignal(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_CONTINUE;
}

int run(Cli::Args args) {
    if (!args.empty()) throw Cli::UsageError("takes no arguments");
    std::signal(SIGPIPE, SIG_IGN);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
        Session s;
        s.loop = loop;
        s.controller = Controller::create(std::make_shared<GLibLoop>(), desktopOpener());
        auto host = std::make_shared<StdoutHost>(loop);
        s.controller->ui = host;
        s.input =
            g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &s);
        guint term = g_unix_signal_add(SIGTERM, onSignal, loop);
        guint intr = g_unix_signal_add(SIGINT, onSignal, loop);
        g_main_loop_run(loop);
        s.controller->cleanup();
        for (guint id : {s.input, term, intr})
            if (id) g_source_remove(id);
    }
    g_main_loop_unref(loop);
    return 0;
}

Cli::Registrar registrar({"bridge",
                          "bridge                (page commands as JSON lines on standard input, "
                          "events on standard output)",
                          run});

}  // namespace
