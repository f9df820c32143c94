#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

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

TEST(TunHostsResolve, SystemResolverAnswersLocalhostFromTheHostsFile) {
    // Without a hosts-file entry the name would go to the machine's name server.
    std::ifstream hosts("/etc/hosts");
    std::string text((std::istreambuf_iterator<char>(hosts)), {});
    if (!std::regex_search(text, std::regex(R"((^|\n)\s*127\.0\.0\.1\s[^\n#]*\blocalhost\b)")))
        GTEST_SKIP() << "no 127.0.0.1 localhost line in /etc/hosts";
    EXPECT_EQ(TunHosts::lookup4("localhost"), std::vector<std::string>{"127.0.0.1"});
    TunHosts::resolve({"localhost"});
    EXPECT_EQ(TunHosts::known({"localhost", "never-looked-up.example"}),
              (TunHosts::HostMap{{"localhost", {"127.0.0.1"}}}));
}

namespace {
// Stands in for the system resolver: answers from a table that the test changes, and holds
// "slow.example" until the test lets it go.
struct StubResolver {
    std::mutex m;
    std::condition_variable changed;
    std::map<std::string, std::vector<std::string>> answers;
    size_t started = 0;
    size_t waitFor = 0;    // lookups that must have started before the quick ones answer
    bool together = true;  // they all had
    bool slowReleased = false;
    bool slowAnswered = false;

    std::vector<std::string> lookup(const std::string& name) {
        std::unique_lock g(m);
        ++started;
        changed.notify_all();
        if (!changed.wait_for(g, std::chrono::seconds(3), [&] { return started >= waitFor; }))
            together = false;
        if (name == "slow.example") {
            changed.wait_for(g, std::chrono::seconds(20), [&] { return slowReleased; });
            slowAnswered = true;
        }
        return answers[name];
    }
};
}  // namespace

TEST(TunHostsResolve, LookupsRunTogetherFillTheCacheAndOutliveTheWait) {
    auto stub = std::make_shared<StubResolver>();
    TunHosts::useLookupForTesting([stub](const std::string& name) { return stub->lookup(name); });
    struct Restore {
        std::shared_ptr<StubResolver> stub;
        ~Restore() {
            {
                std::lock_guard g(stub->m);
                stub->slowReleased = true;
            }
            stub->changed.notify_all();
            TunHosts::useLookupForTesting(nullptr);
        }
    } restore{stub};

    const std::set<std::string> names = {"a.example", "b.example", "gone.example", "nx.example",
                                         "slow.example"};
    stub->answers = {{"a.example", {"192.0.2.1", "192.0.2.2"}},
                     {"b.example", {"192.0.2.3"}},
                     {"gone.example", {"192.0.2.4"}},
                     {"slow.example", {"192.0.2.5"}}};
    stub->waitFor = names.size();
    TunHosts::resolve(names);
    {
        std::lock_guard g(stub->m);
        EXPECT_TRUE(stub->together) << "the lookups did not run side by side";
        EXPECT_FALSE(stub->slowAnswered) << "resolve waited for the slow lookup";
    }
    EXPECT_EQ(TunHosts::known(names), (TunHosts::HostMap{{"a.example", {"192.0.2.1", "192.0.2.2"}},
                                                         {"b.example", {"192.0.2.3"}},
                                                         {"gone.example", {"192.0.2.4"}}}));

    // The slow answer still lands in the cache after resolve has returned.
    {
        std::lock_guard g(stub->m);
        stub->slowReleased = true;
    }
    stub->changed.notify_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!TunHosts::known({"slow.example"}).count("slow.example") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TunHosts::known({"slow.example"}),
              (TunHosts::HostMap{{"slow.example", {"192.0.2.5"}}}));

    // A newer answer replaces the entry; a failed lookup keeps the earlier one.
    {
        std::lock_guard g(stub->m);
        stub->answers = {{"a.example", {"192.0.2.9"}}};
        stub->waitFor = 0;
    }
    TunHosts::resolve({"a.example", "gone.example"});
    EXPECT_EQ(TunHosts::known({"a.example", "gone.example", "nx.example"}),
              (TunHosts::HostMap{{"a.example", {"192.0.2.9"}}, {"gone.example", {"192.0.2.4"}}}));
}
