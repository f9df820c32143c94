// Starting a child from a process whose memory is in use, as the application's is (the page, a
// long server list): the time until the child runs its program grows with the parent's memory
// when the child is a fork, and should not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

void SpawnWithTouchedMemory(benchmark::State& state) {
    std::vector<char> heap(size_t(state.range(0)) << 20, 1);
    benchmark::DoNotOptimize(heap.data());
    Process::Options o;
    o.executable = "/bin/true";
    for (auto _ : state) {
        std::string error;
        auto p = Process::spawn(o, error);
        if (!p) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        p->waitFor(std::chrono::seconds(5));
        state.ResumeTiming();
    }
}
BENCHMARK(SpawnWithTouchedMemory)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
