// Whole subscription bodies through the parser, each beside a bare JSON parse of the same
// servers written as a JSON subscription.
#include <benchmark/benchmark.h>

#include <string>

#include "subscription/parse.h"
#include "subscription/vless_link.h"
#include "text/base64.h"

namespace {

const char* kCountries[] = {"🇩🇪 Германия", "🇫🇮 Финляндия", "🇳🇱 Нидерланды",
                            "🇺🇸 США",      "🇵🇱 Польша",    "Обход МТС"};

// One complete core configuration as a JSON subscription carries it.
Json entry(int i) {
    std::string n = std::to_string(i);
    Json proxy = {{"tag", "proxy"},
                  {"protocol", "vless"},
                  {"settings",
                   {{"vnext",
                     {{{"address", "198.51.100." + std::to_string(i % 250)},
                       {"port", 443},
                       {"users",
                        {{{"id", "5f1c0d1e-7b3a-4c52-9d0e-" + n},
                          {"encryption", "none"},
                          {"flow", "xtls-rprx-vision"}}}}}}}}},
                  {"streamSettings",
                   {{"network", "tcp"},
                    {"security", "reality"},
                    {"realitySettings",
                     {{"serverName", "www.example.com"},
                      {"fingerprint", "chrome"},
                      {"publicKey", "Qm9vdHN0cmFwS2V5Rm9yUmVhbGl0eVRlc3Rpbmc"},
                      {"shortId", "6ba85179e30d4fc2"},
                      {"spiderX", "/"}}}}}};
    return {
        {"remarks", std::string(kCountries[i % 6]) + " " + n},
        {"log", {{"loglevel", "warning"}}},
        {"dns", {{"servers", {"1.1.1.1", "8.8.8.8"}}}},
        {"inbounds",
         {{{"tag", "socks"},
           {"port", 10808},
           {"listen", "127.0.0.1"},
           {"protocol", "socks"},
           {"settings", {{"udp", true}}},
           {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}},
          {{"tag", "http"}, {"port", 10809}, {"listen", "127.0.0.1"}, {"protocol", "http"}}}},
        {"outbounds",
         {proxy,
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "block"}, {"protocol", "blackhole"}}}},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           {{{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}},
            {{"type", "field"}, {"domain", {"geosite:category-ads-all"}}, {"outboundTag", "block"}},
            {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}}}}}};
}

std::string jsonBody(int count) {
    Json all = Json::array();
    for (int i = 0; i < count; ++i) all.push_back(entry(i));
    return all.dump();
}

std::string link(int i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
        case 0:
            return "vless://5f1c0d1e-7b3a-4c52-9d0e-" + n + "@198.51.100." +
                   std::to_string(i % 250) +
                   ":443?type=tcp&security=reality&sni=www.example.com&fp=chrome&"
                   "pbk=Qm9vdHN0cmFwS2V5Rm9yUmVhbGl0eVRlc3Rpbmc&sid=6ba85179e30d4fc2&"
                   "flow=xtls-rprx-vision&encryption=none#%F0%9F%87%A9%F0%9F%87%AA%20Germany%20" +
                   n;
        case 1:
            return "vless://5f1c0d1e-7b3a-4c52-9d0e-" + n +
                   "@edge.example.net:8443?type=ws&security=tls&host=cdn.example.net&path=%2Fws&"
                   "encryption=none#Нидерланды " +
                   n;
        default:
            return "vless://5f1c0d1e-7b3a-4c52-9d0e-" + n +
                   "@x.example:2053?type=xhttp&security=tls&sni=x.example&path=%2Fxh&mode=auto"
                   "#Обход " +
                   n;
    }
}

struct LinkBodies {
    std::string base64;  // the subscription as served
    std::string json;    // the same servers as a JSON subscription
};

LinkBodies linkBodies(int count) {
    std::string text;
    Json all = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string l = link(i);
        text += l + "\r\n";
        auto p = Sub::fromVless(l, size_t(i));
        Json e = p->config();
        e["remarks"] = p->name;
        all.push_back(std::move(e));
    }
    return {Text::base64Encode(text), all.dump()};
}

void BM_SubParseJson2000(benchmark::State& state) {
    const std::string body = jsonBody(2000);
    for (auto _ : state) {
        auto list = Sub::parse(Sub::maybeBase64(body));
        if (list.size() != 2000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_SubParseJson2000)->Unit(benchmark::kMillisecond);

void BM_BareJsonParse2000(benchmark::State& state) {
    const std::string body = jsonBody(2000);
    for (auto _ : state) {
        Json doc = Json::parse(body);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_BareJsonParse2000)->Unit(benchmark::kMillisecond);

void BM_SubParseBase64Links5000(benchmark::State& state) {
    const LinkBodies bodies = linkBodies(5000);
    for (auto _ : state) {
        auto list = Sub::parse(Sub::maybeBase64(bodies.base64));
        if (list.size() != 5000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodies.base64.size()));
}
BENCHMARK(BM_SubParseBase64Links5000)->Unit(benchmark::kMillisecond);

// The Base64 detection and decoding alone, to tell it apart from the link parser.
void BM_MaybeBase64Links5000(benchmark::State& state) {
    const LinkBodies bodies = linkBodies(5000);
    for (auto _ : state) {
        std::string text = Sub::maybeBase64(bodies.base64);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodies.base64.size()));
}
BENCHMARK(BM_MaybeBase64Links5000)->Unit(benchmark::kMillisecond);

void BM_BareJsonParseOfLinks5000(benchmark::State& state) {
    const LinkBodies bodies = linkBodies(5000);
    for (auto _ : state) {
        Json doc = Json::parse(bodies.json);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bodies.json.size()));
}
BENCHMARK(BM_BareJsonParseOfLinks5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
