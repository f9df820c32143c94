// The connection lifecycle end to end: the controller on a manual loop with a recording host,
// the installed core, VLESS server cores, GNOME's settings in a keyfile and the real privileged
// helper for the IPv6 block, all inside a network namespace each test makes for itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "controller/controller.h"
#include "core/xray.h"
#include "platform/manual_loop.h"
#include "storage/deployment.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "storage/user_defaults.h"
#include "support/controller_fixture.h"
#include "support/dns_udp.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/recording_host.h"
#include "support/run_tool.h"
#include "support/test_ca.h"
#include "support/tun_world.h"
#include "support/v2ray_core.h"
#include "support/vpn_world.h"
#include "sysproxy/desktop_fixture.h"
#include "test_paths.h"
#include "tun/tun_link.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using VpnWorld::gnomeProxy;
using VpnWorld::viaProxy;

const fs::path scriptedHelper = fs::path(KAVELO_SOURCE_DIR) / "tests/tun/scripted_helper.py";

// One controller as the shell holds it, with the servers `nodes` loaded as at a start.
struct Client : HeldController {
    Client() : Client(std::initializer_list<Json>{}) {}
    Client(std::initializer_list<Json> nodes) {
        // No list of an earlier client of the same test either.
        std::error_code ec;
        fs::remove(Paths::nodesFile(), ec);
        create();
        // The page is there before the list, so that "ready" starts no latency cycle behind the
        // test's back; the list is then loaded as at a start.
        c->onMessage({{"cmd", "ready"}});
        c->netQ.drain();
        loop->runUntil([&] { return c->updateChecks == 0; }, std::chrono::seconds(30));
        EXPECT_TRUE(Paths::write(Paths::nodesFile(), J::str(Json(std::vector<Json>(nodes)))));
        c->loadSaved();
        EXPECT_TRUE(loop->runUntil([&] { return !c->restoring; }));
        // "ready" measures what was stored (an earlier case's list): its cores are gone before
        // the case counts cores.
        EXPECT_TRUE(loop->runUntil([&] { return !c->pingRunning; }, std::chrono::seconds(60)));
        knowAllPings();
        loop->runPending();
        host->clear();
    }

    void send(const Json& m) { c->onMessage(m); }
    bool until(const std::function<bool()>& done, MainLoop::Duration limit = 20s) {
        return loop->runUntil(done, limit);
    }
    bool connected() {
        return until([&] { return c->connected && !c->busy; });
    }
};

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "namespaces and the helper need root";
        ASSERT_TRUE(Xray::installed()) << "no core in the build tree: bash scripts/fetch-xray.sh";
    }
    void TearDown() override { TunLink::replaceSharedForTesting({}); }

    // Runs `body` in a network namespace of its own.
    static void isolated(const std::function<void()>& body) {
        ASSERT_TRUE(inNewNetworkNamespace(body)) << "no network namespace";
    }
    // Replies of a helper that answers as told (see scripted_helper.py).
    void scriptHelper(const std::string& steps) {
        std::ofstream(Paths::dataDir() / "script") << steps;
        TunLink::Config config;
        config.executable = scriptedHelper;
        TunLink::replaceSharedForTesting(config);
    }
    static std::vector<pid_t> liveCores() {
        std::vector<pid_t> out;
        for (const auto& h : Xray::running())
            if (h->running()) out.push_back(h->pid());
        return out;
    }
    static void selectServer(Client& c, const std::string& tag) {
        c.send({{"cmd", "select"}, {"tag", tag}});
    }

    Desktop desktop;
};

