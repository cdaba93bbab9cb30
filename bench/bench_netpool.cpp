// Pool allocate/free against the C heap for the same sizes in the same run.
//
// Each iteration allocates a batch of 32 blocks and frees them again, so the
// pool's index holds a realistic number of blocks. Pool blocks come back
// zeroed; the reference rows are plain malloc/free and malloc + memset/free
// (the fair comparison for a zeroed block).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "runtime/netpool.h"

namespace {

constexpr int batch = 32;

void BM_pool_heap(benchmark::State& state)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    netpool_desc desc{0, 32, 0};
    netpool* pool = netpool_create(&desc);
    void* blocks[batch];
    for (auto _ : state) {
        for (auto& b : blocks)
            b = netpool_alloc(pool, n);
        benchmark::DoNotOptimize(blocks);
        for (auto& b : blocks)
            netpool_free(pool, &b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    netpool_destroy(&pool);
}

void BM_pool_bitmap(benchmark::State& state)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    netpool_desc desc{64u << 20, 32, NETPOOL_FLAG_BITMAP};
    netpool* pool = netpool_create(&desc);
    void* blocks[batch];
    for (auto _ : state) {
        for (auto& b : blocks)
            b = netpool_alloc(pool, n);
        benchmark::DoNotOptimize(blocks);
        for (auto& b : blocks)
            netpool_free(pool, &b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    netpool_destroy(&pool);
}

void BM_malloc_free(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    void* blocks[batch];
    for (auto _ : state) {
        for (auto& b : blocks)
            b = std::malloc(n);
        benchmark::DoNotOptimize(blocks);
        for (auto& b : blocks)
            std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_malloc_zeroed_free(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    void* blocks[batch];
    for (auto _ : state) {
        for (auto& b : blocks) {
            b = std::malloc(n);
            std::memset(b, 0, n);
        }
        benchmark::DoNotOptimize(blocks);
        for (auto& b : blocks)
            std::free(b);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

} // namespace

#define SIZES Arg(64)->Arg(256)->Arg(4096)->Arg(65536)
BENCHMARK(BM_pool_heap)->SIZES;
BENCHMARK(BM_pool_bitmap)->SIZES;
BENCHMARK(BM_malloc_free)->SIZES;
BENCHMARK(BM_malloc_zeroed_free)->SIZES;

BENCHMARK_MAIN();
