// kavelo-cli bridge as a script drives it: its own XDG directories, commands in, events out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "storage/paths.h"
#include "storage/sealed.h"
#include "storage/settings.h"
#include "subscription/parse.h"
#include "support/files.h"
#include "support/kavelo_cli.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "support/test_service.h"
#include "test_paths.h"

extern char** environ;

namespace {

using Names = std::vector<std::string>;

// One running bridge; ended (and reaped) by the destructor whatever the test did.
class Bridge {
  public:
    struct Options {
        bool closedStdin = false;
        bool closedStdout = false;
        std::string stderrFile;         // empty: the test's own standard error
        std::vector<std::string> args;  // after "bridge"
        // A program the bridge runs under, with its arguments; the bridge's command line follows.
        std::vector<std::string> wrapper;
        static Options stderrTo(const std::filesystem::path& file) {
            Options o;
            o.stderrFile = file.string();
            return o;
        }
    };
    Bridge() : Bridge(Options()) {}
    explicit Bridge(const Options& o) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        if (o.closedStdin) posix_spawn_file_actions_addclose(&fa, 0);
        if (o.closedStdout) posix_spawn_file_actions_addclose(&fa, 1);
        if (!o.stderrFile.empty())
            posix_spawn_file_actions_addopen(&fa, 2, o.stderrFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string cli = KAVELO_BUILD_DIR "/bin/kavelo-cli";
        std::vector<char*> argv;
        for (const auto& a : o.wrapper) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(const_cast<char*>(cli.c_str()));
        argv.push_back(const_cast<char*>("bridge"));
        for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string exe = o.wrapper.empty() ? cli : o.wrapper.front();
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
    pid_t pid() const { return pid_; }
    int input() const { return in_; }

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

// The last line of `lines` with that event, or null.
Json find(const std::vector<Json>& lines, const std::string& evt) {
    Json found;
    for (const auto& l : lines)
        if (S(J::get(l, "evt")) == evt) found = l;
    return found;
}

// The next line that is a call of the host operation `op`; null when none comes.
Json nextHostCall(Bridge& b, const std::string& op) {
    for (Json l = b.next(); !l.is_null(); l = b.next())
        if (S(J::get(l, "host")) == op) return l;
    return nullptr;
}

// The KAVELO_DEPLOYMENT of this process, and so of the bridges it starts, for one scope.
struct DeploymentFile {
    explicit DeploymentFile(const std::filesystem::path& file, const Json& settings) {
        std::ofstream(file) << J::str(settings);
        setenv("KAVELO_DEPLOYMENT", file.c_str(), 1);
    }
    ~DeploymentFile() { unsetenv("KAVELO_DEPLOYMENT"); }
};

std::string node(const std::string& name, const std::string& host) {
    return J::str(Json{{"remarks", name},
                       {"outbounds",
                        {{{"protocol", "vless"},
                          {"settings", {{"vnext", {{{"address", host}, {"port", 443}}}}}}}}}});
}

}  // namespace

TEST(CliBridge, DrivesTheClientFromAScript) {
    TempHome home;
    // The update check that "ready" starts asks a closed port on this machine.
    DeploymentFile deployment(home.root() / "deployment.json",
                              {{"serviceBase", "https://127.0.0.1:9"}});
    Paths::write(Paths::nodesFile(), "[" + node("🇩🇪 Германия", "127.0.0.1") + "," +
                                         node("🇳🇱 Нидерланды", "127.0.0.2") + "]");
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
    EXPECT_EQ(lines[0]["list"].size(), 2u);
    EXPECT_EQ(lines[0]["selected"], "auto");
    // The latency cycle "ready" starts, to its end (its list and state after it), and the
    // answer of the update check, in whatever order they come.
    EXPECT_EQ(b.next(), (Json{{"evt", "pinging"}, {"on", true}}));
    bool updated = false, measured = false;
    Names after;
    while (!updated || after.size() < 3) {
        Json l = b.next();
        ASSERT_FALSE(l.is_null()) << "the latency cycle or the update check never ended";
        if (S(J::get(l, "evt")) == "update") {
            updated = true;
        } else if (l == Json{{"evt", "pinging"}, {"on", false}}) {
            measured = true;
        } else if (measured) {
            after.push_back(names({l}).front());
        }
    }
    EXPECT_EQ(after, (Names{"servers", "state", "host:stateChanged"}));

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
    EXPECT_TRUE(Paths::read(Paths::data("sel-route.txt")).starts_with("p1\n127.0.0.2:443#"));
    EXPECT_EQ(Settings::load()->theme, "pink");
}

// The first moments of a start: "ready" and "select" as the first lines, before the stored list
// has been loaded, are answered from it, and the end of input comes only after them.
TEST(CliBridge, FirstCommandsAreAnsweredFromTheStoredState) {
    TempHome home;
    DeploymentFile deployment(home.root() / "deployment.json",
                              {{"serviceBase", "https://127.0.0.1:9"}});
    std::string list = "[";
    for (int i = 0; i < 6; ++i)
        list += (i ? "," : "") +
                node("🇩🇪 Германия " + std::to_string(i), "127.0.0." + std::to_string(i + 1));
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), list + "]"));
    ASSERT_TRUE(Paths::write(Paths::selFile(), "p1"));
    ASSERT_TRUE(Paths::write(Paths::userInfoFile(),
                             "upload=100; download=200; total=1000; expire=4102444800"));
    {
        Bridge b;
        ASSERT_TRUE(b.running());
        b.send(Json{{"cmd", "ready"}});
        b.closeInput();
        std::vector<Json> lines;
        for (Json l = b.next(); !l.is_null(); l = b.next()) lines.push_back(l);
        EXPECT_EQ(b.wait(), 0);
        Names events;
        for (const auto& n : names(lines))
            if (!n.starts_with("host:")) events.push_back(n);
        ASSERT_GE(events.size(), 7u) << J::str(Json(lines));
        EXPECT_EQ(Names(events.begin(), events.begin() + 7),
                  (Names{"servers", "state", "info", "pings", "settings", "account", "pinging"}));
        EXPECT_EQ(lines[0]["list"].size(), 6u);
        EXPECT_EQ(lines[0]["selected"], "p1");
        EXPECT_EQ(lines[0]["has"], true);
        EXPECT_EQ(find(lines, "info"),
                  (Json{{"evt", "info"}, {"used", 300}, {"total", 1000}, {"expire", 4102444800}}));
        EXPECT_EQ(find(lines, "pinging"), (Json{{"evt", "pinging"}, {"on", true}}));
    }
    {
        Bridge b;
        b.send(Json{{"cmd", "ready"}});
        b.send(Json{{"cmd", "select"}, {"tag", "p4"}});
        b.closeInput();
        std::vector<Json> lines;
        for (Json l = b.next(); !l.is_null(); l = b.next()) lines.push_back(l);
        EXPECT_EQ(b.wait(), 0);
        Json servers = find(lines, "servers");
        EXPECT_EQ(servers["selected"], "p4");
        EXPECT_EQ(servers["list"].size(), 6u);
    }
    EXPECT_EQ(Paths::read(Paths::selFile()), "p4");
}