TEST_F(LifecycleTest, ConnectPointsTheSystemProxyAtACoreThatReachesTheOriginThroughTheServer) {
    isolated([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2");
        Client c{a.entry("🇩🇪 Германия")};
        selectServer(c, "p0");
        EXPECT_EQ(gnomeProxy().mode, "none");
        desktop.setGnome("", "ignore-hosts", "['mine.corp', '*.lan']");
        desktop.setKde("NoProxyFor", "mine.corp,*.lan");

        c.send({{"cmd", "connect"}});
        EXPECT_TRUE(c->busy);
        EXPECT_EQ(c.host->last("state")["busy"], true);
        ASSERT_TRUE(c.connected()) << c.lastToast();

        auto proxy = gnomeProxy();
        EXPECT_EQ(proxy.mode, "manual");
        EXPECT_EQ(proxy.host, "127.0.0.1");
        EXPECT_EQ(proxy.port, 10809);
        EXPECT_EQ(viaProxy(proxy.port, origin.url()), a.exit);
        EXPECT_EQ(c->activeProfile->tag, "p0");
        EXPECT_EQ(c.host->last("servers")["active"], "p0");
        EXPECT_NE(slurp(Paths::appLog()).find("Подключено: Германия (tcp, proxy)"),
                  std::string::npos)
            << slurp(Paths::appLog());
        // The IPv6 block came from the helper, in this namespace.
        EXPECT_EQ(tool::run({"/usr/sbin/nft", "list", "table", "inet", "kavelo_v6"}).status, 0);

        // The one-second timer keeps the page's connection time going while connected.
        c.host->clear();
        c.loop->advance(2s);
        EXPECT_EQ(c.host->last("state")["elapsed"], 2);

        c.send({{"cmd", "disconnect"}});
        EXPECT_FALSE(c->connected);
        c.settle();
        EXPECT_EQ(gnomeProxy().mode, "none");
        EXPECT_FALSE(Paths::exists(Paths::portFile()));
        EXPECT_TRUE(liveCores().empty());
        // The hosts the user had bypass the proxy again.
        EXPECT_EQ(desktop.gnome("", "ignore-hosts"), "['mine.corp', '*.lan']");
        EXPECT_EQ(desktop.kde("NoProxyFor"), "mine.corp,*.lan");
    });
}

TEST_F(LifecycleTest, SwitchingServersUnderARequestLoopLosesNoRequest) {
    isolated([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2"), b("127.0.0.3");
        Client c{a.entry("🇩🇪 Германия"), b.entry("🇫🇮 Финляндия")};
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast();
        const auto connAt = c->connAt;

        // A client that reads the desktop's proxy before every request, as applications do.
        std::atomic<bool> stop{false};
        std::atomic<int> ok{0}, failed{0};
        std::mutex m;
        std::set<std::string> exits;
        std::thread loop([&] {
            while (!stop) {
                auto body = viaProxy(gnomeProxy().port, origin.url());
                if (!body) {
                    ++failed;
                    continue;
                }
                ++ok;
                std::lock_guard g(m);
                exits.insert(*body);
            }
        });
        for (const char* tag : {"p1", "p0", "p1"}) {
            const auto before = c->proc;
            selectServer(c, tag);
            EXPECT_TRUE(c->busy);
            ASSERT_TRUE(c.until([&] { return !c->busy && c->proc && c->proc != before; }))
                << c.lastToast();
            EXPECT_FALSE(before->running());
            EXPECT_EQ(c->activeProfile->tag, tag);
            const int seen = ok;
            for (int i = 0; i < 500 && ok < seen + 3; ++i) std::this_thread::sleep_for(10ms);
        }
        stop = true;
        loop.join();
        EXPECT_EQ(failed, 0);
        EXPECT_GT(ok, 10);
        EXPECT_EQ(exits, (std::set<std::string>{a.exit, b.exit}));
        EXPECT_EQ(c->connAt, connAt);  // a switch keeps the connection time
        EXPECT_EQ(liveCores().size(), 1u);
    });
}

