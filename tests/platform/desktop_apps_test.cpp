// The installed applications from desktop entries in XDG directories of the test's own, read by
// the real GIO.
#include "platform/desktop_apps.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/xdg_apps.h"

namespace {

using DesktopApps::App;

const App* byId(const std::vector<App>& apps, const std::string& id) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const App& a) { return a.id == id; });
    return it == apps.end() ? nullptr : &*it;
}

std::string iconPayload(const std::string& url, const std::string& prefix) {
    if (!url.starts_with(prefix)) return "<" + url.substr(0, 40) + ">";
    gsize n = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &n);
    std::string out(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    return out;
}

const std::string svg =
    "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" "
    "height=\"48\"><rect width=\"48\" height=\"48\" fill=\"#3a7\"/></svg>\n";

}  // namespace

class DesktopAppsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xdg_ = new XdgApps;
        const XdgApps& x = *xdg_;
        // Names in Russian, one of them by its translation only.
        x.entry("org.example.Calc.desktop",
                "Name=Calculator\nName[ru]=Калькулятор\nExec=true --mode=%% %F\nIcon=calc\n");
        x.write("icons/hicolor/48x48/apps/calc.png", XdgApps::png());
        x.write("icons/hicolor/16x16/apps/calc.png", "not the nearest size");
        x.entry("browser.desktop",
                "Name=Браузер\nExec=sh -c \"exec true\" --name=%c %i %u \"\" %k\n"
                "Icon=browser-svg\n");
        x.write("icons/hicolor/scalable/apps/browser-svg.svg", svg);
        x.entry("Aardvark.desktop",
                "Name=Aardvark\nExec=/bin/true\nIcon=" + (x.system() / "own.png").string() + "\n");
        x.write("own.png", XdgApps::png());
        x.entry("pixmap.desktop", "Name=Pixmap\nExec=true\nIcon=pix.png\n");
        x.write("pixmaps/pix.png", XdgApps::png());
        // Icons that give the placeholder: none found, too large, not an image, a path outside.
        x.entry("noicon.desktop", "Name=Без значка\nExec=true\nIcon=nowhere-to-be-found\n");
        x.entry("big.desktop", "Name=Big\nExec=true\nIcon=big\n");
        x.write("icons/hicolor/48x48/apps/big.png",
                XdgApps::png() + std::string(size_t{70} * 1024, 'x'));
        x.entry("text.desktop", "Name=Text\nExec=true\nIcon=text\n");
        x.write("icons/hicolor/48x48/apps/text.png", "plain text, no image");
        x.entry("escape.desktop", "Name=Escape\nExec=true\nIcon=../../own\n");
        x.write("icons/own.png", XdgApps::png());
        // Not shown in menus, yet an application a user may have started.
        x.entry("nodisplay.desktop", "Name=Скрытый\nExec=true\nNoDisplay=true\n");
        // Shown by the system, deleted by the user's own entry of the same ID.
        x.entry("hidden.desktop", "Name=Hidden\nExec=true\n");
        x.write("applications/hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n",
                x.user());
        // Unusable Exec lines and programs that do not exist.
        x.entry("quote.desktop", "Name=Quote\nExec=true \"unterminated\n");
        x.entry("missing.desktop", "Name=Missing\nExec=kavelo-no-such-program-here\n");
        x.entry("codesonly.desktop", "Name=Codes\nExec=%U\n");
        x.entry("link.desktop", "Type=Link\nName=Link\nURL=https://example.com\n");
        xdg_->use();
        ::setenv("LANGUAGE", "ru", 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("LANGUAGE");
        delete xdg_;
        xdg_ = nullptr;
    }
    void SetUp() override {
        if (!xdg_->inUse())
            GTEST_SKIP() << "GLib fixed its data directories earlier in this process; run the "
                            "suite in a process of its own, as ctest does";
    }

    static XdgApps* xdg_;
};

XdgApps* DesktopAppsTest::xdg_ = nullptr;

