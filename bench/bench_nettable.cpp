// Object-table look-ups while one thread inserts and removes, against a
// reference map in the same run.
//
// Each row runs N reading threads (1, 2 and one per processor) that look up
// random names of a table of 1024 live items with the core's pattern (lock,
// find, skip deleted, reader reference, unlock, touch the item, release),
// while a writer thread keeps inserting and removing 64 other names. The
// counter ratio_to_one_thread compares the row's look-ups per second with
// the one-thread row of the same kind. The reference rows do the same on a
// std::map under a std::shared_mutex with a shared_ptr per item (the usual
// hand-made way to keep an item alive after the lock is left).
//
// The single-thread rows (BM_single_*) measure the table's own operations on
// a list index of 64 items and a tree index of 1024: look-ups, inserts,
// removals (nettable_remove) and walks (nettable_next with hold), each in
// items per second. They use nothing but the table's interface, so the same
// file built against an earlier table compares the two in one session.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/nettable.h"

namespace {

constexpr int live_items = 1024;
constexpr int churn_names = 64;

struct item {
    nettable_item hdr;
    uint64_t value;
};

std::vector<netxid> names(const char* prefix, int n)
{
    std::vector<netxid> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        netxid_format(&out[static_cast<size_t>(i)], "%s%d", prefix, i);
    return out;
}

// One thread's cheap random index.
uint32_t next_index(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

struct table_run {
    nettable* table = nullptr;
    std::vector<netxid> live;
    std::vector<netxid> churn;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::thread writer;
    std::chrono::steady_clock::time_point start;
    std::atomic<uint64_t> lookups{0};   // iterations of all reading threads
    std::atomic<int> finished{0};       // reading threads that added theirs
};
table_run* table_state = nullptr;
double table_one_thread_rate = 0;

void BM_table_lookup(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        table_state = new table_run();
        nettable_desc d{};
        d.item_size = sizeof(item);
        d.flags = NETTABLE_TREE_INDEX;
        table_state->table = nettable_create(&d);
        table_state->live = names("live.", live_items);
        table_state->churn = names("churn.", churn_names);
        for (auto& n : table_state->live)
            nettable_insert(table_state->table, &n, nullptr, nullptr, nullptr, 0);
        table_state->writer = std::thread([run = table_state] {
            uint32_t r = 7;
            while (!run->stop.load(std::memory_order_relaxed)) {
                netxid& n = run->churn[next_index(r) % churn_names];
                nettable_insert(run->table, &n, nullptr, nullptr, nullptr, 0);
                nettable_remove(run->table, n.raw);
                run->writes.fetch_add(1, std::memory_order_relaxed);
            }
        });
        table_state->start = std::chrono::steady_clock::now();
    }
    // Thread 0 sets up before the loop's start barrier; the others look
    // only once inside the loop.
    table_run* run = nullptr;
    uint32_t r = static_cast<uint32_t>(state.thread_index()) * 2654435761u + 1;
    uint64_t found = 0;
    for (auto _ : state) {
        if (!run)
            run = table_state;
        const netxid& n = run->live[next_index(r) % live_items];
        nettable_lock(run->table);
        nettable_item* it = nettable_find(run->table, n.raw);
        if (!it || nettable_item_is_deleted(it)) {
            nettable_unlock(run->table);
            continue;
        }
        nettable_read_lock(run->table);
        nettable_unlock(run->table);
        found += reinterpret_cast<item*>(it)->value + 1;
        nettable_release_reader(run->table);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
    auto end = std::chrono::steady_clock::now();
    run = table_state;
    run->lookups.fetch_add(state.iterations());
    run->finished.fetch_add(1);
    if (state.thread_index() == 0) {
        while (run->finished.load() != state.threads())
            std::this_thread::yield();
        double seconds = std::chrono::duration<double>(end - run->start).count();
        run->stop = true;
        run->writer.join();
        state.counters["writer_ops_per_s"] = static_cast<double>(run->writes.load()) / seconds;
        double rate = static_cast<double>(run->lookups.load()) / seconds;
        state.counters["lookups_per_s"] = rate;
        if (state.threads() == 1)
            table_one_thread_rate = rate;
        state.counters["ratio_to_one_thread"] = table_one_thread_rate > 0 ? rate / table_one_thread_rate : 0;
        nettable_destroy(&run->table);
        delete run;
        table_state = nullptr;
    }
}

// Reference: std::map of shared_ptr under a shared_mutex.
struct ref_item {
    uint64_t value = 0;
};
struct map_run {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<ref_item>> map;
    std::vector<std::string> live;
    std::vector<std::string> churn;
    std::atomic<bool> stop{false};
    std::thread writer;
    std::chrono::steady_clock::time_point start;
    std::atomic<uint64_t> lookups{0};
    std::atomic<int> finished{0};
};
map_run* map_state = nullptr;
double map_one_thread_rate = 0;

void BM_reference_shared_mutex_map_lookup(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        map_state = new map_run();
        for (int i = 0; i < live_items; ++i) {
            map_state->live.push_back("live." + std::to_string(i));
            map_state->map[map_state->live.back()] = std::make_shared<ref_item>();
        }
        for (int i = 0; i < churn_names; ++i)
            map_state->churn.push_back("churn." + std::to_string(i));
        map_state->writer = std::thread([run = map_state] {
            uint32_t r = 7;
            while (!run->stop.load(std::memory_order_relaxed)) {
                const std::string& n = run->churn[next_index(r) % churn_names];
                {
                    std::unique_lock<std::shared_mutex> g(run->lock);
                    run->map[n] = std::make_shared<ref_item>();
                }
                std::unique_lock<std::shared_mutex> g(run->lock);
                run->map.erase(n);
            }
        });
        map_state->start = std::chrono::steady_clock::now();
    }
    map_run* run = nullptr;
    uint32_t r = static_cast<uint32_t>(state.thread_index()) * 2654435761u + 1;
    uint64_t found = 0;
    for (auto _ : state) {
        if (!run)
            run = map_state;
        const std::string& n = run->live[next_index(r) % live_items];
        std::shared_ptr<ref_item> held;
        {
            std::shared_lock<std::shared_mutex> g(run->lock);
            auto it = run->map.find(n);
            if (it == run->map.end())
                continue;
            held = it->second;
        }
        found += held->value + 1;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
    auto end = std::chrono::steady_clock::now();
    run = map_state;
    run->lookups.fetch_add(state.iterations());
    run->finished.fetch_add(1);
    if (state.thread_index() == 0) {
        while (run->finished.load() != state.threads())
            std::this_thread::yield();
        double seconds = std::chrono::duration<double>(end - run->start).count();
        run->stop = true;
        run->writer.join();
        double rate = static_cast<double>(run->lookups.load()) / seconds;
        state.counters["lookups_per_s"] = rate;
        if (state.threads() == 1)
            map_one_thread_rate = rate;
        state.counters["ratio_to_one_thread"] = map_one_thread_rate > 0 ? rate / map_one_thread_rate : 0;
        delete run;
        map_state = nullptr;
    }
}

// Single-thread rows. Argument 0: the index (0 list, 1 tree).

constexpr int batch = 256;

struct single_table {
    nettable* table = nullptr;
    std::vector<netxid> live;
    std::vector<netxid> extra;
    explicit single_table(int64_t tree)
    {
        nettable_desc d{};
        d.item_size = sizeof(item);
        d.flags = tree ? NETTABLE_TREE_INDEX : 0;
        table = nettable_create(&d);
        live = names("live.", tree ? live_items : 64);
        extra = names("extra.", batch);
        for (auto& n : live)
            nettable_insert(table, &n, nullptr, nullptr, nullptr, 0);
    }
    ~single_table() { nettable_destroy(&table); }
    // Removes the batch of extra names and frees what the removals left, so
    // the timed part neither meets them nor competes with their collection.
    void remove_extra_and_collect()
    {
        for (auto& n : extra)
            nettable_remove(table, n.raw);
        while (nettable_collect(table)) {
        }
    }
};

void BM_single_lookup(benchmark::State& state)
{
    single_table s(state.range(0));
    uint32_t r = 1;
    uint64_t found = 0;
    const auto n = static_cast<uint32_t>(s.live.size());
    for (auto _ : state) {
        nettable_item* it = nettable_find_live(s.table, s.live[next_index(r) % n].raw);
        if (it) {
            found += reinterpret_cast<item*>(it)->value + 1;
            nettable_release_reader(s.table);
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

// Inserts a batch of new names (timed), then removes them (not timed).
void BM_single_insert(benchmark::State& state)
{
    single_table s(state.range(0));
    for (auto _ : state) {
        for (auto& n : s.extra)
            nettable_insert(s.table, &n, nullptr, nullptr, nullptr, 0);
        state.PauseTiming();
        s.remove_extra_and_collect();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// Removes a batch of names (timed) that were inserted untimed.
void BM_single_remove(benchmark::State& state)
{
    single_table s(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        while (nettable_collect(s.table)) {
        }
        for (auto& n : s.extra)
            nettable_insert(s.table, &n, nullptr, nullptr, nullptr, 0);
        state.ResumeTiming();
        for (auto& n : s.extra)
            nettable_remove(s.table, n.raw);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// A full walk with hold; items visited per second.
void BM_single_walk(benchmark::State& state)
{
    single_table s(state.range(0));
    uint64_t visited = 0;
    for (auto _ : state)
        for (nettable_item* it = nettable_next(s.table, nullptr, 1); it; it = nettable_next(s.table, it, 1))
            ++visited;
    benchmark::DoNotOptimize(visited);
    state.SetItemsProcessed(static_cast<int64_t>(visited));
}

void thread_counts(benchmark::internal::Benchmark* b)
{
    b->Threads(1)->Threads(2);
    int all = static_cast<int>(netplatform_cpu_count());
    if (all > 2)
        b->Threads(all);
    b->UseRealTime()->MinTime(0.5);
}

BENCHMARK(BM_single_lookup)->ArgName("tree")->Arg(0)->Arg(1);
BENCHMARK(BM_single_insert)->ArgName("tree")->Arg(0)->Arg(1);
BENCHMARK(BM_single_remove)->ArgName("tree")->Arg(0)->Arg(1);
BENCHMARK(BM_single_walk)->ArgName("tree")->Arg(0)->Arg(1);
BENCHMARK(BM_table_lookup)->Apply(thread_counts);
BENCHMARK(BM_reference_shared_mutex_map_lookup)->Apply(thread_counts);

} // namespace

BENCHMARK_MAIN();
