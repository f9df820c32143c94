#include "support/tun_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "storage/paths.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "tun/tun_link.h"

using namespace std::chrono_literals;

namespace tunworld {
namespace {
const char* const counters =
    "table netdev kvcount {\n"
    " counter v6 {}\n counter dns {}\n counter vless {}\n"
    " chain in { type filter hook ingress device \"kvs0\" priority 0; policy accept;\n"
    "  meta protocol ip6 counter name \"v6\"\n"
    "  udp dport 53 counter name \"dns\"\n"
    "  tcp dport 53 counter name \"dns\"\n"
    "  ip daddr 203.0.113.1 tcp dport 8443 counter name \"vless\"\n"
    " }\n}\n";

void ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tool::run(argv);
    if (r.status != 0) throw std::runtime_error("ip " + args[0] + " " + args[1] + ": " + r.err);
}

}  // namespace

std::string originUrl() {
    return "http://" + std::string(originAddr) + ":" + std::to_string(originPort) + "/who";
}

std::string askDirect() {
    httplib::Client c(originAddr, originPort);
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    auto res = c.Get("/who");
    return res && res->status == 200 ? res->body : "";
}

bool resolve(const char* name) {
    struct __res_state st {};
    if (res_ninit(&st) != 0) return false;
    st.retrans = 2;
    st.retry = 1;
    unsigned char buf[512];
    int n = res_nquery(&st, name, ns_c_in, ns_t_a, buf, sizeof buf);
    res_nclose(&st);
    return n > 0;
}

bool sendV6() {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9);
    inet_pton(AF_INET6, "fd00:77::2", &a.sin6_addr);
    bool sent = sendto(s, "v6", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 2;
    close(s);
    return sent;
}

std::string tunDevice() {
    auto r = tool::run({"/usr/sbin/ip", "-o", "-4", "route", "show", "1.0.0.0/8"});
    auto at = r.out.find(" dev ");
    if (at == std::string::npos) return "";
    auto name = r.out.substr(at + 5);
    return name.substr(0, name.find(' '));
}

long tunPackets(const std::string& dev) {
    auto r = tool::run({"/usr/sbin/ip", "-j", "-s", "link", "show", "dev", dev});
    auto j = J::parse(r.out);
    if (!j || !j->is_array() || j->empty()) return -1;
    return (*j)[0]["stats64"]["tx"]["packets"].get<long>();
}

FarSide::~FarSide() {
    http.stop();
    if (httpThread.joinable()) httpThread.join();
}

long FarSide::count(const std::string& name) {
    long n = -1;
    ns.run([&] {
        auto r = tool::run({"/usr/sbin/nft", "list", "counter", "netdev", "kvcount", name});
        auto at = r.out.find("packets ");
        if (at != std::string::npos) n = std::stol(r.out.substr(at + 8));
    });
    return n;
}

void FarSide::resetCounts() {
    ns.run([&] {
        tool::run({"/usr/sbin/nft", "reset", "counters", "table", "netdev", "kvcount"});
    });
}

void wire(FarSide& far, const std::string& userId) {
    ip({"link", "add", clientIf, "type", "veth", "peer", "name", farIf, "netns",
        std::to_string(far.ns.tid())});
    ip({"-4", "address", "add", std::string(clientAddr) + "/24", "dev", clientIf});
    ip({"-6", "address", "add", "fd00:77::1/64", "dev", clientIf, "nodad"});
    ip({"link", "set", clientIf, "up"});
    ip({"-4", "route", "add", "default", "via", gatewayAddr});
    far.ns.run([&] {
        ip({"-4", "address", "add", std::string(gatewayAddr) + "/24", "dev", farIf});
        ip({"-6", "address", "add", "fd00:77::2/64", "dev", farIf, "nodad"});
        ip({"link", "set", farIf, "up"});
        for (const char* a : {vlessAddr, originAddr, "1.1.1.1", "8.8.8.8", serverExit})
            ip({"-4", "address", "add", std::string(a) + "/32", "dev", "lo"});
        if (tool::run({"/usr/sbin/nft", "-f", "-"}, counters).status != 0)
            throw std::runtime_error("nft counters");
        Json server = V2rayCore::vlessServer(vlessPort, userId, serverExit);
        server["inbounds"][0]["listen"] = "0.0.0.0";
        far.vless = std::make_unique<V2rayCore>(server, std::vector<int>{vlessPort});
        far.http.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.remote_addr, "text/plain");
        });
        if (!far.http.bind_to_port("0.0.0.0", originPort)) throw std::runtime_error("origin");
        far.httpThread = std::thread([&] { far.http.listen_after_bind(); });
        for (const char* a : {"1.1.1.1", "8.8.8.8", gatewayAddr})
            far.resolvers.push_back(std::make_unique<TestDnsServer>(a, 53));
    });
}

Json entry(const std::string& userId) {
    Json out = V2rayCore::vlessOutbound("proxy", vlessPort, userId);
    out["settings"]["vnext"][0]["address"] = vlessAddr;
    return {{"remarks", "🇩🇪 Германия"}, {"outbounds", {out}}};
}
void inTunWorld(const std::function<void(FarSide&, const std::string&)>& body, bool ownHelper) {
    namespace fs = std::filesystem;
    const fs::path dir = Paths::dataDir() / "tunworld";
    fs::create_directories(dir);
    bool made = false;
    std::thread([&] {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        std::ofstream(dir / "resolv.conf") << resolvConf;
        if (mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0)
            return;
        // The helper's state under /run stays in this namespace too.
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
        if (tool::run({"/usr/sbin/ip", "link", "set", "lo", "up"}).status != 0) return;
        made = true;
        if (ownHelper) {
            // Children of the controller start from one thread outside this namespace.
            const fs::path helper = dir / "helper";
            std::ofstream(helper) << "#!/bin/sh\nexec /usr/bin/nsenter --mount=/proc/" << getpid()
                                  << "/task/" << gettid() << "/ns/mnt -- "
                                  << tool::buildPath("lib/kavelo/kavelo-tun-helper") << " \"$@\"\n";
            fs::permissions(helper, fs::perms::owner_all);
            TunLink::Config config;
            config.executable = helper;
            TunLink::replaceSharedForTesting(config);
        }
        FarSide far;
        ASSERT_TRUE(far.ns.made());
        const std::string userId = testUuid();
        ASSERT_NO_THROW(wire(far, userId));
        body(far, userId);
        TunLink::replaceSharedForTesting({});
    }).join();
    ASSERT_TRUE(made) << "cannot make namespaces";
}

std::vector<pid_t> helperPids() {
    std::vector<pid_t> out;
    const std::string socket = (Paths::dataDir() / "tun.sock").string();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string cmd = slurp(e.path() / "cmdline");
        if (cmd.find("kavelo-tun-helper") != std::string::npos &&
            cmd.find(socket) != std::string::npos)
            out.push_back(std::stoi(e.path().filename()));
    }
    return out;
}

bool helpersGoneWithin(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit && !helperPids().empty(); waited += 20ms)
        std::this_thread::sleep_for(20ms);
    return helperPids().empty();
}

}  // namespace tunworld