// A full disk: the settings and the selection the user changes are not kept, and the page is
// told so with the cause. The data directory is a small tmpfs, filled up, in a mount namespace
// of the bridge's own.
TEST(CliBridge, SavesThatFailOnAFullDiskAreTold) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempHome home;
    DeploymentFile deployment(home.root() / "deployment.json",
                              {{"serviceBase", "https://127.0.0.1:9"}});
    const std::string data = Paths::dataDir().string();
    Bridge::Options o;
    const std::string fill =
        "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 77; "
        "head -c 1048576 /dev/zero >\"$0/fill\" 2>/dev/null; exec \"$@\"";
    o.wrapper = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", fill, data};
    Bridge b(o);
    ASSERT_TRUE(b.running());
    b.send(Json{{"cmd", "ready"}});
    ASSERT_FALSE(b.until("account").empty());
    const std::string full = "на диске нет места — освободите место и повторите";
    b.send(Json{{"cmd", "theme"}, {"v", "pink"}});
    EXPECT_EQ(b.until("toast").back()["msg"], "Не удалось сохранить настройки: " + full);
    b.send(Json{{"cmd", "blobs"}, {"v", "on"}});
    EXPECT_EQ(b.until("toast").back()["msg"], "Не удалось сохранить настройки: " + full);
    b.send(Json{{"cmd", "select"}, {"tag", "auto-direct"}});
    EXPECT_EQ(b.until("toast").back()["msg"], "Не удалось сохранить выбор сервера: " + full);
    b.closeInput();
    EXPECT_EQ(b.wait(), 0);
    // The tmpfs went with the namespace: nothing reached the directory under it.
    EXPECT_FALSE(std::filesystem::exists(Paths::selFile()));
    EXPECT_FALSE(std::filesystem::exists(Paths::settingsFile()));
}

