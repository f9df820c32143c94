// The window's navigation rules and drag region, the status item's texts, and the logo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/logo.h"
#include "app/page_policy.h"
#include "app/tray_state.h"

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
        {"#settings", Navigation::stay},
        {"https://kavelo.example/pay", Navigation::external},
        {"HTTP://kavelo.example/", Navigation::external},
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
    const auto* row = cairo_image_surface_get_data(s) + py * cairo_image_surface_get_stride(s);
    return int(reinterpret_cast<const uint32_t*>(row)[px] >> 24);
}

TEST(LogoTest, PolygonAtTheThreeOpacities) {
    for (double opacity : {1.0, 0.7, 0.45}) {
        cairo_surface_t* s = Logo::trayIcon(128, opacity);
        const int full = int(opacity * 255 + 0.5);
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
