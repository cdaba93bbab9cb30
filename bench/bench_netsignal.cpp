// Signal emit against a plain callback list in the same run.
//
// One emit calls every connected callback on the emitting thread; the rows
// count emits per second with 1 and 8 callbacks connected. The reference
// rows call the same callbacks through a vector of function pointers guarded
// by a shared mutex (the usual hand-made observer list), and with no guard
// at all (the cost of the calls alone).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"

namespace {

// Each thread counts its own calls, so threaded rows share no counter.
thread_local uint64_t calls = 0;

int32_t count_cb(uint32_t, const void*, uint64_t length, uint64_t, uint64_t, void** words)
{
    (void)words;
    calls += length;
    return 0;
}

// Signals made once in main: "bench.signal.1" and "bench.signal.8" with that
// many callbacks connected.
netxid signal_name(int callbacks)
{
    netxid name;
    netxid_format(&name, "bench.signal.%d", callbacks);
    return name;
}

void BM_signal_emit(benchmark::State& state)
{
    const int callbacks = static_cast<int>(state.range(0));
    netxid name = signal_name(callbacks);
    calls = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(netsignal_emit(&name, 1, nullptr, 1, 0, 0));
    if (calls != static_cast<uint64_t>(state.iterations()) * callbacks)
        state.SkipWithError("callbacks missed");
    state.SetItemsProcessed(state.iterations());
}

struct plain_entry {
    netsignal_fn fn;
    void* words[2];
};

void BM_locked_vector_emit(benchmark::State& state)
{
    const int callbacks = static_cast<int>(state.range(0));
    std::shared_mutex lock;
    std::vector<plain_entry> list(callbacks, plain_entry{&count_cb, {nullptr, nullptr}});
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> g(lock);
        int32_t result = -100;
        for (auto& e : list) {
            int32_t r = e.fn(1, nullptr, 1, 0, 0, e.words);
            if (r != 4)
                result = r;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_plain_vector_emit(benchmark::State& state)
{
    const int callbacks = static_cast<int>(state.range(0));
    std::vector<plain_entry> list(callbacks, plain_entry{&count_cb, {nullptr, nullptr}});
    for (auto _ : state) {
        int32_t result = -100;
        for (auto& e : list) {
            benchmark::DoNotOptimize(e.fn);
            int32_t r = e.fn(1, nullptr, 1, 0, 0, e.words);
            if (r != 4)
                result = r;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_signal_emit)->Arg(1)->Arg(8);
BENCHMARK(BM_locked_vector_emit)->Arg(1)->Arg(8);
BENCHMARK(BM_plain_vector_emit)->Arg(1)->Arg(8);
BENCHMARK(BM_signal_emit)->Arg(1)->Arg(8)->Threads(4)->UseRealTime();

int main(int argc, char** argv)
{
    netclock_init();
    netxid scheduler;
    netxid_from_str(&scheduler, NETSCHED_DEFAULT_NAME);
    if (netsched_registry_create() != netresult_ok || netsched_create(&scheduler) != 0 ||
        netpool_registry_init(0) != netresult_ok || netsignal_registry_create() != netresult_ok)
        return 1;
    for (int callbacks : {1, 8}) {
        netxid name = signal_name(callbacks);
        netsignal_create(&name);
        for (int i = 0; i < callbacks; ++i) {
            netcallback_spec spec = netcallback_make(&count_cb, nullptr);
            netsignal_connect(&name, &spec);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    netsignal_registry_destroy();
    netpool_registry_term();
    netsched_registry_destroy();
    return 0;
}
