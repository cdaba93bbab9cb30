// Timers on a thread of their own that sleeps on a condition variable until
// the next due time (steady clock).
#include "platform/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "runtime/nettime.h"

namespace {

using steady = std::chrono::steady_clock;

// Ownership of the record between the timer thread and its destroyer: the
// side that comes second frees it.
enum : int { owner_running = 0, owner_thread_done = 1, owner_abandoned = 2 };

} // namespace

struct nettimer {
    std::mutex lock;
    std::condition_variable cv;
    nettimer_fn callback = nullptr;
    void* context[2] = {nullptr, nullptr};
    steady::time_point due;            // next call
    uint32_t period_ms = 0;            // 0: once
    bool armed = false;                // a call is pending
    bool stop = false;                 // the thread should end
    netthread* thread = nullptr;
    std::atomic<int> owner{owner_running};
};

namespace {

uint32_t timer_main(void* context[2])
{
    auto* t = static_cast<nettimer*>(context[0]);
    std::unique_lock<std::mutex> g(t->lock);
    while (!t->stop) {
        if (!t->armed) {
            t->cv.wait(g);
            continue;
        }
        if (steady::now() < t->due) {
            t->cv.wait_until(g, t->due);
            continue;
        }
        if (t->period_ms) {
            t->due += std::chrono::milliseconds(t->period_ms);
            // After a long stall, do not fire a burst of missed ticks.
            if (t->due < steady::now())
                t->due = steady::now() + std::chrono::milliseconds(t->period_ms);
        } else {
            t->armed = false;
        }
        g.unlock();
        t->callback(t->context);
        g.lock();
    }
    g.unlock();
    if (t->owner.exchange(owner_thread_done) == owner_abandoned)
        delete t;
    return 0;
}

} // namespace

nettimer* nettimer_create(uint32_t due_ms, uint32_t period_ms, nettimer_fn callback, void* const* context)
{
    if (!callback)
        return nullptr;
    auto* t = new (std::nothrow) nettimer();
    if (!t)
        return nullptr;
    t->callback = callback;
    if (context) {
        t->context[0] = context[0];
        t->context[1] = context[1];
    }
    t->due = steady::now() + std::chrono::milliseconds(due_ms);
    t->period_ms = period_ms;
    t->armed = true;
    if (netthread_start(&t->thread, timer_main, t, nullptr) != netresult_ok) {
        delete t;
        return nullptr;
    }
    return t;
}

netresult_e nettimer_change(nettimer* t, uint32_t due_ms, uint32_t period_ms)
{
    if (!t)
        return netresult_bad_argument;
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->due = steady::now() + std::chrono::milliseconds(due_ms);
        t->period_ms = period_ms;
        t->armed = true;
    }
    t->cv.notify_one();
    return netresult_ok;
}

void nettimer_destroy(nettimer** slot)
{
    if (!slot || !*slot)
        return;
    nettimer* t = *slot;
    *slot = nullptr;
    {
        std::lock_guard<std::mutex> g(t->lock);
        t->stop = true;
    }
    t->cv.notify_one();
    // From inside a callback the thread cannot be joined; it frees the record
    // itself when it returns to its loop.
    bool self = netthread_is_current(t->thread);
    if (!self && netthread_join(&t->thread) == netresult_ok) {
        delete t;
        return;
    }
    if (self)
        netthread_join(&t->thread); // detaches a thread that joins itself
    if (t->owner.exchange(owner_abandoned) == owner_thread_done)
        delete t;
}