TEST_F(DesktopAppsTest, TheMenuEntriesSortedByTheirNamesInTheUsersLanguage) {
    const auto apps = DesktopApps::installed();
    std::vector<std::string> names;
    for (const auto& a : apps) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Aardvark", "Big", "Escape", "Pixmap", "Text",
                                               "Без значка", "Браузер", "Калькулятор"}));
}

TEST_F(DesktopAppsTest, IconsAsDataUrlsOrNothing) {
    const auto apps = DesktopApps::installed();
    struct Case {
        const char* id;
        std::string icon;  // the decoded payload; "" for none
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"org.example.Calc.desktop", XdgApps::png(), "data:image/png;base64,"},
        {"browser.desktop", svg, "data:image/svg+xml;base64,"},
        {"Aardvark.desktop", XdgApps::png(), "data:image/png;base64,"},
        {"pixmap.desktop", XdgApps::png(), "data:image/png;base64,"},
        {"noicon.desktop", "", ""},
        {"big.desktop", "", ""},
        {"text.desktop", "", ""},
        {"escape.desktop", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const App* app = byId(apps, c.id);
        ASSERT_NE(app, nullptr);
        if (c.icon.empty())
            EXPECT_EQ(app->icon, "");
        else
            EXPECT_EQ(iconPayload(app->icon, c.prefix), c.icon);
    }
}

TEST_F(DesktopAppsTest, ArgvWithoutFieldCodesAndTheExecutableFromPath) {
    const auto apps = DesktopApps::installed();
    g_autofree gchar* truePath = g_find_program_in_path("true");
    g_autofree gchar* shPath = g_find_program_in_path("sh");
    ASSERT_TRUE(truePath && shPath);
    const App* calc = byId(apps, "org.example.Calc.desktop");
    ASSERT_NE(calc, nullptr);
    EXPECT_EQ(calc->argv, (std::vector<std::string>{"true", "--mode=%"}));
    EXPECT_EQ(calc->executable, truePath);
    const App* browser = byId(apps, "browser.desktop");
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->argv, (std::vector<std::string>{"sh", "-c", "exec true", "--name=", ""}));
    EXPECT_EQ(browser->executable, shPath);
    const App* aardvark = byId(apps, "Aardvark.desktop");
    ASSERT_NE(aardvark, nullptr);
    EXPECT_EQ(aardvark->argv, (std::vector<std::string>{"/bin/true"}));
    EXPECT_EQ(aardvark->executable, "/bin/true");
}

TEST_F(DesktopAppsTest, HiddenAndUnusableEntriesAreNotListed) {
    const auto apps = DesktopApps::installed();
    for (const char* id : {"nodisplay.desktop", "hidden.desktop", "quote.desktop",
                           "missing.desktop", "codesonly.desktop", "link.desktop"}) {
        EXPECT_EQ(byId(apps, id), nullptr) << id;
    }
}

TEST_F(DesktopAppsTest, FindByIdWithoutIcon) {
    auto calc = DesktopApps::find("org.example.Calc.desktop");
    ASSERT_TRUE(calc);
    EXPECT_EQ(calc->id, "org.example.Calc.desktop");
    EXPECT_EQ(calc->name, "Калькулятор");
    EXPECT_EQ(calc->icon, "");
    EXPECT_EQ(calc->argv, (std::vector<std::string>{"true", "--mode=%"}));
    // Not in menus, still found: the desktop may have started it.
    auto quiet = DesktopApps::find("nodisplay.desktop");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->name, "Скрытый");
    EXPECT_FALSE(quiet->executable.empty());

    std::string tooLong(300, 'a');
    tooLong += ".desktop";
    const std::vector<std::string> bad = {
        "hidden.desktop",
        "quote.desktop",
        "missing.desktop",
        "nosuch.desktop",
        "",
        ".desktop",
        "org.example.Calc",
        "../applications/browser.desktop",
        (xdg_->system() / "applications/browser.desktop").string(),
        std::string("browser.desktop\0x.desktop", 25),
        tooLong,
        "\xff\xfe.desktop"};
    for (const auto& id : bad) {
        EXPECT_FALSE(DesktopApps::find(id)) << id;
    }
}
