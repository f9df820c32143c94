// kavelo-cli ping run as a user runs it, against servers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/file_io.h"
#include "storage/json.h"
#include "subscription/parse.h"
#include "support/kavelo_cli.h"
#include "support/netns.h"
#include "support/run_tool.h"
#include "support/test_server.h"
#include "support/v2ray_core.h"
#include "test_paths.h"

namespace {

Json server(const std::string& name, int port, const std::string& id) {
    return {{"remarks", name}, {"outbounds", {V2rayCore::vlessOutbound("proxy", port, id)}}};
}

std::string keyOf(const std::string& subscription, size_t index) {
    return Sub::parse(subscription).at(index)->key();
}

}  // namespace

TEST(CliPing, MeasuresEveryServerOnceThroughTheCore) {
    TestCA ca;
    TestServer check(ca);
    check.add204().start();
    VlessServer live;
    TestSupport::CliSandbox box;
    box.addEnv("KAVELO_DEPLOYMENT=" +
               box.file("deployment.json", J::str({{"probeHosts", {check.host(), check.host()}},
                                                   {"caFile", ca.cert().string()}})));
    Json noHost = {{"remarks", "Без адреса"}, {"outbounds", {{{"protocol", "freedom"}}}}};
    std::string sub = J::str(
        Json::array({server("Живой", live.port, live.id), server("Мёртвый", closedPort(), live.id),
                     server("Живой ещё раз", live.port, live.id), noHost}));
    auto r = box.run({"ping", box.file("sub.json", sub)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress when standard error is not a terminal
    auto out = J::parse(r.out);
    ASSERT_TRUE(out && out->is_object()) << r.out;
    EXPECT_EQ(out->size(), 2u) << r.out;
    EXPECT_GE(I(J::get(*out, keyOf(sub, 0)), -9), 1) << r.out;
    EXPECT_EQ(I(J::get(*out, keyOf(sub, 1)), -9), -1) << r.out;

    EXPECT_EQ(box.run({"ping", "--fast"}).status, 2);
}

TEST(CliPing, TcpConnectTimesInANamespaceWithOnlyLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    bool ran = inNewNetworkNamespace([] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        int open = ntohs(sa.sin_port);
        std::string id = testUuid();
        std::string sub = "vless://" + id + "@127.0.0.1:" + std::to_string(open) +
                          "?type=tcp&security=none#Open\n" + "vless://" + id +
                          "@127.0.0.1:" + std::to_string(closedPort()) +
                          "?type=tcp&security=none#Closed\n";
        TestSupport::CliSandbox box;
        auto r = box.run({"ping", "--tcp"}, sub);

        // On a terminal, progress goes to standard error while it works.
        std::string file = box.file("sub.txt", sub), shown = (box.dir() / "tty.txt").string();
        std::string d = box.dir().string();
        std::string cmd = "HOME='" + d + "' XDG_DATA_HOME='" + d + "/data' XDG_CONFIG_HOME='" + d +
                          "/config' script -qec \"'" KAVELO_BUILD_DIR
                          "/bin/kavelo-cli' ping --tcp '" +
                          file + "' >/dev/null\" '" + shown + "' </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(shown);
        std::string tty((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(tty.find("tcp ping: 2/2"), std::string::npos) << tty;
        close(fd);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = J::parse(r.out);
        ASSERT_TRUE(out && out->is_object()) << r.out;
        EXPECT_EQ(out->size(), 2u) << r.out;
        EXPECT_GE(I(J::get(*out, keyOf(sub, 0)), -9), 1) << r.out;
        EXPECT_EQ(I(J::get(*out, keyOf(sub, 1)), -9), -1) << r.out;
    });
    if (!ran) GTEST_SKIP() << "no network namespace";
}

namespace {

// Live processes named "kavelo-core" whose environment carries `mark`: the cores of one run.
std::vector<pid_t> coresMarked(const std::string& mark) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The process may end between the listing and the reads; its files then read as "".
        std::string error;
        const std::string statText = FileIO::readAll(e.path() / "stat", error).value_or("");
        // "pid (comm) state ...": a zombie has ended already.
        auto close = statText.rfind(')');
        if (statText.find("(kavelo-core)") == std::string::npos || close == std::string::npos ||
            statText.substr(close + 2, 1) == "Z")
            continue;
        const std::string envText = FileIO::readAll(e.path() / "environ", error).value_or("");
        if (envText.find(mark) != std::string::npos) out.push_back(pid_t(std::stol(name)));
    }
    return out;
}

}  // namespace

TEST(CliPing, KilledWhileMeasuringLeavesNoCoreBehind) {
    TestCA ca;
    TestServer check(ca);
    check.add204().start();
    SilentPort blackHole;  // the server accepts and never answers: the measurement hangs
    TestSupport::CliSandbox box;
    std::string deployment = box.file(
        "deployment.json",
        J::str({{"probeHosts", {check.host(), check.host()}}, {"caFile", ca.cert().string()}}));
    std::string sub =
        box.file("sub.json", J::str(Json::array({server("Тихий", blackHole.port(), testUuid())})));
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
        const std::string mark = "KAVELO_TEST_RUN=" + testUuid();
        const std::string d = box.dir().string();
        tool::Child cli({KAVELO_BUILD_DIR "/bin/kavelo-cli", "ping", sub}, "",
                        {{"HOME", d + "/home"},
                         {"XDG_DATA_HOME", d + "/data"},
                         {"XDG_CONFIG_HOME", d + "/config"},
                         {"XDG_RUNTIME_DIR", d + "/runtime"},
                         {"KAVELO_DEPLOYMENT", deployment},
                         {mark.substr(0, mark.find('=')), mark.substr(mark.find('=') + 1)}});
        std::vector<pid_t> cores;
        for (int i = 0; i < 1000 && cores.empty(); ++i) {
            cores = coresMarked(mark);
            if (cores.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(cores.empty()) << "no ping core started";
        ::kill(cli.pid(), sig);
        bool gone = false;
        for (int i = 0; i < 1000 && !gone; ++i) {
            gone = coresMarked(mark).empty();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "a core outlived kavelo-cli after signal " << sig;
        for (pid_t p : coresMarked(mark)) ::kill(p, SIGKILL);
        int status = cli.stop();
        if (sig != SIGKILL) {
            EXPECT_EQ(status, 128 + sig) << "status after signal " << sig;
        }
    }
}
