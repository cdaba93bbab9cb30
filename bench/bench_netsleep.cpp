// Lateness of the precise sleeper against plain nanosleep (default timer
// slack), for the 1 ms and 5 ms sleeps that pacing uses. Counters: median and
// 99th percentile of (time slept - time asked) in microseconds.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "runtime/nethost.h"

namespace {

void report(benchmark::State& state, std::vector<double>& late_us)
{
    if (late_us.empty())
        return;
    std::sort(late_us.begin(), late_us.end());
    state.counters["late_med_us"] = late_us[late_us.size() / 2];
    state.counters["late_p99_us"] = late_us[std::min(late_us.size() - 1, late_us.size() * 99 / 100)];
    state.counters["late_max_us"] = late_us.back();
}

template <typename Sleep>
void measure(benchmark::State& state, Sleep sleep)
{
    const auto ns = static_cast<uint64_t>(state.range(0));
    std::vector<double> late_us;
    late_us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sleep(ns);
        auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        late_us.push_back(took - static_cast<double>(ns) / 1000.0);
    }
    report(state, late_us);
}

void BM_nanosleep_reference(benchmark::State& state)
{
    // The thread's default slack, whatever an earlier benchmark set.
    prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    measure(state, [](uint64_t ns) {
        timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
        nanosleep(&ts, nullptr);
    });
}

void BM_netsleep(benchmark::State& state)
{
    netsleep* s = netsleep_create();
    if (!s) {
        state.SkipWithError("no sleeper");
        return;
    }
    measure(state, [s](uint64_t ns) { netsleep_wait(s, ns); });
    netsleep_destroy(&s);
}

} // namespace

BENCHMARK(BM_nanosleep_reference)->Arg(1000000)->Arg(5000000)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_netsleep)->Arg(1000000)->Arg(5000000)->Iterations(400)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
