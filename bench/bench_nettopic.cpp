// Topic throughput and latency, beside a reference broadcast made of a
// mutex, a condition variable and a deque drained by one thread (what a
// plain C++ program would write), in the same run.
//
// Throughput rows: P publisher threads post 20000 messages of 16 bytes per
// iteration to a topic with S subscribers and the iteration ends when every
// subscriber has every message; items/s counts published messages. The
// counters lat_p50_us and lat_p99_us are the time from publish to the first
// subscriber's call under that load.
//
// Latency rows: each of P publishers posts one message at a time and waits
// until all S subscribers have it before the next; the counters are the
// median and 99th percentile of that round trip, the end-to-end latency of
// one message.
//
// The topic runs the way the daemon host makes its topics: mailbox on the
// default pool, drained by its own thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"

namespace {

constexpr uint32_t per_iteration = 20000;
constexpr uint32_t pings = 200;
constexpr size_t samples_max = 1u << 20;

struct payload {
    uint64_t sent_ns;
    uint32_t publisher;
    uint32_t index;
};

// What every subscriber does: count, and the first one keeps latencies.
struct sink {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> seen[4] = {};    // per publisher, summed over subscribers
    std::vector<uint64_t> latencies;       // first subscriber only
    bool record = false;

    void take(const void* data, uint64_t length, bool first)
    {
        payload p;
        if (length != sizeof p)
            return;
        std::memcpy(&p, data, sizeof p);
        if (first && record && latencies.size() < samples_max)
            latencies.push_back(nettime_mono_ns() - p.sent_ns);
        seen[p.publisher & 3].fetch_add(1, std::memory_order_release);
        delivered.fetch_add(1, std::memory_order_release);
    }
};

struct subscriber_ctx {
    sink* s;
    bool first;
};

int topic_cb(const netqueue_entry* message, void** words)
{
    auto* c = static_cast<subscriber_ctx*>(words[0]);
    c->s->take(message->payload, message->length, c->first);
    return 0;
}

netxid named(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

// The runtime pieces a topic needs, made once per benchmark row.
struct topic_channel {
    netxid name = named("bench.topic");
    std::vector<subscriber_ctx> ctx;

    topic_channel(sink* s, int subscribers)
    {
        netclock_init();
        netseq_init();
        netxid sched = named(NETSCHED_DEFAULT_NAME);
        netsched_registry_create();
        netsched_create(&sched);
        netpool_registry_init(0);
        nettopic_registry_create();
        nettopic_desc d{};
        d.pool_name = named(NETPOOL_DEFAULT_NAME);
        d.value = 2;
        nettopic_create(&name, &d);
        ctx.resize(subscribers);
        for (int i = 0; i < subscribers; ++i) {
            ctx[i] = subscriber_ctx{s, i == 0};
            netcallback_spec spec = netcallback_make(&topic_cb, &ctx[i]);
            nettopic_subscribe(&name, &spec);
        }
    }
    ~topic_channel()
    {
        nettopic_remove(&name);
        nettopic_registry_destroy();
        netpool_registry_term();
        netsched_registry_destroy();
        netseq_term();
    }
    bool publish(const payload& p)
    {
        nettopic_message m{1, 0, sizeof p, &p};
        return nettopic_publish(&name, &m) != 0;
    }
};

// The reference: one lock, one condition variable, a deque of copied
// messages, one delivery thread calling every subscriber.
struct reference_channel {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::vector<uint8_t>> messages;
    bool stop = false;
    sink* s;
    int subscribers;
    std::thread thread;

    reference_channel(sink* target, int n) : s(target), subscribers(n)
    {
        thread = std::thread([this] {
            std::unique_lock<std::mutex> g(lock);
            for (;;) {
                wake.wait(g, [this] { return stop || !messages.empty(); });
                if (messages.empty())
                    return;
                std::vector<uint8_t> m = std::move(messages.front());
                messages.pop_front();
                g.unlock();
                for (int i = 0; i < subscribers; ++i)
                    s->take(m.data(), m.size(), i == 0);
                g.lock();
            }
        });
    }
    ~reference_channel()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    bool publish(const payload& p)
    {
        std::vector<uint8_t> bytes(sizeof p);
        std::memcpy(bytes.data(), &p, sizeof p);
        {
            std::lock_guard<std::mutex> g(lock);
            messages.push_back(std::move(bytes));
        }
        wake.notify_one();
        return true;
    }
};

void wait_for(const std::atomic<uint64_t>& counter, uint64_t target)
{
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

void percentiles(benchmark::State& state, std::vector<uint64_t>& ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    state.counters["lat_p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    state.counters["lat_p99_us"] = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
}

template <typename Channel>
void throughput(benchmark::State& state)
{
    const int publishers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    sink s;
    s.record = true;
    s.latencies.reserve(samples_max);
    Channel ch(&s, subscribers);
    const uint32_t each = per_iteration / publishers;
    uint64_t expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p)
            threads.emplace_back([&, p] {
                for (uint32_t i = 0; i < each; ++i) {
                    payload m{nettime_mono_ns(), static_cast<uint32_t>(p), i};
                    while (!ch.publish(m))
                        std::this_thread::yield();
                }
            });
        for (auto& t : threads)
            t.join();
        expected += static_cast<uint64_t>(each) * publishers * subscribers;
        wait_for(s.delivered, expected);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * each * publishers);
    percentiles(state, s.latencies);
}

template <typename Channel>
void latency(benchmark::State& state)
{
    const int publishers = static_cast<int>(state.range(0));
    const int subscribers = static_cast<int>(state.range(1));
    sink s;
    Channel ch(&s, subscribers);
    std::vector<std::vector<uint64_t>> rounds(publishers);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p)
            threads.emplace_back([&, p] {
                for (uint32_t i = 0; i < pings; ++i) {
                    uint64_t target = s.seen[p].load(std::memory_order_acquire) + subscribers;
                    uint64_t start = nettime_mono_ns();
                    payload m{start, static_cast<uint32_t>(p), i};
                    while (!ch.publish(m))
                        std::this_thread::yield();
                    wait_for(s.seen[p], target);
                    rounds[p].push_back(nettime_mono_ns() - start);
                }
            });
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * pings * publishers);
    std::vector<uint64_t> all;
    for (auto& r : rounds)
        all.insert(all.end(), r.begin(), r.end());
    percentiles(state, all);
}

void BM_topic_throughput(benchmark::State& state) { throughput<topic_channel>(state); }
void BM_reference_throughput(benchmark::State& state) { throughput<reference_channel>(state); }
void BM_topic_latency(benchmark::State& state) { latency<topic_channel>(state); }
void BM_reference_latency(benchmark::State& state) { latency<reference_channel>(state); }

void shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"pub", "sub"})->Args({1, 1})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_topic_throughput)->Apply(shapes);
BENCHMARK(BM_reference_throughput)->Apply(shapes);
BENCHMARK(BM_topic_latency)->Apply(shapes);
BENCHMARK(BM_reference_latency)->Apply(shapes);

} // namespace

BENCHMARK_MAIN();