TEST_F(LifecycleTest, ACoreKilledIsRestartedUntilTheFourthExitWithinFiveMinutes) {
    isolated([&] {
        VpnWorld::Origin origin;
        VpnWorld::Server a("127.0.0.2");
        Client c{a.entry("🇩🇪 Германия")};
        desktop.setGnome("", "ignore-hosts", "['mine.corp']");
        // The minute timers below run latency cycles: plain TCP probes start no cores.
        c->settings->pingMode = "tcp";
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast() << slurp(Paths::appLog());

        auto killCore = [&] {
            auto core = c->proc;
            ::kill(core->pid(), SIGKILL);
            // The exit arrives from the process's own watcher thread.
            EXPECT_TRUE(c.until([&] { return c->proc != core; }));
        };
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(i);
            c.host->clear();
            killCore();
            EXPECT_EQ(c.lastToast(), "Ядро остановилось — переподключаюсь")
                << slurp(Paths::appLog());
            ASSERT_TRUE(c.connected()) << c.lastToast();
            EXPECT_EQ(viaProxy(gnomeProxy().port, origin.url()), a.exit);
            c.loop->advance(60s);  // still inside the window
            // The cycle the minute timer started has ended.
            EXPECT_TRUE(c.until([&] { return !c->pingRunning; }));
        }
        c.host->clear();
        killCore();
        EXPECT_EQ(c.lastToast(), "Ядро постоянно падает — подробности в журнале");
        c.settle();
        EXPECT_FALSE(c->connected);
        EXPECT_FALSE(c->busy);
        EXPECT_EQ(c.host->last("state")["connected"], false);
        // No application is left sent to the dead core's ports.
        EXPECT_EQ(gnomeProxy().mode, "none");
        EXPECT_FALSE(Paths::exists(Paths::portFile()));
        EXPECT_EQ(desktop.gnome("", "ignore-hosts"), "['mine.corp']");
        // The minute timer's latency cycle runs ping cores of its own; they end with it.
        EXPECT_TRUE(c.until([&] { return !c->pingRunning; }, 60s));
        EXPECT_TRUE(liveCores().empty());
        EXPECT_NE(slurp(Paths::appLog()).find("xray завершился сам, код 9"), std::string::npos);

        // Once the window has passed, an exit restarts again.
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast();
        c.loop->advance(301s);
        c.host->clear();
        killCore();
        EXPECT_EQ(c.lastToast(), "Ядро остановилось — переподключаюсь");
        EXPECT_TRUE(c.connected());
    });
}

TEST_F(LifecycleTest, ADisconnectThatOvertakesAStartStopsItsCoreAndChangesNothingElse) {
    isolated([&] {
        VpnWorld::Server a("127.0.0.2");
        Client c{a.entry("🇩🇪 Германия")};
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        c.send({{"cmd", "disconnect"}});
        EXPECT_FALSE(c->busy);
        EXPECT_EQ(c.host->last("state")["connected"], false);
        EXPECT_EQ(c.host->last("state")["busy"], false);

        // The start ran to the end on the queue, then the teardown behind it.
        c->netQ.drain();
        const size_t callsBefore = c.host->calls.size();
        const auto gen = c->startGen;
        c.loop->runPending();
        EXPECT_EQ(c.host->calls.size(), callsBefore);  // no event, no state change
        EXPECT_FALSE(c->connected);
        EXPECT_EQ(c->proc, nullptr);
        EXPECT_EQ(c->activeProfile, nullptr);
        EXPECT_EQ(c->startGen, gen);
        EXPECT_TRUE(liveCores().empty());
        EXPECT_EQ(gnomeProxy().mode, "none");
        EXPECT_FALSE(Paths::exists(Paths::portFile()));
    });
}

// B, C and D: a switch that cannot be made leaves the previous connection running.
TEST_F(LifecycleTest, ASwitchThatCannotBeMadeKeepsThePreviousConnection) {
    // A server whose configuration the core refuses.
    Json refused = {{"remarks", "🇳🇱 Нидерланды"},
                    {"outbounds", {V2rayCore::vlessOutbound("proxy", 1, testUuid())}}};
    refused["outbounds"][0]["streamSettings"]["security"] = "reality";
    struct Case {
        const char* name;
        std::string helperScript;  // "" for the real helper
        std::function<void(Client&)> trigger;
        std::string toast;
        std::string modeAfter;
    };
    const Case cases[] = {
        {"B: the automatic selection finds no server", "",
         [](Client& c) {
             std::lock_guard g(c->pingsLock);
             for (auto& [k, v] : c->pings) v = -1;
         },
         "Нет подходящего сервера", "proxy"},
        {"C: the tunnel does not come up", "reply ok\nreply ok\nreply Eмаршруты заняты\n",
         [](Client& c) {
             c.send({{"cmd", "mode"}, {"v", "tun"}});
         },
         "TUN: маршруты заняты. Остался режим «Прокси»", "proxy"},
        {"D: the new server's core does not start", "",
         [](Client& c) {
             c.send({{"cmd", "select"}, {"tag", "p1"}});
         },
         "Смена сервера отменена", "proxy"},
    };
    // One namespace for all: every process of this test starts from the same spawning thread.
    isolated([&] {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            [&] {
                if (!k.helperScript.empty()) scriptHelper(k.helperScript);
                VpnWorld::Origin origin;
                VpnWorld::Server a("127.0.0.2");
                Client c{a.entry("🇩🇪 Германия"), refused};
                selectServer(c, "p0");
                c.send({{"cmd", "connect"}});
                ASSERT_TRUE(c.connected()) << c.lastToast();
                const auto core = c->proc;
                if (std::string(k.name).starts_with("B")) {
                    k.trigger(c);
                    selectServer(c, "auto");
                } else {
                    k.trigger(c);
                }
                ASSERT_TRUE(c.until([&] { return !c->busy; }));
                EXPECT_EQ(c.lastToast(), k.toast);
                EXPECT_TRUE(c->connected);
                EXPECT_EQ(c->proc, core);
                EXPECT_TRUE(core->running());
                EXPECT_EQ(c->mode, k.modeAfter);
                EXPECT_EQ(UserDefaults::string(DefaultsKey::mode), k.modeAfter);
                EXPECT_EQ(c.host->last("state")["connected"], true);
                auto proxy = gnomeProxy();
                EXPECT_EQ(proxy.mode, "manual");
                EXPECT_EQ(proxy.port, 10809);
                EXPECT_EQ(viaProxy(proxy.port, origin.url()), a.exit);
                EXPECT_EQ(liveCores(), std::vector<pid_t>{core->pid()});
            }();
            TunLink::replaceSharedForTesting({});
        }
    });
}

