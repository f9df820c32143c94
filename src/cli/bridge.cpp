// kavelo-cli bridge: the client without a window. Page commands come in on standard input, one
// JSON object per line, and {"link": URL} plays a link opened with the application; events go
// out on standard output, one per line, and every other call the controller makes on its host
// as {"host": OPERATION, ...}. A question to the user is answered from --confirm.
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "cli/command.h"
#include "cli/headless_session.h"
#include "controller/controller.h"
#include "core/xray.h"
#include "platform/glib_loop.h"
#include "platform/shutdown.h"
#include "storage/paths.h"

namespace {

// Far beyond any page command; a longer line is dropped unread rather than collected.
constexpr size_t maxLineBytes = 1 << 20;

// Writes one event line. A reader that stops reading blocks the write only until the program
// is told to stop; from then on output that cannot go out at once is dropped.
void writeLine(const std::string& json) {
    std::string line = json + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
            if (Shutdown::requested()) return;
            continue;
        }
        if (p.revents & (POLLERR | POLLNVAL)) return;
        // One pipe page at most: room for it is what POLLOUT promises, so the write never blocks.
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), std::min<size_t>(rest.size(), 4096));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // the reader is gone
        }
        rest.remove_prefix(size_t(n));
    }
}

class StdoutHost : public UIHost {
  public:
    StdoutHost(GMainLoop* loop, bool accept) : loop_(loop), accept_(accept) {}
    void send(const std::string& json) override { writeLine(json); }
    void minimize() override { call("minimize"); }
    void hideWindow() override { call("hideWindow"); }
    void showWindow() override { call("showWindow"); }
    void stateChanged() override { call("stateChanged"); }
    void themeChanged(const std::string& theme) override {
        call("themeChanged", {{"theme", theme}});
    }
    void notify(const std::string& message) override { call("notify", {{"message", message}}); }
    bool confirm(const std::string& message, const std::string& detail) override {
        call("confirm", {{"message", message}, {"detail", detail}, {"answer", accept_}});
        return accept_;
    }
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
    bool accept_;
};

struct Session {
    GMainLoop* loop = nullptr;
    std::shared_ptr<Controller> controller;
    std::shared_ptr<StdoutHost> host;
    std::string pending;
    bool dropping = false;  // inside a line that grew too long, up to its line end
    guint input = 0;
};

void handleLine(Session& s, const std::string& line) {
    auto message = J::parse(line);
    if (!message || !message->is_object()) return;
    // The window's drag region is the shell's own business.
    if (S(J::get(*message, "cmd")) == "_grip") return;
    // A link opened with the application, as the desktop hands it over: the window comes
    // forward, then the controller reads the link.
    if (!message->contains("cmd") && J::get(*message, "link").is_string()) {
        s.host->showWindow();
        s.controller->handleLink(S(J::get(*message, "link")));
        return;
    }
    s.controller->onMessage(*message);
}

gboolean onInput(gint fd, GIOCondition, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
        // Only the new bytes are searched for line ends.
        std::string_view chunk(buf, size_t(n));
        while (!chunk.empty()) {
            // "quit" ends the session, a signal too; the lines after that are not handled.
            if (!g_main_loop_is_running(s.loop) || Shutdown::requested()) break;
            size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!s.dropping && s.pending.size() + piece.size() > maxLineBytes) {
                std::fprintf(stderr,
                             "kavelo-cli bridge: a line longer than %zu bytes was dropped\n",
                             maxLineBytes);
                s.pending.clear();
                s.pending.shrink_to_fit();
                s.dropping = true;
            }
            if (!s.dropping) s.pending.append(piece);
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!s.dropping) handleLine(s, s.pending);
            s.pending.clear();
            s.dropping = false;
        }
        return G_SOURCE_CONTINUE;
    }
    // End of input (or a read error): a last line without a line end still counts, and the
    // program ends once the commands waiting for the stored state have been handled too.
    if (!s.pending.empty() && !s.dropping) handleLine(s, s.pending);
    s.pending.clear();
    s.input = 0;
    GMainLoop* loop = s.loop;
    s.controller->whenLoaded([loop] { g_main_loop_quit(loop); });
    return G_SOURCE_REMOVE;
}

int run(Cli::Args args) {  // NOLINT(performance-unnecessary-value-param): every command's type
    std::string confirm = "no";
    Cli::takeOption(args, "--confirm", confirm);
    if (confirm != "yes" && confirm != "no") throw Cli::UsageError("--confirm takes yes or no");
    if (!args.empty()) throw Cli::UsageError("unknown argument " + args.front());
    GMainLoop* loop = Cli::loopEndedBySignals();
    auto lock = Cli::claimDataDir("bridge");
    if (!lock) {
        g_main_loop_unref(loop);
        return 1;
    }
    {
        Session s;
        s.loop = loop;
        s.controller = Controller::create(std::make_shared<GLibLoop>(), desktopOpener());
        s.host = std::make_shared<StdoutHost>(loop, confirm == "yes");
        s.controller->ui = s.host;
        s.controller->serveSplitSocket();
        s.input =
            g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &s);
        g_main_loop_run(loop);
        Shutdown::request();
        s.controller->cleanup();
        // Every core this program started ends with it.
        Xray::stopAll();
        if (s.input) g_source_remove(s.input);
    }
    g_main_loop_unref(loop);
    return 0;
}

Cli::Registrar registrar({"bridge",
                          "bridge [--confirm yes|no]  (page commands and {\"link\": URL} as JSON "
                          "lines on standard input, events on standard output; questions answered "
                          "from --confirm, default no)",
                          run});

}  // namespace
