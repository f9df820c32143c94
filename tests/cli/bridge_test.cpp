// kavelo-cli bridge as a script drives it: its own XDG directories, commands in, events out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "storage/paths.h"
#include "storage/settings.h"
#include "subscription/parse.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

using Names = std::vector<std::string>;

// One running bridge; ended (and reaped) by the destructor whatever the test did.
class Bridge {
  public:
    Bridge() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        const std::string exe = KAVELO_BUILD_DIR "/bin/kavelo-cli";
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("bridge"), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Bridge() {
        closeInput();
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    bool running() const { return pid_ > 0; }

    void sendLine(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(in_, l.data(), l.size()), ssize_t(l.size()));
    }
    void send(const Json& command) { sendLine(J::str(command)); }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // The next output line, decoded; null at the end of output or after 20 s.
    Json next() {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                auto v = J::parse(line);
                return v ? *v : Json("<not json: " + line + ">");
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return nullptr;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, size_t(n));
        }
    }
    // Lines up to and including the first event named `evt`.
    std::vector<Json> until(const std::string& evt) {
        std::vector<Json> lines;
        for (Json l = next(); !l.is_null(); l = next()) {
            lines.push_back(l);
            if (S(J::get(l, "evt")) == evt) break;
        }
        return lines;
    }
    // Exit status, or -1 when it has not ended within 20 s.
    int wait() {
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool waited_ = false;
    std::string buf_;
};

Names names(const std::vector<Json>& lines) {
    Names out;
    for (const auto& l : lines)
        out.push_back(l.contains("evt") ? S(l["evt"]) : "host:" + S(J::get(l, "host")));
    return out;
}

std::string node(const std::string& name, const std::string& host) {
    return J::str(Json{{"remarks", name},
                       {"outbounds",
                        {{{"protocol", "vless"},
                          {"settings", {{"vnext", {{{"address", host}, {"port", 443}}}}}}}}}});
}

}  // namespace

TEST(CliBridge, DrivesTheClientFromAScript) {
    TempHome home;
    Paths::write(Paths::nodesFile(), "[" + node("🇩🇪 Германия", "10.0.0.1") + "," +
                                         node("🇳🇱 Нидерланды", "10.0.0.2") + "]");
    Bridge b;
    ASSERT_TRUE(b.running());
    // Not objects, and the window's own command: ignored without an answer.
    b.sendLine("not json");
    b.sendLine("[1,2]");
    b.sendLine("");
    b.send(Json{{"cmd", "_grip"}});
    b.send(Json{{"cmd", "ready"}});
    auto lines = b.until("account");
    EXPECT_EQ(names(lines),
              (Names{"servers", "state", "host:stateChanged", "pings", "settings", "account"}));
    ASSERT_EQ(lines.size(), 6u);
    // The stored list comes with "ready", or right after it while it is still being loaded.
    if (lines[0]["list"].empty()) {
        auto loaded = b.until("state");
        ASSERT_EQ(names(loaded), (Names{"servers", "state"}));
        lines[0] = loaded[0];
        EXPECT_EQ(b.next(), (Json{{"host", "stateChanged"}}));
    }
    EXPECT_EQ(lines[0]["list"].size(), 2u);
    EXPECT_EQ(lines[0]["selected"], "auto");

    b.send(Json{{"cmd", "select"}, {"tag", "p1"}});
    lines = b.until("state");
    EXPECT_EQ(names(lines), (Names{"servers", "state"}));
    EXPECT_EQ(lines.back()["server"], "Нидерланды");
    EXPECT_EQ(lines.back()["flag"], "nl");

    b.send(Json{{"cmd", "theme"}, {"v", "pink"}});
    lines = b.until("settings");
    ASSERT_EQ(names(lines), (Names{"host:stateChanged", "settings"}));
    EXPECT_EQ(lines.back()["theme"], "pink");
    EXPECT_EQ(b.next(), (Json{{"host", "themeChanged"}, {"theme", "pink"}}));

    b.send(Json{{"cmd", "min"}});
    EXPECT_EQ(b.next(), (Json{{"host", "minimize"}}));

    b.closeInput();
    EXPECT_EQ(b.next(), nullptr) << "nothing more after the end of input";
    EXPECT_EQ(b.wait(), 0);

    // What it wrote is what the application reads.
    EXPECT_EQ(Paths::read(Paths::selFile()), "p1");
    EXPECT_TRUE(Paths::read(Paths::data("sel-route.txt")).starts_with("p1\n10.0.0.2:443#"));
    EXPECT_EQ(Settings::load()->theme, "pink");
}

TEST(CliBridge, EndsOnSignalsAndOnQuit) {
    TempHome home;
    for (int sig : {SIGTERM, SIGINT}) {
        Bridge b;
        ASSERT_TRUE(b.running());
        b.send(Json{{"cmd", "ready"}});
        ASSERT_FALSE(b.until("account").empty());
        b.signal(sig);
        EXPECT_EQ(b.wait(), 0) << sig;
    }
    Bridge b;
    b.send(Json{{"cmd", "quit"}});
    b.send(Json{{"cmd", "ready"}});  // after quit: never handled
    EXPECT_EQ(b.next(), (Json{{"host", "quit"}}));
    EXPECT_EQ(b.next(), nullptr);
    EXPECT_EQ(b.wait(), 0);
}

namespace {
void storeLinks(size_t count) {
    std::string links;
    for (size_t i = 0; i < count; ++i) links += "vless://u@h" + std::to_string(i) + "\n";
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), links));
}
}  // namespace

// Quitting while a long stored list is still being loaded: the load must not run on into the
// end of the process.
TEST(CliBridge, QuitWhileTheStoredListLoads) {
    TempHome home;
    storeLinks(Sub::maxServers * 3);
    for (int i = 0; i < 3; ++i) {
        Bridge b;
        ASSERT_TRUE(b.running());
        b.send(Json{{"cmd", "quit"}});
        EXPECT_EQ(b.next(), (Json{{"host", "quit"}}));
        EXPECT_EQ(b.wait(), 0);
    }
}

// A stored list far beyond what a service sends: "ready" is answered, the list follows with
// its first servers only, and the loop goes on answering.
TEST(CliBridge, OversizedStoredListLoadsBehindReady) {
    TempHome home;
    storeLinks(Sub::maxServers * 3);
    Bridge b;
    ASSERT_TRUE(b.running());
    b.send(Json{{"cmd", "ready"}});
    auto lines = b.until("account");
    ASSERT_EQ(names(lines).back(), "account");
    Json servers = lines.front();
    if (servers["list"].empty()) servers = b.until("servers").back();
    EXPECT_EQ(servers["list"].size(), Sub::maxServers);
    EXPECT_EQ(servers["list"].back()["tag"], "p" + std::to_string(Sub::maxServers - 1));

    b.send(Json{{"cmd", "min"}});
    Json l = b.next();
    while (!l.is_null() && l != Json{{"host", "minimize"}}) l = b.next();
    EXPECT_FALSE(l.is_null()) << "no answer after the load";
}
