// links: appservices
// The worker queue of the object layer beside a plain std::mutex +
// std::condition_variable queue that hands out one item per wake: items per
// second and post-to-delivery latency (p50, p99) with 1 and 4 posting threads,
// posting as fast as they can (second argument 0: the latency then counts the
// backlog) or one item every 100 us each (the latency of a queue that keeps
// up).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "services/event_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int burst_items = 20000;
constexpr int paced_items = 2000;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::shared_ptr<ZTBuffer> stamped()
{
    int64_t t = now_ns();
    return std::make_shared<ZTBuffer>(nullptr, 0, 0, &t, sizeof t);
}

// Records the latency of every item and wakes the benchmark when all came.
struct Sink {
    std::vector<int64_t> latencies;
    size_t expected = 0;
    std::atomic<size_t> count{0};
    std::mutex mutex;
    std::condition_variable done;

    void reset(size_t n)
    {
        latencies.clear();
        latencies.reserve(n);
        expected = n;
        count = 0;
    }
    void take(const ZTBuffer& b)
    {
        int64_t t;
        std::memcpy(&t, b.payload.data(), sizeof t);
        latencies.push_back(now_ns() - t); // only the worker thread writes
        if (++count == expected) {
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_all();
        }
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return count >= expected; });
    }
};

struct Listener : IZTAsyncQueue {
    Sink* sink;
    void on_item(std::shared_ptr<ZTBuffer> item) override { sink->take(*item); }
};

// The reference: one item per lock and wake.
class PlainQueue {
public:
    explicit PlainQueue(Sink* sink) : sink_(sink), worker_([this] { run(); }) {}
    ~PlainQueue()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        worker_.join();
    }
    void post(std::shared_ptr<ZTBuffer> item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !running_ || !items_.empty(); });
            if (!running_)
                return;
            auto item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            sink_->take(*item);
            lock.lock();
        }
    }

    Sink* sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<ZTBuffer>> items_;
    bool running_ = true;
    std::thread worker_;
};

template <typename Post>
void run_posters(int threads, int items, std::chrono::microseconds pace, Post post)
{
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            auto next = Clock::now();
            for (int i = 0; i < items; ++i) {
                if (pace.count()) {
                    next += pace;
                    std::this_thread::sleep_until(next);
                }
                post(stamped());
            }
        });
    for (auto& p : posters)
        p.join();
}

// Each iteration: every poster thread posts its items, then the sink waits
// for all of them. Reports items/s and the latency percentiles.
template <typename Queue>
void measure(benchmark::State& state, Sink& sink, Queue& queue)
{
    int threads = static_cast<int>(state.range(0));
    std::chrono::microseconds pace(state.range(1));
    int items = pace.count() ? paced_items : burst_items;
    std::vector<int64_t> all;
    for (auto _ : state) {
        sink.reset(static_cast<size_t>(threads) * items);
        run_posters(threads, items, pace, [&](std::shared_ptr<ZTBuffer> b) { queue.post(std::move(b)); });
        sink.wait();
        all.insert(all.end(), sink.latencies.begin(), sink.latencies.end());
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
    state.counters["p50_us"] = all[all.size() / 2] / 1000.0;
    state.counters["p99_us"] = all[all.size() * 99 / 100] / 1000.0;
}

void BM_ZTAsyncQueue(benchmark::State& state)
{
    Sink sink;
    auto listener = std::make_shared<Listener>();
    listener->sink = &sink;
    ZTAsyncQueue queue;
    queue.subscribe(listener);
    queue.start();
    measure(state, sink, queue);
    queue.stop();
}

void BM_PlainQueue(benchmark::State& state)
{
    Sink sink;
    PlainQueue queue(&sink);
    measure(state, sink, queue);
}

BENCHMARK(BM_ZTAsyncQueue)->ArgsProduct({{1, 4}, {0, 100}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQueue)->ArgsProduct({{1, 4}, {0, 100}})->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