// A vault key file cut short: the files sealed under it are set aside with it, a fresh key
// takes its place, the page is told what is gone, and a new import is stored again.
TEST(CliBridge, ADamagedKeyFileIsReplacedAndTheUserToldWhatWasLost) {
    TempHome home;
    DeploymentFile deployment(home.root() / "deployment.json",
                              {{"serviceBase", "https://127.0.0.1:9"}});
    ASSERT_TRUE(Paths::write(Paths::nodesFile(), "[" + node("🇩🇪 Германия", "127.0.0.1") + "]"));
    ASSERT_TRUE(Paths::write(Paths::subFile(), "https://127.0.0.1:9/sub/tok"));
    const auto keyFile = Paths::configDir() / "vault.key";
    std::filesystem::resize_file(keyFile, 5);
    const std::string sealedNodes = slurp(Paths::nodesFile());
    Bridge b;
    b.send(Json{{"cmd", "ready"}});
    Json told = nextHostCall(b, "notify");
    ASSERT_FALSE(told.is_null());
    const std::string message = S(told["message"]);
    EXPECT_NE(message.find("Ключ хранилища был повреждён и заменён новым"), std::string::npos)
        << message;
    EXPECT_NE(message.find("адрес подписки, список серверов"), std::string::npos) << message;
    EXPECT_NE(message.find("Добавьте подписку заново"), std::string::npos) << message;
    b.closeInput();
    EXPECT_EQ(b.wait(), 0);
    // Nothing deleted: the damaged key and the sealed list lie beside their old names.
    std::vector<std::filesystem::path> aside;
    for (const auto& dir : {Paths::dataDir(), Paths::configDir()})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().find(".damaged-") != std::string::npos)
                aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 3u);
    for (const auto& f : aside) {
        const std::string name = f.filename().string();
        if (name.starts_with("nodes.json.")) {
            EXPECT_EQ(slurp(f), sealedNodes);
        } else if (name.starts_with("vault.key.")) {
            EXPECT_EQ(slurp(f).size(), 5u);
        }
    }
    EXPECT_EQ(slurp(keyFile).size(), 32u);
    Paths::resetForTesting();
    EXPECT_TRUE(Paths::write(Paths::subFile(), "https://127.0.0.1:9/sub/new"));
    EXPECT_EQ(Paths::read(Paths::subFile()), "https://127.0.0.1:9/sub/new");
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

std::string servers(int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i)
        list += (i ? "," : "") +
                node("Сервер " + std::to_string(i), "127.0.0." + std::to_string(i + 1));
    return list + "]";
}

}  // namespace

