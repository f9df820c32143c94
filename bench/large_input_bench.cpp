// Oversized subscriptions through the built kavelo-cli: wall time and peak memory of the child.
// KAVELO_CLI names another kavelo-cli to compare with (for example an older build).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/json.h"
#include "storage/paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string cli() {
    if (const char* c = std::getenv("KAVELO_CLI")) return c;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/kavelo-cli")
        .string();
}

// A private HOME and XDG directories for this process and its children, without a session bus.
struct Sandbox {
    fs::path root;
    Sandbox() {
        std::string tmpl = (fs::temp_directory_path() / "kavelo-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        for (const char* d : {"home", "data", "config"}) fs::create_directories(root / d);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Paths::resetForTesting();
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

// stdin and stdout as pipes when asked, else /dev/null.
Child spawn(const std::vector<std::string>& args, bool pipes) {
    Child c;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes && pipe(in) == 0 && pipe(out) == 0) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        c.in = in[1];
        c.out = out[0];
    }
    return c;
}

// Exit status and peak resident memory in MiB.
std::pair<int, double> reap(pid_t pid) {
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            double(ru.ru_maxrss) / 1024};
}

void BM_CliParseMillionLinks(benchmark::State& state) {
    Sandbox box;
    const fs::path file = box.root / "links.txt";
    {
        std::ofstream f(file);
        for (int i = 0; i < 1'000'000; ++i) f << "vless://u@h" << i % 1000 << "\n";
    }
    for (auto _ : state) {
        auto t0 = Clock::now();
        Child c = spawn({cli(), "parse", file.string()}, false);
        auto [status, rss] = reap(c.pid);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (status != 0) state.SkipWithError("parse failed");
        state.counters["maxRSS_MiB"] = rss;
    }
}
BENCHMARK(BM_CliParseMillionLinks)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads lines from the bridge until `done` holds for one; false at the end or after 120 s.
template <class F>
bool readUntil(int fd, std::string& buf, F done) {
    for (;;) {
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
            auto line = J::parse(std::string_view(buf).substr(0, nl));
            buf.erase(0, nl + 1);
            if (line && done(*line)) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
}

// 100,000 servers stored as a JSON list: how long until "ready" is answered, and until the list
// is on the page.
void BM_BridgeReadyWith100kStoredServers(benchmark::State& state) {
    Sandbox box;
    std::string nodes = "[";
    for (int i = 0; i < 100'000; ++i) {
        Json node = {
            {"remarks", "Сервер " + std::to_string(i)},
            {"outbounds",
             {{{"protocol", "vless"},
               {"tag", "proxy"},
               {"settings",
                {{"vnext",
                  {{{"address", "127.0." + std::to_string(i % 250) + ".1"}, {"port", 443}}}}}},
               {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}}}}};
        if (i) nodes += ',';
        nodes += J::str(node);
    }
    nodes += "]";
    if (!Paths::write(Paths::nodesFile(), nodes)) state.SkipWithError("cannot store the list");
    for (auto _ : state) {
        auto t0 = Clock::now();
        Child c = spawn({cli(), "bridge"}, true);
        const std::string ready = "{\"cmd\":\"ready\"}\n";
        if (::write(c.in, ready.data(), ready.size()) != ssize_t(ready.size()))
            state.SkipWithError("write");
        std::string buf;
        size_t shown = 0;
        bool answered = readUntil(c.out, buf, [&](const Json& l) {
            if (S(J::get(l, "evt")) == "servers") shown = J::get(l, "list").size();
            return S(J::get(l, "evt")) == "account";
        });
        auto tReady = Clock::now();
        bool listed = shown > 0 || readUntil(c.out, buf, [&](const Json& l) {
                          if (S(J::get(l, "evt")) != "servers") return false;
                          shown = J::get(l, "list").size();
                          return true;
                      });
        auto tList = Clock::now();
        ::close(c.in);
        ::close(c.out);
        auto [status, rss] = reap(c.pid);
        state.SetIterationTime(std::chrono::duration<double>(tList - t0).count());
        if (!answered || !listed || status != 0) state.SkipWithError("bridge failed");
        state.counters["ready_ms"] = std::chrono::duration<double, std::milli>(tReady - t0).count();
        state.counters["servers"] = double(shown);
        state.counters["maxRSS_MiB"] = rss;
    }
}
BENCHMARK(BM_BridgeReadyWith100kStoredServers)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
