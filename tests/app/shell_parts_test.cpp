// The window's navigation rules and drag region, the status item's texts, and the logo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include <filesystem>
#include <fstream>

#include "app/logo.h"
#include "app/page_policy.h"
#include "app/tray_state.h"
#include "app/window_place.h"

namespace {

using PagePolicy::Navigation;

TEST(PageNavigation, PageStaysWebLeavesTheRestIsDropped) {
    auto dir = std::filesystem::temp_directory_path() / "kavelo-page-policy";
    std::filesystem::create_directories(dir / "flags");
    std::ofstream(dir / "ui.html") << "";
    const std::string base = "file://" + dir.string();
    struct Case {
        std::string uri;
        Navigation want;
    } cases[] = {
        {base + "/ui.html", Navigation::stay},
        {base + "/ui.html#servers", Navigation::stay},
        {base + "/flags/nl.svg", Navigation::stay},
        {"FILE://" + dir.string() + "/ui.html", Navigation::stay},
        {"about:blank", Navigation::stay},
        {"https://kavelo.example/pay", Navigation::external},
        {"HTTP://kavelo.example/", Navigation::external},
        {"https://kavelo.example/pay?q=%D0%B0#x", Navigation::external},
        // What the strict parser refuses is dropped, not taken as a reference inside the page.
        {"http://127.0.0.1:8080/a%zz", Navigation::refuse},
        {"http://127.0.0.1:8080/?q=%ZZ", Navigation::refuse},
        {base + "/ui.html?q=%ZZ", Navigation::refuse},
        {"http:kavelo.example", Navigation::refuse},
        {"#settings", Navigation::refuse},
        {"//kavelo.example/x", Navigation::refuse},
        {"", Navigation::refuse},
        {"data:text/html,<p>x</p>", Navigation::refuse},
        {"blob:file:///x", Navigation::refuse},
        // Outside the page's own directory, also through "..".
        {"file:///etc/passwd", Navigation::refuse},
        {base + "/../kavelo-page-policy-other/ui.html", Navigation::refuse},
        {base + "/flags/../../x.html", Navigation::refuse},
        // No other URL handler is started from the page.
        {"mailto:help@kavelo.example", Navigation::refuse},
        {"ssh://host", Navigation::refuse},
        {"javascript:alert(1)", Navigation::refuse},
        {"kavelo://claim/x", Navigation::refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(int(PagePolicy::decide(c.uri, dir)), int(c.want)) << c.uri;

    // The bridge answers the page's own files only.
    EXPECT_TRUE(PagePolicy::ownDocument(base + "/ui.html", dir));
    EXPECT_TRUE(PagePolicy::ownDocument(base + "/ui.html#servers", dir));
    for (const std::string& other :
         {std::string("about:blank"), std::string("https://kavelo.example/ui.html"),
          std::string("file:///etc/passwd"), base + "/../x/ui.html", base + "/ui.html?q=%ZZ",
          std::string("file://host") + dir.string() + "/ui.html", std::string("")})
        EXPECT_FALSE(PagePolicy::ownDocument(other, dir)) << other;
    std::filesystem::remove_all(dir);
}

TEST(PageGrip, MembersThatAreNotNumbersCountAsZero) {
    struct Case {
        const char* json;
        PagePolicy::Rect want;
    } cases[] = {
        {R"({"cmd":"_grip","x":0,"y":0,"w":400,"h":40})", {0, 0, 400, 40}},
        {R"({"cmd":"_grip","x":10.5,"y":"3","w":100,"h":null})", {10.5, 0, 100, 0}},
        {R"({"cmd":"_grip"})", {0, 0, 0, 0}},
        {R"({"cmd":"_grip","x":{},"w":true,"h":[1]})", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto r = PagePolicy::grip(*J::parse(c.json));
        EXPECT_EQ(r.x, c.want.x) << c.json;
        EXPECT_EQ(r.y, c.want.y) << c.json;
        EXPECT_EQ(r.w, c.want.w) << c.json;
        EXPECT_EQ(r.h, c.want.h) << c.json;
    }
    PagePolicy::Rect top{0, 0, 400, 40};
    EXPECT_TRUE(top.contains(0, 0));
    EXPECT_TRUE(top.contains(399, 39.9));
    EXPECT_FALSE(top.contains(200, 40));              // a press below the strip reaches the page
    EXPECT_FALSE(PagePolicy::Rect{}.contains(0, 0));  // no region, no dragging
}

TEST(WindowPlaceTest, TheSavedPlaceComesBackOnTheScreen) {
    using WindowPlace::Frame;
    EXPECT_EQ(WindowPlace::decode(WindowPlace::encode({-30, 1200, 400, 780})),
              (Frame{-30, 1200, 400, 780}));
    for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "1 2 0 4", "1 2 3 -4", "a b c d", "1  2 3 4",
                            " 1 2 3 4", "1 2 3 4 ", "99999999999 2 3 4"})
        EXPECT_FALSE(WindowPlace::decode(bad)) << bad;

    // Two monitors side by side, the left one with a panel at the top.
    const std::vector<Frame> areas{{0, 30, 1280, 994}, {1280, 0, 1920, 1080}};
    struct Case {
        Frame saved;
        std::optional<Frame> want;
    } cases[] = {
        {{100, 200, 400, 780}, Frame{100, 200, 400, 780}},
        {{1500, 100, 400, 780}, Frame{1500, 100, 400, 780}},
        // Partly off the screen: moved just inside the area it overlaps most.
        {{1000, 0, 400, 780}, Frame{880, 30, 400, 780}},
        {{3000, 900, 400, 780}, Frame{2800, 300, 400, 780}},
        {{-200, 500, 400, 780}, Frame{0, 244, 400, 780}},
        // On a monitor that is gone: centred instead.
        {{4000, 100, 400, 780}, std::nullopt},
        {{-900, -900, 400, 780}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = WindowPlace::restore(c.saved, 400, 780, areas);
        EXPECT_EQ(got, c.want) << WindowPlace::encode(c.saved);
    }
    // The size is today's, whatever was saved; a window taller than the area starts at its top.
    EXPECT_EQ(WindowPlace::restore({10, 500, 400, 300}, 400, 1200, areas),
              (Frame{10, 30, 400, 1200}));
    EXPECT_FALSE(WindowPlace::restore({10, 10, 400, 780}, 400, 780, {}));
}

TEST(TrayStateTest, FollowsTheConnection) {
    struct Case {
        bool connected, busy;
        const char *title, *toggle;
        bool enabled;
        double opacity;
    } cases[] = {
        {false, false, "Отключено", "Подключить", true, 0.45},
        {false, true, "Подключение…", "Подключить", false, 0.7},
        {true, false, "Подключено · Амстердам", "Отключить", true, 1.0},
        // A switch in progress: still connected, the logo stays opaque.
        {true, true, "Подключение…", "Отключить", false, 1.0},
    };
    for (const auto& c : cases) {
        auto t = TrayState::of(c.connected, c.busy, "Амстердам");
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.toggle, c.toggle);
        EXPECT_EQ(t.toggleEnabled, c.enabled) << c.title;
        EXPECT_EQ(t.tooltip, std::string("KAVELOVPN — ") + c.title);
        EXPECT_DOUBLE_EQ(t.opacity, c.opacity) << c.title;
    }
}

// The alpha of the icon's pixel at (x, y) in 128 units.
int alphaAt(cairo_surface_t* s, double x, double y) {
    cairo_surface_flush(s);
    const int size = cairo_image_surface_get_width(s);
    const int px = int(x * size / 128), py = int(y * size / 128);
    const auto* row =
        cairo_image_surface_get_data(s) + std::ptrdiff_t(py) * cairo_image_surface_get_stride(s);
    return int(reinterpret_cast<const uint32_t*>(row)[px] >> 24);
}

TEST(LogoTest, PolygonAtTheThreeOpacities) {
    for (double opacity : {1.0, 0.7, 0.45}) {
        cairo_surface_t* s = Logo::trayIcon(128, opacity);
        const int full = int(std::lround(opacity * 255));
        // Inside the left stem, inside the right stem, on the diagonal.
        for (auto [x, y] : {std::pair{27.0, 100.0}, {100.0, 30.0}, {60.0, 50.0}})
            EXPECT_NEAR(alphaAt(s, x, y), full, 2) << opacity << " at " << x << "," << y;
        // Outside: the corners, the notch between the stems at the top and at the bottom.
        for (auto [x, y] : {std::pair{2.0, 2.0}, {125.0, 125.0}, {66.0, 15.0}, {60.0, 115.0}})
            EXPECT_EQ(alphaAt(s, x, y), 0) << opacity << " at " << x << "," << y;
        cairo_surface_destroy(s);
    }
}

}  // namespace
