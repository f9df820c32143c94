// Share links of the kinds a subscription carries; a subscription holds a few thousand.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "subscription/vless_link.h"

namespace {

std::vector<std::string> links() {
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i) {
        std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                out.push_back("vless://5f1c0d1e-7b3a-4c52-9d0e-" + n + "@198.51.100." +
                              std::to_string(i % 250) +
                              ":443?type=tcp&security=reality&sni=www.example.com&fp=chrome&"
                              "pbk=Qm9vdHN0cmFwS2V5Rm9yUmVhbGl0eVRlc3Rpbmc&sid=6ba85179e30d4fc2&"
                              "flow=xtls-rprx-vision&encryption=none#%F0%9F%87%A9%F0%9F%87%AA%20"
                              "Germany%20" +
                              n);
                break;
            case 1:
                out.push_back("vless://5f1c0d1e-7b3a-4c52-9d0e-" + n +
                              "@edge.example.net:8443?type=ws&security=tls&host=cdn.example.net&"
                              "path=/ws путь&encryption=none#Нидерланды " +
                              n);
                break;
            default:
                out.push_back("vless://5f1c0d1e-7b3a-4c52-9d0e-" + n +
                              "@[2001:db8::" + std::to_string(i % 9999) +
                              "]:2053?type=xhttp&security=tls&sni=x.example&path=%2Fxh&mode=auto");
        }
    }
    return out;
}

void BM_FromVless5000(benchmark::State& state) {
    const std::vector<std::string> all = links();
    for (auto _ : state) {
        size_t index = 0;
        for (const std::string& l : all) {
            auto p = Sub::fromVless(l, index++);
            benchmark::DoNotOptimize(p);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_FromVless5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