TEST_F(LifecycleTest, AnUnconfirmedIPv6BlockCancelsTheConnection) {
    isolated([&] {
        scriptHelper("reply failed\n");
        VpnWorld::Server a("127.0.0.2");
        Client c{a.entry("🇩🇪 Германия")};
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.until([&] { return !c->busy; }));
        c.settle();
        EXPECT_EQ(c.lastToast(), "Не удалось заблокировать IPv6. Подключение отменено");
        EXPECT_FALSE(c->connected);
        EXPECT_TRUE(liveCores().empty());
        EXPECT_EQ(gnomeProxy().mode, "none");
    });
}

TEST_F(LifecycleTest, StartsThatAreRefusedOnTheMainLoop) {
    isolated([&] {
        // No servers at all.
        {
            Client c;
            c.send({{"cmd", "connect"}});
            EXPECT_FALSE(c->busy);
            EXPECT_EQ(c.lastToast(), "Сначала импортируйте подписку");
        }
        VpnWorld::Server a("127.0.0.2");
        Client c{a.entry("🇩🇪 Германия")};
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c->busy);
        // A second connect and a mode change while starting are refused; a selection waits.
        c.host->clear();
        c.send({{"cmd", "connect"}});
        EXPECT_TRUE(c.host->events().empty());
        c.send({{"cmd", "mode"}, {"v", "tun"}});
        EXPECT_EQ(c.lastToast(), "Идёт подключение — смените режим после него");
        EXPECT_EQ(c->mode, "proxy");
        EXPECT_EQ(c.host->last("state")["mode"], "proxy");
        selectServer(c, "p0");
        EXPECT_TRUE(c->restartPending);
        ASSERT_TRUE(c.connected());
        // The remembered selection restarted the core once the start was done.
        const std::string log = slurp(Paths::appLog());
        size_t made = 0;
        for (auto at = log.find("Подключено:"); at != std::string::npos;
             at = log.find("Подключено:", at + 1))
            ++made;
        EXPECT_EQ(made, 2u);
        EXPECT_FALSE(c->restartPending);
        // Russian-direct routing changed while connected reconnects with the same server.
        const auto second = c->proc;
        c.host->clear();
        c.send({{"cmd", "ruDirect"}, {"v", !c->settings->ruDirect}});
        EXPECT_EQ(c.lastToast(), "Переподключаю");
        ASSERT_TRUE(c.until([&] { return !c->busy && c->proc && c->proc != second; }));
        EXPECT_EQ(c->activeProfile->tag, "p0");
    });
}

}  // namespace

