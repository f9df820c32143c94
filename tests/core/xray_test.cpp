// The core runner with stand-in cores: small scripts that record how they were started and
// behave as a test needs.
#include "core/xray.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/net.h"
#include "platform/process_list.h"
#include "platform/uuid.h"
#include "storage/paths.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "test_paths.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a stand-in does after recording its start.
const fs::path recorder = fs::path(KAVELO_SOURCE_DIR) / "tests/support/standin_core.py";

class XrayTest : public TempHomeTest {
  protected:
    void SetUp() override {
        dir_ = tempHome_.root() / "standin";
        out_ = tempHome_.root() / "out";
        fs::create_directories(dir_);
        fs::create_directories(out_);
        exe_ = dir_ / "kavelo-core";
        fs::copy_file(recorder, exe_);
        fs::permissions(exe_, fs::perms::owner_all);
        Xray::useExecutableForTesting(exe_);
        Xray::reopenForTesting();  // after an earlier test's stopAll
        setenv("STANDIN_OUT", out_.c_str(), 1);
    }
    void TearDown() override {
        for (auto& h : started_) {
            if (h) h->kill();
            if (h) h->waitFor(5s);
        }
        unsetenv("STANDIN_OUT");
    }
    Xray::Handle start(const Json& config, int port = 0, std::optional<int> tunFd = std::nullopt) {
        auto h = Xray::start(J::str(config), port, tunFd);
        started_.push_back(h);
        return h;
    }
    // The record of a started stand-in, waiting for it to appear.
    Json record(const Xray::Handle& h) {
        auto file = out_ / (std::to_string(h->pid()) + ".json");
        for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
        std::ifstream in(file);
        std::stringstream buf;
        buf << in.rdbuf();
        return J::parse(buf.str()).value_or(Json());
    }
    std::vector<fs::path> launchFiles() {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(Paths::configJson().parent_path()))
            if (e.path().filename().string().rfind("launch-", 0) == 0) out.push_back(e.path());
        return out;
    }
    fs::path dir_, out_, exe_;
    std::vector<Xray::Handle> started_;
};

}  // namespace

TEST_F(XrayTest, MissingOrNonExecutableCoreStartsNothing) {
    auto plain = dir_ / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    for (const fs::path& p : {dir_ / "absent", plain, dir_}) {
        Xray::useExecutableForTesting(p);
        EXPECT_FALSE(Xray::installed()) << p;
        EXPECT_EQ(Xray::start("{}", 0), nullptr) << p;
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(Xray::start("{}", 1, fd), nullptr) << p;
        close(fd);
    }
    EXPECT_TRUE(Xray::running().empty());
    EXPECT_TRUE(launchFiles().empty());
    Xray::useExecutableForTesting(exe_);
    EXPECT_TRUE(Xray::installed());
}

TEST_F(XrayTest, ProxyLaunchHandsTheConfigurationOverAPipe) {
    Json config = {{"hello", "мир"}};
    auto h = start(config);
    ASSERT_NE(h, nullptr);
    Json rec = record(h);
    EXPECT_EQ(rec["args"], Json({"run", "-format", "json", "-c", "stdin:"}));
    EXPECT_EQ(rec["config"], J::str(config));
    EXPECT_EQ(rec["cwd"], dir_.string());
    EXPECT_EQ(rec["env"]["XRAY_LOCATION_ASSET"], Paths::assets().string());
    EXPECT_EQ(rec["env"]["HOME"], tempHome_.home().string());  // our own environment goes on
    EXPECT_FALSE(rec["env"].contains("xray.tun.fd"));
    EXPECT_EQ(rec["stdout"], Paths::xrayLog().string());
    EXPECT_EQ(rec["stderr"], Paths::xrayLog().string());
    EXPECT_EQ(rec["env"][std::string(Xray::dataDirVariable)], Paths::dataDir().string());
    EXPECT_EQ(rec["env"][std::string(Xray::parentVariable)], std::to_string(getpid()));
    EXPECT_TRUE(launchFiles().empty());
    EXPECT_TRUE(h->running());
    Xray::stop(h);
    EXPECT_FALSE(h->running());
}

