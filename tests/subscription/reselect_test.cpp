#include "subscription/reselect.h"

#include <gtest/gtest.h>

namespace {

ProfilePtr server(const std::string& tag, const std::string& name, const std::string& host,
                  const std::string& sid = "a") {
    auto p = std::make_shared<Profile>();
    p->tag = tag;
    p->name = name;
    p->pingHost = host;
    p->setConfig({{"outbounds", {{{"protocol", "vless"}, {"sid", sid}}}}});
    return p;
}

TEST(SubReselect, RulesInOrder) {
    const std::vector<ProfilePtr> old = {
        server("p0", "Германия", "de.example"),
        server("p1", "Финляндия", "fi.example"),
    };
    const struct {
        const char* what;
        const char* selected;
        std::vector<ProfilePtr> fresh;
        const char* expected;
    } cases[] = {
        {"automatic modes stay", "auto-bypass", {}, "auto-bypass"},
        {"auto-direct stays", "auto-direct", {}, "auto-direct"},
        {"unknown tag", "p7", {server("p7", "Германия", "de.example")}, "auto"},
        {"rule 1: key and name beat a mere name",
         "p0",
         {server("p0", "Германия", "other.example"), server("p1", "Германия", "de.example")},
         "p1"},
        {"rule 2: same tag and name when the key changed",
         "p0",
         {server("p1", "Германия", "x.example"), server("p0", "Германия", "y.example")},
         "p0"},
        {"rule 3: same name anywhere",
         "p1",
         {server("p0", "Германия", "de.example"), server("p5", "Финляндия", "new.example")},
         "p5"},
        {"rule 3 before rule 4: the same name beats a renamed server with the same key",
         "p1",
         {server("p0", "Finland 2", "fi.example"), server("p5", "Финляндия", "new.example")},
         "p5"},
        {"rule 4: renamed, same key",
         "p1",
         {server("p0", "Германия", "de.example"), server("p3", "Finland 2", "fi.example")},
         "p3"},
        {"rule 4 refuses a notice", "p1", {server("p3", "Осталось 3 дня", "fi.example")}, "auto"},
        {"names compare exactly",
         "p1",
         {server("p0", "финляндия", "elsewhere.example"), server("p1", "🇫🇮 Финляндия", "z")},
         "auto"},
        {"configuration is part of the key",
         "p0",
         {server("p0", "Germany", "de.example", "b")},
         "auto"},
        {"gone", "p0", {}, "auto"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sub::reselect(c.selected, old, c.fresh), c.expected) << c.what;
}

}  // namespace
