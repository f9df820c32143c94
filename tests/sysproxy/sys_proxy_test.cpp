// The system proxy against the real gsettings and kwriteconfig5/kreadconfig5 of a private desktop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sysproxy/desktop_fixture.h"

namespace {

const std::string bypassText =
    "['127.0.0.1', 'localhost', '*.local', '169.254/16', '10.0.0.0/8', '172.16.0.0/12', "
    "'192.168.0.0/16', 'timestamp.digicert.com']";

}  // namespace

TEST(SysProxy, SwitchesOnAndOffOnBothDesktops) {
    Desktop d;
    ASSERT_EQ(SysProxy::services(), (std::vector<std::string>{"GNOME", "KDE"}));

    ASSERT_TRUE(SysProxy::set(true, 10809, 10808)) << SysProxy::failure();
    d.expectOn(10809, 10808);
    EXPECT_EQ(d.gnome("", "ignore-hosts"), bypassText);
    EXPECT_EQ(d.kde("NoProxyFor"),
              "127.0.0.1,localhost,*.local,169.254/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,"
              "timestamp.digicert.com");
    EXPECT_EQ(d.kde("ReversedException"), "false");
    EXPECT_EQ(SysProxy::parseRecord(d.record()), std::pair(10809, 10808));
    for (const auto& c : d.runner->ran) EXPECT_NE(c[0], "sh") << "no shell in between";

    ASSERT_TRUE(SysProxy::set(false, 10809, 10808)) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_EQ(d.kde("ProxyType"), "0");
    EXPECT_FALSE(d.recorded());
    // The switches go off and the exceptions come back; hosts and ports stay as they were set.
    EXPECT_EQ(d.gnome("socks", "port"), "10808");
    EXPECT_EQ(d.gnome("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
    EXPECT_EQ(d.kde("NoProxyFor"), "");
    EXPECT_EQ(d.kde("httpProxy"), "http://127.0.0.1 10809");

    // Not recorded any more: switching off again runs nothing and succeeds.
    d.runner->ran.clear();
    EXPECT_TRUE(SysProxy::set(false, 10809, 10808));
    EXPECT_TRUE(d.runner->ran.empty());
}

TEST(SysProxy, AnotherProxyIsNeverOverridden) {
    struct Case {
        const char* name;
        std::function<void(Desktop&)> prepare;
    };
    const Case cases[] = {
        {"GNOME manual elsewhere",
         [](Desktop& d) {
             d.setGnome("http", "host", "'proxy.corp'");
             d.setGnome("http", "port", "3128");
             d.setGnome("", "mode", "'manual'");
         }},
        {"GNOME configuration script",
         [](Desktop& d) {
             d.setGnome("", "autoconfig-url", "'http://wpad.corp/proxy.pac'");
             d.setGnome("", "mode", "'auto'");
         }},
        {"GNOME on loopback without a record",
         [](Desktop& d) {
             d.setGnome("socks", "host", "'127.0.0.1'");
             d.setGnome("socks", "port", "10808");
             d.setGnome("", "mode", "'manual'");
         }},
        {"KDE manual elsewhere",
         [](Desktop& d) {
             d.setKde("httpsProxy", "http://proxy.corp 3128");
             d.setKde("ProxyType", "1");
         }},
        {"KDE discovery", [](Desktop& d) { d.setKde("ProxyType", "3"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        c.prepare(d);
        const std::string before = d.stored();
        d.runner->ran.clear();
        EXPECT_FALSE(SysProxy::set(true, 10809, 10808));
        EXPECT_EQ(d.stored(), before);
        EXPECT_EQ(d.runner->writes(), 0u);
        EXPECT_FALSE(d.recorded());
        EXPECT_EQ(d.logged("Уже включён другой системный прокси"), 1u);
    }
}

TEST(SysProxy, PortRecordContents) {
    const std::pair<const char*, std::pair<int, int>> cases[] = {
        {"10809 10808", {10809, 10808}},
        {" 10809  10808\n", {10809, 10808}},
        {"1 65535", {1, 65535}},
        {"0 10808", {-1, -1}},
        {"70000 1", {-1, -1}},
        {"1 2 3", {-1, -1}},
        {"10809", {-1, -1}},
        {"слово", {-1, -1}},
        {"", {-1, -1}},
        {"10809\n10808", {-1, -1}},
        {"99999999999999999999 1", {-1, -1}},
    };
    for (const auto& [text, ports] : cases)
        EXPECT_EQ(SysProxy::parseRecord(text), ports) << '"' << text << '"';
}

TEST(SysProxy, ARecordFromAnEarlierRunIsTheClientsOwn) {
    // What the record holds decides whether the proxy found on loopback is ours.
    struct Case {
        const char* record;
        bool ours;
    };
    for (auto [record, ours] : {Case{"10809 10808", true}, Case{"10809 10808\n", true},
                                Case{"10809 1", false}, Case{"0 10808", false}, Case{"", false}}) {
        SCOPED_TRACE(record);
        Desktop d;
        ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
        ASSERT_TRUE(Paths::write(Paths::portFile(), record));
        SysProxy::resetForTesting();  // a new run reads the record afresh

        EXPECT_EQ(SysProxy::set(true, 20809, 20808), ours) << SysProxy::failure();
        if (ours)
            d.expectOn(20809, 20808);
        else
            d.expectOn(10809, 10808);
    }
}

TEST(SysProxy, ClearRecordedSwitchesOffOnlyWhatTheRecordNames) {
    for (auto [record, clears] : {std::pair{"10809 10808", true}, {"70000 1", false}}) {
        SCOPED_TRACE(record);
        Desktop d;
        ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
        ASSERT_TRUE(Paths::write(Paths::portFile(), record));
        SysProxy::resetForTesting();

        EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
        // A record naming no ports matches nothing; it is dropped and the proxy left alone.
        EXPECT_EQ(d.gnome("", "mode"), clears ? "'none'" : "'manual'");
        EXPECT_EQ(d.kde("ProxyType"), clears ? "0" : "1");
        EXPECT_FALSE(d.recorded());
    }
}

TEST(SysProxy, SwitchingOffOtherPortsLeavesEverything) {
    Desktop d;
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    const std::string before = d.stored();
    d.runner->ran.clear();
    const std::string record = d.record();
    for (auto [http, socks] : {std::pair{10810, 10808}, {10809, 10807}, {1, 2}}) {
        EXPECT_TRUE(SysProxy::set(false, http, socks));
        EXPECT_EQ(d.stored(), before);
        EXPECT_EQ(d.record(), record);
    }
    EXPECT_TRUE(d.runner->ran.empty());
}

TEST(SysProxy, SwitchingOffWhenNothingPointsAtUsRunsNoCommand) {
    Desktop d;
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    // The user switched both desktops off and set a proxy of their own meanwhile.
    d.setGnome("", "mode", "'none'");
    d.setKde("httpProxy", "http://proxy.corp 3128");
    d.setKde("httpsProxy", "");
    d.setKde("socksProxy", "");
    const std::string before = d.stored();
    d.runner->ran.clear();

    EXPECT_TRUE(SysProxy::set(false, 10809, 10808)) << SysProxy::failure();
    EXPECT_EQ(d.runner->writes(), 0u);
    EXPECT_EQ(d.stored(), before);
    EXPECT_FALSE(d.recorded());
}

TEST(SysProxy, ClearRecordedAfterTheRunThatSetItWasKilled) {
    Desktop d;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        char ok = SysProxy::set(true, 10809, 10808) ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(ok, '1');
    d.expectOn(10809, 10808);

    SysProxy::resetForTesting();  // this process never knew the ports
    EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_EQ(d.kde("ProxyType"), "0");
    EXPECT_FALSE(d.recorded());
    // The exceptions the killed run replaced come back from its record.
    EXPECT_EQ(d.gnome("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
    EXPECT_EQ(d.kde("NoProxyFor"), "");
}

TEST(SysProxy, DconfWithoutABusFailsVerification) {
    Desktop d("dconf");
    // Every write exits 0 and saves nothing.
    EXPECT_FALSE(SysProxy::set(true, 10809, 10808));
    EXPECT_NE(SysProxy::failure().find("GNOME"), std::string::npos) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    // The record stays, so the part that did stick (KDE) is cleared later.
    EXPECT_EQ(SysProxy::parseRecord(d.record()), std::pair(10809, 10808));
    EXPECT_EQ(d.kde("ProxyType"), "1");
    EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
    EXPECT_EQ(d.kde("ProxyType"), "0");
    EXPECT_FALSE(d.recorded());
}

TEST(SysProxy, ASwitchOffThatDoesNotStickFailsVerification) {
    Desktop d;
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    d.runner->dropWhen = [](const SysProxy::Command& c) {
        return c[0] == "gsettings" && c[1] == "set";
    };
    EXPECT_FALSE(SysProxy::set(false, 10809, 10808));
    EXPECT_EQ(d.gnome("", "mode"), "'manual'");
    EXPECT_EQ(d.kde("ProxyType"), "0");
    // Kept, so that the next clear tries again.
    EXPECT_EQ(SysProxy::parseRecord(d.record()), std::pair(10809, 10808));

    d.runner->dropWhen = nullptr;
    EXPECT_TRUE(SysProxy::clearRecorded());
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_FALSE(d.recorded());
}

TEST(SysProxy, SettingsLockedByTheAdministratorFailTheChainOnce) {
    Desktop d;
    // An immutable group: kwriteconfig5 refuses every write with status 2.
    std::ofstream(d.home.configHome() / "kioslaverc") << "[Proxy Settings][$i]\nProxyType=0\n";
    EXPECT_FALSE(SysProxy::set(true, 10809, 10808));
    EXPECT_EQ(d.logged("kwriteconfig5: код 2"), 1u);
    EXPECT_NE(SysProxy::failure().find("kwriteconfig5: код 2"), std::string::npos);
    EXPECT_EQ(d.kde("ProxyType"), "0");
    // GNOME's commands came first in the chain and stay applied; the record names them.
    EXPECT_EQ(d.gnome("", "mode"), "'manual'");
    EXPECT_EQ(SysProxy::parseRecord(d.record()), std::pair(10809, 10808));
    EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
}

TEST(SysProxy, AChainStopsAtItsFirstFailingCommand) {
    Desktop d;
    d.runner->failWhen = [](const SysProxy::Command& c) {
        return c.size() > 3 && c[1] == "set" && c[3] == "ignore-hosts";
    };
    EXPECT_FALSE(SysProxy::set(true, 10809, 10808));
    // Earlier commands stay applied; nothing after the failure ran.
    EXPECT_EQ(d.gnome("socks", "port"), "10808");
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_EQ(d.kde("httpProxy"), "");
    EXPECT_EQ(d.runner->ran.back()[3], "ignore-hosts");
    EXPECT_EQ(d.logged("gsettings: код 1: запись не удалась"), 1u);
    EXPECT_EQ(d.logged("админ"), 0u);
    EXPECT_TRUE(d.recorded());

    // Nothing points at the ports yet, so clearing only drops the record.
    d.runner->failWhen = nullptr;
    EXPECT_TRUE(SysProxy::clearRecorded());
    EXPECT_FALSE(d.recorded());
}

TEST(SysProxy, TheUsersExceptionsComeBackWhenTheProxyGoes) {
    struct Case {
        const char* name;
        std::string gnome;  // "" leaves the schema's default
        std::string kdeHosts, kdeReversed;
        std::string gnomeAfter;  // as gsettings prints it
    };
    const Case cases[] = {
        {"defaults", "", "", "", "['localhost', '127.0.0.0/8', '::1']"},
        {"the user's own", "['*.corp', 'intranet host', \"it's\", '10.1.0.0/16']",
         "*.corp, 10.1.2.3,-dash", "true", "['*.corp', 'intranet host', \"it's\", '10.1.0.0/16']"},
        {"an empty list", "@as []", "", "false", "@as []"},
    };
    // How the proxy goes: switched off by this run after a server switch, or cleared by the
    // next run after this one was killed.
    for (bool killed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (killed ? ", killed" : ""));
            Desktop d;
            if (!c.gnome.empty()) d.setGnome("", "ignore-hosts", c.gnome);
            if (!c.kdeHosts.empty()) d.setKde("NoProxyFor", c.kdeHosts);
            if (!c.kdeReversed.empty()) d.setKde("ReversedException", c.kdeReversed);

            ASSERT_TRUE(SysProxy::set(true, 10809, 10808)) << SysProxy::failure();
            EXPECT_EQ(d.gnome("", "ignore-hosts"), bypassText);
            EXPECT_EQ(d.kde("ReversedException"), "false");
            // A second switch-on over our own proxy keeps what the first one replaced.
            ASSERT_TRUE(SysProxy::set(true, 20809, 20808)) << SysProxy::failure();
            if (killed) {
                SysProxy::resetForTesting();
                EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
            } else {
                EXPECT_TRUE(SysProxy::set(false, 20809, 20808)) << SysProxy::failure();
            }
            EXPECT_FALSE(d.recorded());
            EXPECT_EQ(d.gnome("", "mode"), "'none'");
            EXPECT_EQ(d.kde("ProxyType"), "0");
            EXPECT_EQ(d.gnome("", "ignore-hosts"), c.gnomeAfter);
            EXPECT_EQ(d.kde("NoProxyFor"), c.kdeHosts);
            EXPECT_EQ(d.kde("ReversedException"), c.kdeReversed);
        }
    }
}

TEST(SysProxy, ExceptionsTheUserChangedWhileTheProxyWasOnStay) {
    Desktop d;
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    d.setGnome("", "ignore-hosts", "['mine.corp']");
    d.setKde("NoProxyFor", "mine.corp");
    ASSERT_TRUE(SysProxy::set(false, 10809, 10808)) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_EQ(d.gnome("", "ignore-hosts"), "['mine.corp']");
    EXPECT_EQ(d.kde("ProxyType"), "0");
    EXPECT_EQ(d.kde("NoProxyFor"), "mine.corp");
    EXPECT_EQ(d.kde("ReversedException"), "false");
}

TEST(SysProxy, TheRecordStaysReadableAsPortsAlone) {
    Desktop d;
    d.setGnome("", "ignore-hosts", "['intranet host', '*.corp']");
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    // Ports first; what follows is one word without blanks, which a reader of the ports alone
    // skips as no number.
    const std::string record = d.record();
    EXPECT_EQ(record.rfind("10809 10808 {", 0), 0u) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), ' '), 2) << record;
    EXPECT_EQ(record.find('\n'), std::string::npos) << record;
    EXPECT_EQ(SysProxy::parseRecord(record), std::pair(10809, 10808));

    // A record of an earlier version, the ports alone, still clears; the exceptions it never
    // kept are left as they are.
    ASSERT_TRUE(Paths::write(Paths::portFile(), "10809 10808"));
    SysProxy::resetForTesting();
    EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_EQ(d.kde("ProxyType"), "0");
    EXPECT_FALSE(d.recorded());
    EXPECT_EQ(d.gnome("", "ignore-hosts"), bypassText);

    // A record whose saved part is damaged clears the same way.
    ASSERT_TRUE(SysProxy::set(true, 10809, 10808));
    ASSERT_TRUE(Paths::write(Paths::portFile(), "10809 10808 {\"GNOME\":{\"before\":[1"));
    SysProxy::resetForTesting();
    EXPECT_TRUE(SysProxy::clearRecorded()) << SysProxy::failure();
    EXPECT_EQ(d.gnome("", "mode"), "'none'");
    EXPECT_FALSE(d.recorded());
}

TEST(SysProxy, OnlyTheDesktopsWhoseToolsExist) {
    struct Case {
        std::set<std::string> hidden;
        std::vector<std::string> services;
    };
    const Case cases[] = {
        {{"kwriteconfig5"}, {"GNOME"}},
        {{"gsettings"}, {"KDE"}},
        {{"gsettings", "kreadconfig5"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.services.empty() ? "none" : c.services[0]);
        Desktop d;
        d.runner->hidden = c.hidden;
        ASSERT_EQ(SysProxy::services(), c.services);
        EXPECT_EQ(SysProxy::set(true, 10809, 10808), !c.services.empty());
        const bool gnome = c.services.size() == 1 && c.services[0] == "GNOME";
        const bool kde = c.services.size() == 1 && c.services[0] == "KDE";
        EXPECT_EQ(d.gnome("", "mode"), gnome ? "'manual'" : "'none'");
        EXPECT_EQ(d.kde("ProxyType"), kde ? "1" : "");
        EXPECT_EQ(d.recorded(), !c.services.empty());
    }
}