namespace {

TEST_F(LifecycleTest, TunModeCarriesTcpAndDnsThroughTheServerAndNothingLeavesBesideTheTunnel) {
    using namespace tunworld;
    inTunWorld([&](FarSide& far, const std::string& userId) {
        // Before the tunnel both leave by the veth, where the counters see them.
        EXPECT_EQ(askDirect(), clientAddr);
        EXPECT_TRUE(resolve("before.origin.test"));
        EXPECT_EQ(far.resolvers[2]->askerOf("before.origin.test"), clientAddr);
        EXPECT_TRUE(sendV6());
        EXPECT_GT(far.count("dns"), 0);
        EXPECT_GT(far.count("v6"), 0);

        Client c{entry(userId)};
        selectServer(c, "p0");
        c.send({{"cmd", "mode"}, {"v", "tun"}});
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast() << slurp(Paths::appLog());
        EXPECT_EQ(c->activeMode, "tun");
        EXPECT_EQ(gnomeProxy().mode, "none");
        EXPECT_NE(slurp(Paths::appLog()).find("Подключено: Германия (tcp, tun)"), std::string::npos)
            << slurp(Paths::appLog());
        const std::string dev = tunDevice();
        ASSERT_FALSE(dev.empty()) << "no tunnel routes";
        EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
        far.resetCounts();
        const long tunBefore = tunPackets(dev);

        // A plain connection and a query by the system's resolver arrive from the server's side.
        EXPECT_EQ(askDirect(), serverExit);
        const int gatewayAsked = far.resolvers[2]->questions(dnsTypeA);
        EXPECT_TRUE(resolve("during.origin.test"));
        // Asked of the first resolver, or of the second when the first seemed slow.
        std::string asker = far.resolvers[0]->askerOf("during.origin.test");
        if (asker.empty()) asker = far.resolvers[1]->askerOf("during.origin.test");
        EXPECT_EQ(asker, serverExit) << far.resolvers[0]->history() << far.resolvers[1]->history();
        EXPECT_EQ(far.resolvers[2]->questions(dnsTypeA), gatewayAsked);
        EXPECT_FALSE(sendV6());  // the block refuses it
        EXPECT_GT(tunPackets(dev), tunBefore + 4);

        // Only the core's connection to the server crossed the veth.
        EXPECT_GT(far.count("vless"), 0);
        EXPECT_EQ(far.count("dns"), 0);
        EXPECT_EQ(far.count("v6"), 0);

        c.send({{"cmd", "disconnect"}});
        c.settle();
        EXPECT_EQ(tunDevice(), "");
        EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
        EXPECT_TRUE(liveCores().empty());
        EXPECT_EQ(askDirect(), clientAddr);
    });
}

TEST_F(LifecycleTest, SwitchingProxyToTunAndBackKeepsTrafficFlowingAndTheSystemProxyRight) {
    using namespace tunworld;
    inTunWorld([&](FarSide&, const std::string& userId) {
        Client c{entry(userId)};
        selectServer(c, "p0");
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast();

        // A client that follows the desktop's proxy before every request, as applications do.
        std::atomic<bool> stop{false};
        std::atomic<int> ok{0}, failed{0}, leaked{0};
        std::thread loop([&] {
            while (!stop) {
                auto p = gnomeProxy();
                auto seen =
                    p.mode == "manual" ? viaProxy(p.port, originUrl()).value_or("") : askDirect();
                if (seen.empty())
                    ++failed;
                else if (seen == serverExit)
                    ++ok;
                else
                    ++leaked;
            }
        });
        auto flowing = [&] {
            const int seen = ok;
            for (int i = 0; i < 500 && ok < seen + 3; ++i) std::this_thread::sleep_for(10ms);
            return ok >= seen + 3;
        };
        EXPECT_TRUE(flowing());
        struct Step {
            const char* mode;
            const char* proxyMode;
            bool tunnel;
        };
        for (const Step& s : {Step{"tun", "none", true}, Step{"proxy", "manual", false}}) {
            SCOPED_TRACE(s.mode);
            const auto before = c->proc;
            c.send({{"cmd", "mode"}, {"v", s.mode}});
            ASSERT_TRUE(c.until([&] { return !c->busy && c->proc && c->proc != before; }))
                << c.lastToast();
            EXPECT_EQ(c->activeMode, s.mode);
            EXPECT_FALSE(before->running());
            EXPECT_EQ(liveCores().size(), 1u);
            auto proxy = gnomeProxy();
            EXPECT_EQ(proxy.mode, s.proxyMode);
            // The old core held the preferred ports while the new one started.
            if (!s.tunnel) {
                EXPECT_EQ(proxy.host, "127.0.0.1");
                EXPECT_EQ(proxy.port, c->httpPort);
            }
            EXPECT_EQ(tunDevice().empty(), !s.tunnel);
            EXPECT_TRUE(flowing());
        }
        stop = true;
        loop.join();
        EXPECT_EQ(leaked, 0);
        EXPECT_GT(ok, 10);
        EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
    });
}

TEST_F(LifecycleTest, AHelperKilledInASessionLeavesTheResolverFileToTheNextSession) {
    using namespace tunworld;
    inTunWorld([&](FarSide&, const std::string& userId) {
        const std::string before = slurp("/etc/resolv.conf");
        Client c{entry(userId)};
        selectServer(c, "p0");
        c.send({{"cmd", "mode"}, {"v", "tun"}});
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast() << slurp(Paths::appLog());
        EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
        const auto killed = helperPids();
        ASSERT_EQ(killed.size(), 1u);
        ::kill(killed[0], SIGKILL);
        ASSERT_TRUE(helpersGoneWithin(2s));

        // The tunnel watch ends the session; the killed helper could not put the file back.
        c.loop->advance(3s);
        ASSERT_TRUE(c.until([&] { return !c->connected; }));
        EXPECT_EQ(c.lastToast(), "Туннель прервался — VPN отключён. Подключитесь снова");
        c.settle();
        EXPECT_EQ(tunDevice(), "");
        EXPECT_NE(slurp("/etc/resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);

        // The next session's helper puts it back first and again at its end.
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast() << slurp(Paths::appLog());
        EXPECT_EQ(tunDevice().empty(), false);
        c.send({{"cmd", "disconnect"}});
        c.settle();
        EXPECT_EQ(tunDevice(), "");
        EXPECT_EQ(slurp("/etc/resolv.conf"), before);
        EXPECT_TRUE(fs::is_empty("/run/kavelo"));
    });
}

// Outcomes that leave no core running leave no tunnel either.
TEST_F(LifecycleTest, TheFourthCoreExitOrAFailedSwitchInTunModeTakesTheTunnelDown) {
    using namespace tunworld;
    inTunWorld([&](FarSide&, const std::string& userId) {
        // A server whose configuration the core refuses.
        Json refused = entry(userId);
        refused["remarks"] = "🇳🇱 Нидерланды";
        refused["outbounds"][0]["streamSettings"]["security"] = "reality";
        Client c{entry(userId), refused};
        c->settings->pingMode = "tcp";
        selectServer(c, "p0");
        c.send({{"cmd", "mode"}, {"v", "tun"}});
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast() << slurp(Paths::appLog());
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            auto core = c->proc;
            ASSERT_TRUE(core);
            ::kill(core->pid(), SIGKILL);
            ASSERT_TRUE(c.until([&] { return c->proc != core; }));
            if (i < 4) {
                ASSERT_TRUE(c.connected()) << c.lastToast();
            }
        }
        EXPECT_EQ(c.lastToast(), "Ядро постоянно падает — подробности в журнале");
        c.settle();
        EXPECT_FALSE(c->connected);
        EXPECT_EQ(tunDevice(), "");
        EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
        EXPECT_EQ(askDirect(), clientAddr);

        // A switch from tun to tun retires the old core first; when the new one fails, nothing
        // runs and the tunnel goes.
        c.send({{"cmd", "connect"}});
        ASSERT_TRUE(c.connected()) << c.lastToast();
        ASSERT_FALSE(tunDevice().empty());
        selectServer(c, "p1");
        ASSERT_TRUE(c.until([&] { return !c->busy; }));
        c.settle();
        EXPECT_EQ(c.lastToast(), "Xray не запустился — подробности в журнале");
        EXPECT_FALSE(c->connected);
        EXPECT_EQ(c.host->last("state")["connected"], false);
        EXPECT_TRUE(liveCores().empty());
        EXPECT_EQ(tunDevice(), "");
        EXPECT_EQ(slurp("/etc/resolv.conf"), resolvConf);
        EXPECT_EQ(askDirect(), clientAddr);
    });
}

}  // namespace
