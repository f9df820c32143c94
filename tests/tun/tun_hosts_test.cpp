#include <gtest/gtest.h>

#include "tun/tun_hosts.h"

namespace {
std::set<std::string> domainsOf(const char* text) {
    auto v = J::parse(text);
    EXPECT_TRUE(v) << text;
    return TunHosts::domains(v.value_or(Json()));
}
using Names = std::set<std::string>;
}  // namespace

TEST(TunHostsDomains, NamesOfBothPasses) {
    struct {
        const char* what;
        const char* config;
        Names names;
    } cases[] = {
        {"vnext, servers and the plain address",
         R"({"outbounds":[
            {"protocol":"vless","settings":{"vnext":[{"address":"A.Example.ORG"},{"address":""},
                                                     {"address":"b.example"}]}},
            {"protocol":"trojan","settings":{"servers":[{"address":"c.example"},"x",{"port":1}]}},
            {"protocol":"freedom","settings":{"address":"d.example","vnext":{"address":"no"}}}]})",
         {"a.example.org", "b.example", "c.example", "d.example"}},
        {"IP literals are no names",
         R"({"outbounds":[{"settings":{"vnext":[
            {"address":"192.0.2.1"},{"address":"2001:db8::1"},{"address":"::ffff:192.0.2.1"},
            {"address":"e.example"}]}}]})",
         {"e.example"}},
        {"Cyrillic names are lower-cased too",
         R"({"outbounds":[{"settings":{"address":"Сервер.РФ"}}]})",
         {"сервер.рф"}},
        {"xhttp download addresses",
         R"({"outbounds":[{"streamSettings":{"xhttpSettings":{
            "downloadSettings":{"address":"dl.example"},
            "extra":{"downloadSettings":{"address":"Extra.example"}}}}}]})",
         {"dl.example", "extra.example"}},
        {"splithttp only when xhttp is absent",
         R"({"outbounds":[
            {"streamSettings":{"splithttpSettings":{"downloadSettings":{"address":"s.example"}}}},
            {"streamSettings":{"xhttpSettings":null,
                               "splithttpSettings":{"downloadSettings":{"address":"no.example"}}}}]})",
         {"s.example"}},
        {"no outbounds", R"({"routing":{}})", {}},
        {"outbounds not an array", R"({"outbounds":{"settings":{"address":"x.example"}}})", {}},
        {"wrong types everywhere",
         R"({"outbounds":[1,"x",{"settings":[]},{"settings":{"vnext":5}},
            {"streamSettings":{"xhttpSettings":{"downloadSettings":"a","extra":3}}}]})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(domainsOf(c.config), c.names);
    }
    EXPECT_EQ(TunHosts::domains(Json::array()), Names{});
}