TEST(CliBridge, EndsCleanlyWhileRequestsAreInFlight) {
    TempHome home;
    // Declared before the server, whose handlers use them until it stops.
    std::atomic<int> started{0}, active{0};
    TestCA ca;
    TestServer news(ca);
    // An answer that streams for two seconds as fast as it is read, so every request is busy
    // inside the TLS and HTTP libraries when the bridge ends.
    news.routes().Get(
        "/static/download/changelog.json", [&](const httplib::Request&, httplib::Response& res) {
            ++started;
            ++active;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            res.set_chunked_content_provider(
                "application/json",
                [until](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return std::chrono::steady_clock::now() < until && sink.write(" ", 1);
                },
                [&](bool) { --active; });
        });
    news.start();
    DeploymentFile deployment(home.root() / "deployment.json",
                              {{"serviceBase", "https://" + news.host()}, {"caFile", ca.cert()}});
    // Ended while the requests are still being set up (the trusted certificates loading), and
    // once the answers stream in.
    for (bool reached : {false, true}) {
        for (const char* ending : {"end of input", "SIGTERM", "SIGINT"}) {
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 2000 && active > 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const int before = started;
                Bridge b;
                ASSERT_TRUE(b.running());
                b.send(Json{{"cmd", "ready"}});
                for (int i = 0; i < 3; ++i) b.send(Json{{"cmd", "news"}});
                ASSERT_FALSE(b.until("account").empty());
                if (reached) {
                    for (int i = 0; i < 2000 && started < before + 3; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    ASSERT_EQ(started, before + 3) << "the requests never reached the server";
                }
                if (ending == std::string("SIGTERM"))
                    b.signal(SIGTERM);
                else if (ending == std::string("SIGINT"))
                    b.signal(SIGINT);
                else
                    b.closeInput();
                EXPECT_EQ(b.wait(), 0) << ending << (reached ? ", answers streaming" : ", early");
            }
        }
    }
}

TEST(CliBridge, OverlongLineIsDroppedAndSaidSo) {
    TempHome home;
    const auto err = home.root() / "stderr.txt";
    Bridge b(Bridge::Options::stderrTo(err));
    ASSERT_TRUE(b.running());
    // Longer than any command may be, in one piece and then as a stream of small writes.
    std::thread feed([&] {
        std::string huge(3u << 20, 'a');
        b.sendLine(huge);
        std::string part(1000, '{');
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(::write(b.input(), part.data(), part.size()), ssize_t(part.size()));
        b.sendLine("");
        b.send(Json{{"cmd", "ready"}});
    });
    auto lines = b.until("account");
    feed.join();
    EXPECT_EQ(names(lines).front(), "servers") << "the next line is handled";
    b.closeInput();
    EXPECT_EQ(b.wait(), 0);
    std::string said = slurp(err);
    size_t first = said.find("a line longer than 1048576 bytes was dropped");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_NE(said.find("dropped", first + 10), std::string::npos) << "once per line: " << said;
}

TEST(CliBridge, SignalEndsItBetweenLinesEvenWhenNobodyReadsItsOutput) {
    TempHome home;
    Paths::write(Paths::nodesFile(), servers(200));
    Bridge b;
    ASSERT_TRUE(b.running());
    // Far more answers than the output pipe holds; nothing reads them after the first line.
    std::thread feed([&] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // the bridge may go before all is written
        std::string many;
        for (int i = 0; i < 2000; ++i) many += "{\"cmd\":\"ready\"}\n";
        for (std::string_view rest = many; !rest.empty();) {
            ssize_t n = ::write(b.input(), rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(size_t(n));
        }
    });
    ASSERT_FALSE(b.next().is_null());
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0);
    b.closeInput();
    feed.join();
}

TEST(CliBridge, ClosedStandardDescriptorsReadAsTheNullDevice) {
    TempHome home;
    {
        // No input at all: that is the end of input.
        Bridge b([] {
            Bridge::Options o;
            o.closedStdin = true;
            return o;
        }());
        ASSERT_TRUE(b.running());
        EXPECT_EQ(b.wait(), 0);
    }
    {
        // Nowhere to write: the commands still take effect, and the end of input ends it.
        Bridge b([] {
            Bridge::Options o;
            o.closedStdout = true;
            return o;
        }());
        ASSERT_TRUE(b.running());
        b.send(Json{{"cmd", "ready"}});
        b.send(Json{{"cmd", "theme"}, {"v", "pink"}});
        b.closeInput();
        EXPECT_EQ(b.wait(), 0);
        EXPECT_EQ(Settings::load()->theme, "pink");
    }
}

