#pragma once
// A private desktop for one test: its own home and XDG directories with GNOME's settings in a
// keyfile (or dconf without a bus) and KDE's kioslaverc, both changed by the real tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "storage/paths.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "sysproxy/runner.h"
#include "sysproxy/sys_proxy.h"

// Runs the real tools and records what it ran. It can hide tools and, where a test needs it,
// answer a chosen command without running it: as a failing tool does (status 1, a message), or
// as gsettings over dconf without a bus does (status 0, nothing saved).
class RecordingRunner : public SysProxy::Runner {
  public:
    std::vector<SysProxy::Command> ran;
    std::set<std::string> hidden;
    std::function<bool(const SysProxy::Command&)> failWhen;
    std::function<bool(const SysProxy::Command&)> dropWhen;

    SysProxy::RunResult run(const SysProxy::Command& c) override {
        ran.push_back(c);
        if (failWhen && failWhen(c)) return {1, "запись не удалась"};
        if (dropWhen && dropWhen(c)) return {0, ""};
        return SysProxy::systemRunner()->run(c);
    }
    bool available(const std::string& tool) override {
        return !hidden.count(tool) && SysProxy::systemRunner()->available(tool);
    }
    // How many commands changed a setting.
    size_t writes() const {
        size_t n = 0;
        for (const auto& c : ran) n += (c.size() > 1 && c[1] == "set") || c[0] == "kwriteconfig5";
        return n;
    }
};

class Desktop {
  public:
    explicit Desktop(const std::string& backend = "keyfile") {
        // Without a display dconf cannot start a bus of its own either.
        for (const char* name : {"GSETTINGS_BACKEND", "DISPLAY"}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv("GSETTINGS_BACKEND", backend.c_str(), 1);
        ::unsetenv("DISPLAY");
        SysProxy::resetForTesting();
        SysProxy::setRunner(runner);
    }
    ~Desktop() {
        SysProxy::setRunner(nullptr);
        SysProxy::resetForTesting();
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // GNOME: `child` "" for org.gnome.system.proxy itself, else "http", "https", "socks".
    std::string gnome(const std::string& child, const std::string& key) const {
        auto r = tool({"gsettings", "get", schema(child), key});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
    }
    void setGnome(const std::string& child, const std::string& key,
                  const std::string& value) const {
        auto r = tool({"gsettings", "set", schema(child), key, value});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    std::string kde(const std::string& key) const {
        auto r = tool(
            {"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
    }
    void setKde(const std::string& key, const std::string& value) const {
        auto r = tool({"kwriteconfig5", "--file", "kioslaverc", "--group", "Proxy Settings",
                       "--key", key, value});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Both desktops' stored settings, to show that nothing was changed.
    std::string stored() const {
        return slurp(home.configHome() / "glib-2.0/settings/keyfile") + "\n--\n" +
               slurp(home.configHome() / "kioslaverc");
    }
    std::string record() const { return slurp(Paths::portFile()); }
    bool recorded() const { return Paths::exists(Paths::portFile()); }
    // How often the application log holds `text`.
    size_t logged(const std::string& text) const {
        std::string log = slurp(Paths::appLog());
        size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // The client's proxy, on both desktops, pointing at these ports.
    void expectOn(int http, int socks) const {
        EXPECT_EQ(gnome("", "mode"), "'manual'");
        EXPECT_EQ(gnome("http", "host"), "'127.0.0.1'");
        EXPECT_EQ(gnome("http", "port"), std::to_string(http));
        EXPECT_EQ(gnome("https", "host"), "'127.0.0.1'");
        EXPECT_EQ(gnome("https", "port"), std::to_string(http));
        EXPECT_EQ(gnome("socks", "host"), "'127.0.0.1'");
        EXPECT_EQ(gnome("socks", "port"), std::to_string(socks));
        EXPECT_EQ(kde("ProxyType"), "1");
        EXPECT_EQ(kde("httpProxy"), "http://127.0.0.1 " + std::to_string(http));
        EXPECT_EQ(kde("httpsProxy"), "http://127.0.0.1 " + std::to_string(http));
        EXPECT_EQ(kde("socksProxy"), "socks://127.0.0.1 " + std::to_string(socks));
    }

    TempHome home;
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();

  private:
    static std::string schema(const std::string& child) {
        return child.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + child;
    }
    static SysProxy::RunResult tool(const SysProxy::Command& c) {
        return SysProxy::systemRunner()->run(c);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};
