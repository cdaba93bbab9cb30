// How long a trim holds its caller, with a large heap: the allocator as the
// program configures it (four arenas, fixed thresholds), four threads that
// each hold blocks of 64 bytes to 16 KiB, every other one of them freed and
// written again before each trim, so that the trim has that many pages to
// give back. A trim made on the caller (the evaluation's, between its steps)
// beside one asked of the allocator's own thread (a binding's end, the
// node's maintenance pass): the time the caller is held, per trim, and the
// trim's own time on that thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace {

constexpr int heap_threads = 4;

class Heap {
public:
    explicit Heap(size_t bytes)
    {
        in_threads([&](int t) {
            std::mt19937 random(20240700 + t);
            std::uniform_int_distribution<size_t> size(64, 16384);
            size_t taken = 0;
            bool keep = true;
            while (taken < bytes / heap_threads) {
                const size_t n = size(random);
                void* p = std::malloc(n);
                std::memset(p, 1, n);
                (keep ? kept_[t] : holes_[t]).push_back({p, n});
                keep = !keep;
                taken += n;
            }
            for (Block& b : holes_[t])
                std::free(b.address);
        });
    }
    ~Heap()
    {
        for (auto& blocks : kept_)
            for (Block& b : blocks)
                std::free(b.address);
    }
    // Takes the freed blocks again, writes them and frees them: their pages
    // are resident once more, free in the middle of the arenas.
    void dirty()
    {
        in_threads([&](int t) {
            for (Block& b : holes_[t]) {
                b.address = std::malloc(b.size);
                std::memset(b.address, 2, b.size);
            }
            for (Block& b : holes_[t])
                std::free(b.address);
        });
    }

private:
    struct Block {
        void* address;
        size_t size;
    };
    template <typename Work> static void in_threads(Work work)
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < heap_threads; ++t)
            threads.emplace_back(work, t);
        for (std::thread& t : threads)
            t.join();
    }
    std::vector<Block> kept_[heap_threads];
    std::vector<Block> holes_[heap_threads];
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void wait_for_trims(uint64_t n)
{
    while (netplatform_memory_trims() < n)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_trim_on_caller(benchmark::State& state)
{
    netplatform_memory_configure();
    Heap heap(static_cast<size_t>(state.range(0)) << 20);
    double trims_ms = 0;
    for (auto _ : state) {
        heap.dirty();
        const auto start = Clock::now();
        netplatform_memory_trim();
        const double ms = ms_since(start);
        state.SetIterationTime(ms / 1000);
        trims_ms += ms;
    }
    state.counters["heap_mb"] = static_cast<double>(state.range(0));
    state.counters["trim_ms"] = trims_ms / static_cast<double>(state.iterations());
}

void BM_trim_asked(benchmark::State& state)
{
    netplatform_memory_configure();
    Heap heap(static_cast<size_t>(state.range(0)) << 20);
    double trims_ms = 0;
    for (auto _ : state) {
        heap.dirty();
        const uint64_t done = netplatform_memory_trims();
        const auto start = Clock::now();
        netplatform_memory_trim_later();
        state.SetIterationTime(ms_since(start) / 1000);
        wait_for_trims(done + 1);
        trims_ms += ms_since(start);
    }
    state.counters["heap_mb"] = static_cast<double>(state.range(0));
    state.counters["trim_ms"] = trims_ms / static_cast<double>(state.iterations());
}

} // namespace

// The caller's time is the iteration's; trim_ms is the trim's own.
BENCHMARK(BM_trim_on_caller)->Arg(256)->Arg(1024)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_trim_asked)->Arg(256)->Arg(1024)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