TEST(CliBridge, OneControllerPerDataDirectory) {
    TempHome home;
    const auto err = home.root() / "stderr.txt";
    auto first = std::make_unique<Bridge>();
    first->send(Json{{"cmd", "ready"}});
    ASSERT_FALSE(first->until("account").empty());
    {
        Bridge second(Bridge::Options::stderrTo(err));
        second.send(Json{{"cmd", "theme"}, {"v", "pink"}});
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.next(), nullptr);
        EXPECT_NE(slurp(err).find("in use by process " + std::to_string(first->pid())),
                  std::string::npos)
            << slurp(err);
    }
    EXPECT_NE(Settings::load()->theme, "pink") << "the second one changed nothing";
    // However the holder ends, the directory is free again.
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(), 128 + SIGKILL);
    first.reset();
    Bridge third;
    third.send(Json{{"cmd", "ready"}});
    EXPECT_FALSE(third.until("account").empty());
    third.closeInput();
    EXPECT_EQ(third.wait(), 0);
}

namespace {
void storeLinks(size_t count) {
    std::string links;
    for (size_t i = 0; i < count; ++i)
        links += "vless://u@127.0.0.1:" + std::to_string(1 + i % 65000) + "\n";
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

namespace {

Json deploymentOf(const TestService& service) {
    const Deployment d = service.deployment();
    return {{"serviceBase", d.serviceBase},
            {"subscriptionHost", d.subscriptionHost},
            {"backupHost", d.backupHost},
            {"backupPort", d.backupPort},
            {"caFile", d.caFile}};
}

Bridge::Options answering(const std::string& confirm) {
    Bridge::Options o;
    o.args = {"--confirm", confirm};
    return o;
}

// The next line that is a call of the host operation `op`; null when none comes.
Json nextHost(Bridge& b, const std::string& op) {
    for (Json l = b.next(); !l.is_null(); l = b.next())
        if (S(J::get(l, "host")) == op) return l;
    return nullptr;
}

}  // namespace

TEST(CliBridge, ImportsASubscriptionAndStartsAgainFromTheStoredOne) {
    TempHome home;
    TestService service;
    DeploymentFile deployment(home.root() / "deployment.json", deploymentOf(service));
    {
        Bridge b;
        b.send(Json{{"cmd", "ready"}});
        ASSERT_FALSE(b.until("account").empty());
        b.send(Json{{"cmd", "import"}, {"url", service.subscriptionUrl()}});
        auto lines = b.until("imported");
        ASSERT_FALSE(find(lines, "importing").is_null());
        Json servers = find(lines, "servers");
        ASSERT_FALSE(servers.is_null());
        EXPECT_EQ(servers["list"].size(), 2u);
        EXPECT_EQ(
            find(lines, "info"),
            (Json{
                {"evt", "info"}, {"used", 3072}, {"total", 10737418240}, {"expire", 4102444800}}));
        EXPECT_EQ(lines.back()["count"], 2);
        EXPECT_EQ(b.next(), (Json{{"evt", "toast"}, {"msg", "Подписка обновлена · серверов: 2"}}));
        b.send(Json{{"cmd", "select"}, {"tag", "p1"}});
        EXPECT_EQ(b.until("servers").back()["selected"], "p1");
        b.closeInput();
        EXPECT_EQ(b.wait(), 0);
    }
    for (const auto& file : {Paths::nodesFile(), Paths::subFile()}) {
        EXPECT_TRUE(slurp(file).starts_with(Sealed::marker)) << file;
        EXPECT_EQ(slurp(file).find("127.0.0.1"), std::string::npos) << file;
    }

    // Started again while the service cannot deliver: the list and selection are the stored
    // ones, and the quiet refresh that fails says nothing.
    for (auto* h : {&service.main(), &service.backup()})
        h->set("GET", "/sub/*", TestService::Answer::text(503, "down"));
    {
        Bridge b;
        b.send(Json{{"cmd", "ready"}});
        // The stored list may come with "ready" or after it; the refresh ends in "importDone".
        std::vector<Json> lines;
        Json servers;
        bool done = false;
        while (!done || servers.is_null()) {
            Json l = b.next();
            ASSERT_FALSE(l.is_null()) << names(lines).size();
            lines.push_back(l);
            const std::string evt = S(J::get(l, "evt"));
            if (evt == "importDone") done = true;
            if (evt == "servers" && !l["list"].empty()) servers = l;
        }
        EXPECT_EQ(servers["list"].size(), 2u);
        EXPECT_EQ(servers["selected"], "p1");
        EXPECT_TRUE(find(lines, "toast").is_null());

        // A refreshed list with a server in front: the selection follows its server.
        TestService::Subscription fresh = TestService::servers();
        fresh.app = TestService::Answer::json(
            200, Json::array({TestService::config("proxy", "Finland 0", 9443),
                              TestService::config("proxy", "Germany 1"),
                              TestService::config("proxy", "Netherlands 2", 8443)}));
        service.main().subscription(fresh);
        b.send(Json{{"cmd", "refreshSub"}});
        lines = b.until("imported");
        EXPECT_EQ(lines.back()["count"], 3);
        servers = find(lines, "servers");
        EXPECT_EQ(servers["selected"], "p2");
        EXPECT_EQ(servers["list"][2]["name"], "Netherlands 2");
        b.closeInput();
        EXPECT_EQ(b.wait(), 0);
    }
    EXPECT_EQ(Paths::read(Paths::selFile()), "p2");
}

TEST(CliBridge, LinksAndTheConfirmationAnsweredFromTheCommandLine) {
    TempHome home;
    TestService service;
    DeploymentFile deployment(home.root() / "deployment.json", deploymentOf(service));
    const std::string link = "kavelo://add/" + service.deployment().subscriptionHost + "/sub/tok";
    const Json question = {{"host", "confirm"},
                           {"message", "Добавить аккаунт из ссылки?"},
                           {"detail", "Текущая подписка может измениться."}};
    {
        // Declined, the default: nothing is fetched. A link line brings the window forward.
        Bridge b;
        b.send(Json{{"cmd", "ready"}});
        ASSERT_FALSE(b.until("account").empty());
        b.send(Json{{"link", link}});
        EXPECT_FALSE(nextHost(b, "showWindow").is_null());
        Json asked = question;
        asked["answer"] = false;
        EXPECT_EQ(b.next(), asked);
        b.send(Json{{"link", "kavelo://claim/short"}});
        EXPECT_FALSE(nextHost(b, "showWindow").is_null());
        EXPECT_EQ(b.until("toast").back(), (Json{{"evt", "toast"}, {"msg", "Неверная ссылка"}}));
        b.closeInput();
        EXPECT_EQ(b.wait(), 0);
        EXPECT_TRUE(service.main().received().empty());
    }
    {
        // Accepted; the link comes before the page is ready and waits for it.
        Bridge b(answering("yes"));
        b.send(Json{{"link", link}});
        EXPECT_EQ(b.next(), (Json{{"host", "showWindow"}}));
        b.send(Json{{"cmd", "ready"}});
        auto lines = b.until("imported");
        Json asked = question;
        asked["answer"] = true;
        EXPECT_NE(std::find(lines.begin(), lines.end(), asked), lines.end());
        EXPECT_EQ(lines.back()["count"], 2);
        // Stored now: another subscription goes to the page to decide.
        b.send(Json{{"link", "kavelo://x?u=https://" + service.deployment().subscriptionHost +
                                 "/sub/other"}});
        lines = b.until("confirmReplace");
        EXPECT_EQ(lines.back()["url"], service.subscriptionUrl("other"));
        b.closeInput();
        EXPECT_EQ(b.wait(), 0);
    }
    EXPECT_EQ(Paths::read(Paths::subFile()), service.subscriptionUrl());

    TestSupport::CliSandbox sandbox;
    auto bad = sandbox.run({"bridge", "--confirm", "maybe"});
    EXPECT_EQ(bad.status, 2);
}
