// How each desktop's settings read back as states, from values its own tools wrote.
#include <gtest/gtest.h>

#include "sysproxy/desktop_fixture.h"

TEST(DesktopServiceKde, EntriesAsPlasmaAndUsersWriteThem) {
    struct Case {
        const char* type;
        const char* entry;
        bool enabled;
        const char* server;
        int port;
    };
    const Case cases[] = {
        {"1", "http://127.0.0.1 10809", true, "127.0.0.1", 10809},
        {"1", "socks://127.0.0.1 10808", true, "127.0.0.1", 10808},
        {"1", "http://proxy.corp:3128", true, "proxy.corp", 3128},  // port inside the URL
        {"1", "proxy.corp 8080", true, "proxy.corp", 8080},         // no scheme
        {"1", "http://[::1] 3128", true, "[::1]", 3128},
        {"1", "http://127.0.0.1 порт", true, "127.0.0.1", 0},
        {"1", "", false, "", 0},  // manual, but this kind unused
        {"0", "http://127.0.0.1 10809", false, "127.0.0.1", 10809},
        {"", "http://127.0.0.1 10809", false, "127.0.0.1", 10809},
        {"2", "http://127.0.0.1 10809", true, "", 0},  // a configuration script
        {"4", "HTTP_PROXY", true, "", 0},              // the environment's proxy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " | " + c.entry);
        Desktop d;
        d.setKde("ProxyType", c.type);
        d.setKde("httpProxy", c.entry);
        auto s = SysProxy::get("http", "KDE");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->enabled, c.enabled);
        EXPECT_EQ(s->server, c.server);
        EXPECT_EQ(s->port, c.port);
    }
}

TEST(DesktopServiceGnome, OneModeServesTheThreeKinds) {
    Desktop d;
    d.setGnome("https", "host", "'proxy.corp'");
    d.setGnome("https", "port", "3128");
    struct Case {
        const char* mode;
        bool httpEnabled, httpsEnabled;
        const char* httpsServer;
    };
    for (auto c : {Case{"'none'", false, false, "proxy.corp"},
                   Case{"'manual'", false, true, "proxy.corp"}, Case{"'auto'", true, true, ""}}) {
        SCOPED_TRACE(c.mode);
        d.setGnome("", "mode", c.mode);
        auto http = SysProxy::get("http", "GNOME"), https = SysProxy::get("https", "GNOME");
        ASSERT_TRUE(http && https);
        EXPECT_EQ(http->enabled, c.httpEnabled);  // no host: unused even in manual mode
        EXPECT_EQ(https->enabled, c.httpsEnabled);
        EXPECT_EQ(https->server, c.httpsServer);
    }
    EXPECT_FALSE(SysProxy::get("http", "Windows"));
}

TEST(DesktopServiceGnome, UnreadableSettingsGiveNoState) {
    Desktop d;
    d.runner->failWhen = [](const SysProxy::Command& c) { return c[0] == "gsettings"; };
    EXPECT_FALSE(SysProxy::get("socks", "GNOME"));
    const std::string before = d.stored();
    EXPECT_FALSE(SysProxy::set(true, 10809, 10808));
    EXPECT_EQ(d.stored(), before);
    EXPECT_FALSE(d.recorded());
}