TEST_F(XrayTest, ConnectionCoresAddTheirOutputToTheCoreLogPingCoresDoNot) {
    // A core that says why it refuses and ends, as a core with a broken configuration does.
    std::ofstream(exe_, std::ios::trunc) << "#!/bin/sh\ncat >/dev/null\necho \"out of $$\"\necho "
                                            "\"Failed to start: invalid UUID ($$)\" >&2\n"
                                            "exit 23\n";
    std::ofstream(Paths::xrayLog()) << "earlier line\n";
    int tunFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunFd, 0);
    enum Kind { proxy, tun, ping };
    for (Kind kind : {proxy, tun, ping}) {
        SCOPED_TRACE(int(kind));
        Xray::Handle h = kind == ping  ? Xray::startPing("{}")
                         : kind == tun ? Xray::start("{}", closedPort(), tunFd)
                                       : Xray::start("{}", 0);
        started_.push_back(h);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(h->waitFor(5s));
        EXPECT_EQ(h->exitStatus()->code, 23);
        const std::string log = Paths::read(Paths::xrayLog());
        const std::string pid = std::to_string(h->pid());
        EXPECT_EQ(log.rfind("earlier line\n", 0), 0u) << log;  // appended, never replaced
        for (const std::string& line : {"out of " + pid, "Failed to start: invalid UUID (" + pid})
            EXPECT_EQ(log.find(line) != std::string::npos, kind != ping) << log;
    }
    close(tunFd);
}

TEST_F(XrayTest, TheRealCoreRefusingABrokenServerLeavesItsReasonInTheCoreLog) {
    Xray::useExecutableForTesting(Paths::xray());
    ASSERT_TRUE(Xray::installed());
    // A link whose user id is no UUID and too long to be mapped onto one.
    Json config = {
        {"outbounds",
         Json::array(
             {{{"protocol", "vless"},
               {"settings",
                {{"vnext",
                  Json::array({{{"address", "127.0.0.1"},
                                {"port", 443},
                                {"users", Json::array({{{"id",
                                                         "not-a-uuid-and-"
                                                         "far-too-long-to-"
                                                         "map-onto-one"},
                                                        {"encryption", "none"}}})}}})}}}}})},
        {"inbounds",
         Json::array({{{"listen", "127.0.0.1"}, {"port", closedPort()}, {"protocol", "http"}}})}};
    auto h = start(config);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->waitFor(10s));
    EXPECT_NE(h->exitStatus()->code, 0);
    std::string log = Paths::read(Paths::xrayLog());
    std::transform(log.begin(), log.end(), log.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_NE(log.find("vless"), std::string::npos) << log;
}

