// Scheduler lateness against plain threads in the same run.
//
// Rows report counters in microseconds: median and 99th percentile of how
// late a callback ran after the time it was due.
//   - timer_task_10ms: a scheduler task added with a 10 ms delay;
//   - nettimer_10ms: a one-shot nettimer of 10 ms;
//   - woken_task: a parked task re-armed with delay 0 (the wake of a queue
//     post or a collector);
//   - the reference rows: a thread blocked in condition_variable::wait_until
//     for the same 10 ms, and a thread woken through a condition variable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/timer.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace {

using steady = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

void report(benchmark::State& state, std::vector<double>& late_us)
{
    if (late_us.empty())
        return;
    std::sort(late_us.begin(), late_us.end());
    state.counters["median_late_us"] = late_us[late_us.size() / 2];
    state.counters["p99_late_us"] = late_us[std::min(late_us.size() - 1, late_us.size() * 99 / 100)];
    state.counters["max_late_us"] = late_us.back();
}

// A callback that stamps when it ran and lets the bench thread go on.
struct stamp {
    std::mutex lock;
    std::condition_variable cv;
    int64_t ran_ns = 0;
    bool done = false;

    void mark()
    {
        int64_t t = now_ns();
        std::lock_guard<std::mutex> g(lock);
        ran_ns = t;
        done = true;
        cv.notify_one();
    }
    int64_t wait()
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [this] { return done; });
        done = false;
        return ran_ns;
    }
};

int stamp_task(const netxid*, uint64_t, const netxid*, const netxid*, void** context)
{
    static_cast<stamp*>(context[0])->mark();
    return netresult_ok; // kept, parked by its due time until the next re-arm
}

netxid bench_scheduler;

void BM_timer_task_10ms(benchmark::State& state)
{
    stamp s;
    netsched_callback spec{stamp_task, &s, nullptr};
    std::vector<double> late;
    for (auto _ : state) {
        int64_t due = now_ns() + 10'000'000;
        uint64_t id = netsched_task_add(&bench_scheduler, nullptr, nullptr, 10, &spec);
        int64_t ran = s.wait();
        late.push_back(static_cast<double>(ran - due) / 1000.0);
        // Without waiting: the worker may still be on its way out of the
        // callback, and frees the task itself then.
        netsched* sched = netsched_find(&bench_scheduler);
        netsched_task_cancel(sched, id, 0);
        netsched_release(sched);
    }
    report(state, late);
}

void nettimer_stamp(void** context)
{
    static_cast<stamp*>(context[0])->mark();
}

void BM_nettimer_10ms(benchmark::State& state)
{
    stamp s;
    void* ctx[2] = {&s, nullptr};
    nettimer* timer = nettimer_create(UINT32_MAX, 0, nettimer_stamp, ctx);
    std::vector<double> late;
    for (auto _ : state) {
        int64_t due = now_ns() + 10'000'000;
        nettimer_change(timer, 10, 0);
        int64_t ran = s.wait();
        late.push_back(static_cast<double>(ran - due) / 1000.0);
    }
    nettimer_destroy(&timer);
    report(state, late);
}

void BM_woken_task(benchmark::State& state)
{
    stamp s;
    netsched_callback spec{stamp_task, &s, nullptr};
    uint64_t id = netsched_task_add(&bench_scheduler, nullptr, nullptr, NETSCHED_PARKED, &spec);
    std::vector<double> late;
    for (auto _ : state) {
        int64_t woken = now_ns();
        netsched_task_rearm(&bench_scheduler, id, 0);
        int64_t ran = s.wait();
        late.push_back(static_cast<double>(ran - woken) / 1000.0);
    }
    netsched* sched = netsched_find(&bench_scheduler);
    netsched_task_cancel(sched, id, 1);
    netsched_release(sched);
    report(state, late);
}

// Reference: one thread sleeping in wait_until, another woken through a
// condition variable.
struct ref_thread {
    std::mutex lock;
    std::condition_variable cv;
    bool armed = false;
    bool stop = false;
    steady::time_point due;
    stamp s;
    std::thread thread;
};

void BM_reference_wait_until_10ms(benchmark::State& state)
{
    ref_thread r;
    r.thread = std::thread([&r] {
        std::unique_lock<std::mutex> g(r.lock);
        while (!r.stop) {
            if (!r.armed) {
                r.cv.wait(g);
                continue;
            }
            if (steady::now() < r.due) {
                r.cv.wait_until(g, r.due);
                continue;
            }
            r.armed = false;
            r.s.mark();
        }
    });
    std::vector<double> late;
    for (auto _ : state) {
        int64_t due;
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.due = steady::now() + std::chrono::milliseconds(10);
            due = std::chrono::duration_cast<std::chrono::nanoseconds>(r.due.time_since_epoch()).count();
            r.armed = true;
        }
        r.cv.notify_one();
        int64_t ran = r.s.wait();
        late.push_back(static_cast<double>(ran - due) / 1000.0);
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.stop = true;
    }
    r.cv.notify_one();
    r.thread.join();
    report(state, late);
}

void BM_reference_condvar_wake(benchmark::State& state)
{
    ref_thread r;
    r.thread = std::thread([&r] {
        std::unique_lock<std::mutex> g(r.lock);
        while (!r.stop) {
            r.cv.wait(g, [&r] { return r.armed || r.stop; });
            if (r.stop)
                break;
            r.armed = false;
            r.s.mark();
        }
    });
    std::vector<double> late;
    for (auto _ : state) {
        int64_t woken = now_ns();
        {
            std::lock_guard<std::mutex> g(r.lock);
            r.armed = true;
        }
        r.cv.notify_one();
        int64_t ran = r.s.wait();
        late.push_back(static_cast<double>(ran - woken) / 1000.0);
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.stop = true;
    }
    r.cv.notify_one();
    r.thread.join();
    report(state, late);
}

BENCHMARK(BM_timer_task_10ms)->Iterations(300)->UseRealTime();
BENCHMARK(BM_nettimer_10ms)->Iterations(300)->UseRealTime();
BENCHMARK(BM_reference_wait_until_10ms)->Iterations(300)->UseRealTime();
BENCHMARK(BM_woken_task)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_reference_condvar_wake)->Iterations(20000)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    netclock_init();
    if (netsched_registry_create() != netresult_ok)
        return 1;
    netxid_from_str(&bench_scheduler, "bench.scheduler");
    if (netsched_create(&bench_scheduler) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    netsched_destroy(&bench_scheduler);
    netsched_registry_destroy();
    return 0;
}