TEST_F(XrayTest, TheCoreLogIsTheUsersAloneAndNeverFollowsALink) {
    fs::remove(Paths::xrayLog());
    auto first = start(Json::object());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(record(first)["stderr"], Paths::xrayLog().string());
    struct stat st {};
    ASSERT_EQ(stat(Paths::xrayLog().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::remove(Paths::xrayLog());
    fs::create_directory_symlink(tempHome_.root(), Paths::xrayLog());  // not a file to append to
    auto h = start(Json::object());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(record(h)["stderr"], "/dev/null");
}

TEST_F(XrayTest, OnlyPingCoresAreHeldToOneGoThread) {
    const char* saved = std::getenv("GOMAXPROCS");
    std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    int tunFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunFd, 0);
    enum Kind { ping, proxy, tun };
    struct Case {
        Kind kind;
        std::optional<std::string> outer;  // GOMAXPROCS of this program
        std::optional<std::string> core;   // what the core must see
    };
    const Case cases[] = {{ping, std::nullopt, "1"},           {ping, "6", "1"},
                          {proxy, std::nullopt, std::nullopt}, {proxy, "6", "6"},
                          {tun, std::nullopt, std::nullopt},   {tun, "6", "6"}};
    for (const auto& c : cases) {
        if (c.outer)
            setenv("GOMAXPROCS", c.outer->c_str(), 1);
        else
            unsetenv("GOMAXPROCS");
        int port = closedPort();
        std::string config = J::str({{"listen", port}});  // a tun launch waits for the port
        Xray::Handle h;
        if (c.kind == ping)
            h = Xray::startPing(config);
        else if (c.kind == proxy)
            h = Xray::start(config, port);
        else
            h = Xray::start(config, port, tunFd);
        started_.push_back(h);
        ASSERT_NE(h, nullptr);
        Json env = record(h)["env"];
        std::string what = std::to_string(int(c.kind)) + "/" + c.outer.value_or("unset");
        if (c.core)
            EXPECT_EQ(env["GOMAXPROCS"], *c.core) << what;
        else
            EXPECT_FALSE(env.contains("GOMAXPROCS")) << what;
        EXPECT_EQ(env["XRAY_LOCATION_ASSET"], Paths::assets().string()) << what;
        EXPECT_EQ(env.contains("XRAY_TUN_FD"), c.kind == tun) << what;
        Xray::stop(h);
    }
    if (before)
        setenv("GOMAXPROCS", before->c_str(), 1);
    else
        unsetenv("GOMAXPROCS");
    close(tunFd);
}

TEST_F(XrayTest, TunLaunchUsesAPrivateLaunchFileAndWaitsForThePort) {
    auto tunFile = tempHome_.root() / "fake-tun";
    std::ofstream(tunFile) << "";
    int tunFd = open(tunFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunFd, 0);
    int port = closedPort();
    Json config = {{"listen", port}, {"delay", 0.3}};
    auto t0 = std::chrono::steady_clock::now();
    auto h = start(config, port, tunFd);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_TRUE(Net::portOpen(port));  // returned once the port was open

    Json rec = record(h);
    ASSERT_EQ(rec["args"].size(), 3u);
    EXPECT_EQ(rec["args"][0], "run");
    EXPECT_EQ(rec["args"][1], "-c");
    fs::path file = rec["args"][2].get<std::string>();
    EXPECT_EQ(file.parent_path(), Paths::configJson().parent_path());
    EXPECT_TRUE(
        std::regex_match(file.filename().string(),
                         std::regex("launch-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                    "[0-9A-F]{12}\\.json")))
        << file;
    EXPECT_EQ(rec["mode"], 0600);  // seen by the core while it started
    EXPECT_EQ(rec["config"], J::str(config));
    EXPECT_EQ(rec["stdin"], tunFile.string());
    EXPECT_EQ(rec["env"]["xray.tun.fd"], "0");
    EXPECT_EQ(rec["env"]["XRAY_TUN_FD"], "0");
    EXPECT_EQ(rec["env"]["XRAY_LOCATION_ASSET"], Paths::assets().string());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_GE(fcntl(tunFd, F_GETFD), 0);  // still ours
    close(tunFd);
}

TEST_F(XrayTest, TunLaunchFileIsGoneAlsoWhenTheCoreFails) {
    int tunFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto h = start({{"exit", 3}}, closedPort(), tunFd);
    ASSERT_NE(h, nullptr);  // a core that does not become ready is still handed back
    EXPECT_TRUE(h->waitFor(5s));
    EXPECT_EQ(h->exitStatus()->code, 3);
    EXPECT_EQ(record(h)["mode"], 0600);
    EXPECT_TRUE(launchFiles().empty());
    close(tunFd);
}

TEST_F(XrayTest, StopKillsACoreThatIgnoresSigtermAfterTheGraceTime) {
    auto h = start({{"ignoreTerm", true}});
    ASSERT_NE(h, nullptr);
    record(h);  // the handler is in place once it has recorded
    auto t0 = std::chrono::steady_clock::now();
    Xray::stop(h);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(h->running());
    EXPECT_EQ(h->exitStatus()->signal, SIGKILL);
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 4000ms);

    // Nothing to do for no handle or an ended process.
    t0 = std::chrono::steady_clock::now();
    Xray::stop(nullptr);
    Xray::stop(h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(XrayTest, TerminationCallbackRunsOnItsOwnThread) {
    auto h = start({{"exit", 7}});
    ASSERT_NE(h, nullptr);
    std::promise<std::pair<int, std::thread::id>> seen;
    h->onExit([&](const Process::Exit& e) {
        seen.set_value({e.code, std::this_thread::get_id()});
    });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [code, thread] = f.get();
    EXPECT_EQ(code, 7);
    EXPECT_NE(thread, std::this_thread::get_id());
    // Set after the end: still called, once.
    std::promise<int> late;
    h->onExit([&](const Process::Exit& e) { late.set_value(e.code); });
    EXPECT_EQ(late.get_future().get(), 7);
}

TEST_F(XrayTest, FinishedHandlesArePrunedAtTheNextLaunch) {
    auto quick = start({{"exit", 0}});
    auto stays = start(Json::object());
    ASSERT_TRUE(quick && stays);
    EXPECT_EQ(Xray::running().size(), 2u);
    ASSERT_TRUE(quick->waitFor(5s));
    auto next = start(Json::object());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(Xray::running(), (std::vector<Xray::Handle>{stays, next}));
    Xray::stop(stays);  // stop leaves the list alone
    EXPECT_EQ(Xray::running().size(), 2u);
}

TEST_F(XrayTest, StopAllSignalsEveryCoreFirstThenForbidsLaunches) {
    std::vector<Xray::Handle> cores;
    for (int i = 0; i < 3; ++i) {
        cores.push_back(start({{"termDelay", 1.0}}));
        ASSERT_NE(cores.back(), nullptr);
        record(cores.back());
    }
    std::ofstream(Paths::core("ping-3.json")) << "{}";
    Xray::stopAll();
    std::vector<long long> marks;
    for (auto& h : cores) {
        EXPECT_FALSE(h->running());
        std::ifstream in(out_ / (std::to_string(h->pid()) + ".term"));
        long long ns = 0;
        in >> ns;
        marks.push_back(ns);
    }
    // Each core takes a second to go: had stopAll waited on the first before signalling the
    // next, their SIGTERMs would be a second apart.
    auto [lo, hi] = std::minmax_element(marks.begin(), marks.end());
    EXPECT_GT(*lo, 0);
    EXPECT_LT(*hi - *lo, 500'000'000);
    EXPECT_FALSE(fs::exists(Paths::core("ping-3.json")));
    EXPECT_TRUE(Xray::running().empty());

    int tunFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(Xray::start("{}", 0), nullptr);
    EXPECT_EQ(Xray::start("{}", closedPort(), tunFd), nullptr);
    close(tunFd);
    EXPECT_TRUE(launchFiles().empty());
    EXPECT_TRUE(Xray::running().empty());
    std::this_thread::sleep_for(200ms);
    size_t records = 0;
    for (auto& e : fs::directory_iterator(out_)) records += e.path().extension() == ".json";
    EXPECT_EQ(records, 3u);  // nothing new was launched
}

TEST_F(XrayTest, RemovePingFilesDeletesOnlyPingConfigurations) {
    const std::vector<std::pair<std::string, bool>> files = {
        {"ping-7.json", false},   {"ping-.json", false},
        {"ping-7.txt", true},     {"launch-1B4E28BA-2FA1-11D2-883F-0016D3CCA427.json", true},
        {"config.json", true},    {"xping-1.json", true},
        {"ping-8.json.bak", true}};
    for (auto& [name, kept] : files) std::ofstream(Paths::core(name)) << "x";
    Xray::removePingFiles();
    for (auto& [name, kept] : files) EXPECT_EQ(fs::exists(Paths::core(name)), kept) << name;
}

TEST_F(XrayTest, LaunchErrorIsLoggedAndStartsNothing) {
    std::ofstream(exe_, std::ios::trunc) << "#!/nonexistent/interpreter\n";
    EXPECT_EQ(Xray::start("{}", 0), nullptr);
    int tunFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(Xray::start("{}", closedPort(), tunFd), nullptr);
    close(tunFd);
    EXPECT_TRUE(launchFiles().empty());
    EXPECT_TRUE(Xray::running().empty());
    EXPECT_NE(Paths::read(Paths::appLog()).find("[Xray] не запустился: No such file"),
              std::string::npos)
        << Paths::read(Paths::appLog());
}

TEST_F(XrayTest, ConfigurationThatCannotBeHandedOverStartsNothing) {
    // A core that closes its standard input unread: writing the configuration fails with a
    // broken pipe, which must neither end this program nor leave the core running.
    std::ofstream(exe_, std::ios::trunc)
        << "#!/bin/sh\necho $$ > \"$STANDIN_OUT/closer.pid\"\nexec 0<&-\nexec sleep 30\n";
    auto h = Xray::start(std::string(1 << 20, ' '), 0);
    started_.push_back(h);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(Xray::running().empty());
    pid_t pid = 0;
    std::ifstream(out_ / "closer.pid") >> pid;
    ASSERT_GT(pid, 0);
    auto proc = fs::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 500 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
    bool gone = !fs::exists(proc);
    if (!gone) ::kill(pid, SIGKILL);  // still our child, not yet reaped
    EXPECT_TRUE(gone) << "the core was left running";
}

// Runs as process 1 of a PID namespace of its own (tests/core/tests.cmake), where the only
// "kavelo-core" processes are the test's, and where every orphan passes to this process.
TEST(XrayKillStray, EndsOnlyTheCoresAnEarlierRunOfThisDataDirectoryLeft) {
    if (getpid() != 1) GTEST_SKIP() << "runs in a PID namespace of its own";
    TempHome home;
    const fs::path bin = home.root() / "bin";
    const fs::path other = home.root() / "other-data";
    const fs::path link = home.root() / "data-link";
    fs::create_directories(bin);
    fs::create_directories(other);
    fs::create_directory_symlink(Paths::dataDir(), link);
    fs::permissions(home.root(), fs::perms::all);
    fs::permissions(bin, fs::perms::all);
    for (const char* name : {"kavelo-core", "kavelo-core2"})
        fs::copy_file("/bin/sleep", bin / name);
    const std::string dataVar(Xray::dataDirVariable), parentVar(Xray::parentVariable);

    // A process named `name` whose environment carries `marks`; KAVELO_CORE_PARENT=$$ names
    // the shell that starts it, which then ends unless `starterStays`.
    auto core = [&](const std::string& name, const std::string& marks, bool starterStays,
                    bool foreign = false) {
        const fs::path pidFile = home.root() / ("pid-" + Platform::randomUuid());
        std::string script = marks + " \"$0\" 60 </dev/null >/dev/null 2>&1 & echo $! > \"$1\"";
        if (starterStays) script += "; exec sleep 60";
        std::vector<std::string> args = {"/bin/sh", "-c", script, (bin / name).string(),
                                         pidFile.string()};
        if (foreign)
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        Process::Options o;
        o.executable = args[0];
        o.args.assign(args.begin() + 1, args.end());
        std::string error;
        auto starter = Process::spawn(o, error);
        EXPECT_NE(starter, nullptr) << error;
        pid_t pid = 0;
        for (int i = 0; i < 500 && pid == 0; ++i) {
            std::ifstream(pidFile) >> pid;
            if (pid == 0) std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(pid, 0);
        if (!starterStays && starter) {
            EXPECT_TRUE(starter->waitFor(5s));
        }
        return std::make_pair(pid, starter);
    };
    auto mark = [&](const fs::path& dir, const std::string& parent = "$$") {
        return dataVar + "='" + dir.string() + "' " + parentVar + "=" + parent;
    };
    struct Case {
        const char* what;
        std::string name;
        std::string marks;
        bool starterStays;
        bool foreign;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"this data directory, starter gone", "kavelo-core", mark(Paths::dataDir()), false, false,
         true},
        {"the same directory by another path", "kavelo-core", mark(link), false, false, true},
        {"this data directory, starter running", "kavelo-core", mark(Paths::dataDir()), true, false,
         false},
        {"another data directory", "kavelo-core", mark(other), false, false, false},
        {"a directory that is gone", "kavelo-core", mark(home.root() / "gone"), false, false,
         false},
        {"no marks", "kavelo-core", "", false, false, false},
        {"only the data directory", "kavelo-core", dataVar + "='" + Paths::dataDir().string() + "'",
         false, false, false},
        {"a starter that is no number", "kavelo-core", mark(Paths::dataDir(), "x1"), false, false,
         false},
        {"another name", "kavelo-core2", mark(Paths::dataDir()), false, false, false},
        {"another user", "kavelo-core", mark(Paths::dataDir()), false, true, false},
    };
    std::vector<std::pair<pid_t, std::shared_ptr<Process>>> started;
    for (const auto& c : cases) started.push_back(core(c.name, c.marks, c.starterStays, c.foreign));

    // And a core this program started through the runner: its parent is its starter.
    const fs::path standin = bin / "standin" / "kavelo-core";
    fs::create_directories(home.root() / "out");
    setenv("STANDIN_OUT", (home.root() / "out").c_str(), 1);
    fs::create_directories(standin.parent_path());
    fs::copy_file(recorder, standin);
    fs::permissions(standin, fs::perms::owner_all);
    Xray::useExecutableForTesting(standin);
    Xray::reopenForTesting();
    auto mine = Xray::start("{}", 0);
    ASSERT_NE(mine, nullptr);

    auto comm = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    };
    for (size_t i = 0; i < cases.size(); ++i)
        for (int k = 0; k < 500 && comm(started[i].first) != cases[i].name; ++k)
            std::this_thread::sleep_for(10ms);
    for (int k = 0; k < 500 && comm(mine->pid()) != "kavelo-core"; ++k)
        std::this_thread::sleep_for(10ms);

    Xray::killStray();
    std::this_thread::sleep_for(300ms);
    for (size_t i = 0; i < cases.size(); ++i) {
        const pid_t pid = started[i].first;
        int status = 0;
        // The orphans are this process's children now.
        pid_t reaped = cases[i].starterStays ? 0 : waitpid(pid, &status, WNOHANG);
        if (cases[i].ended) {
            for (int k = 0; k < 500 && reaped == 0; ++k) {
                std::this_thread::sleep_for(10ms);
                reaped = waitpid(pid, &status, WNOHANG);
            }
            EXPECT_EQ(reaped, pid) << cases[i].what;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << cases[i].what;
        } else {
            EXPECT_EQ(reaped, 0) << cases[i].what;
            EXPECT_EQ(::kill(pid, 0), 0) << cases[i].what << " was ended";
        }
    }
    EXPECT_TRUE(mine->running()) << "a core of this program was ended";
    Xray::stop(mine);
    unsetenv("STANDIN_OUT");
    for (size_t i = 0; i < cases.size(); ++i) {
        ::kill(started[i].first, SIGKILL);
        if (!cases[i].starterStays) waitpid(started[i].first, nullptr, 0);
        if (started[i].second) {
            started[i].second->kill();
            started[i].second->waitFor(5s);
        }
    }
}
