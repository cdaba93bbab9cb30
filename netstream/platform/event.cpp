// Auto-reset events on a mutex, a flag and a condition variable.
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// A set raises the flag under the mutex and then notifies; a wait sleeps until the flag is up and
// lowers it under the same mutex. The flag remembers a set that comes before the wait. Two sets
// with no wait between them release one wait only.
struct netevent {
    std::mutex lock;
    std::condition_variable cv;
    bool signalled = false;
};

netevent* netevent_create()
{
    return new (std::nothrow) netevent();
}

void netevent_destroy(netevent** event)
{
    if (!event || !*event)
        return;
    delete *event;
    *event = nullptr;
}

void netevent_set(netevent* event)
{
    if (!event)
        return;
    {
        std::lock_guard<std::mutex> guard(event->lock);
        event->signalled = true;
    }
    event->cv.notify_one();
}

netresult_e netevent_wait(netevent* event)
{
    if (!event)
        return netresult_bad_argument;
    std::unique_lock<std::mutex> guard(event->lock);
    event->cv.wait(guard, [event] { return event->signalled; });
    event->signalled = false;
    return netresult_ok;
}

netresult_e netevent_wait_ms(netevent* event, uint64_t timeout_ms)
{
    if (!event)
        return netresult_bad_argument;
    std::unique_lock<std::mutex> guard(event->lock);
    // A huge limit would overflow the steady clock's time point.
    constexpr uint64_t forever = uint64_t{1} << 40;
    // From 2^40 ms, nearly 35 years, the wait has no limit and never answers
    // netresult_nothing_now.
    if (timeout_ms >= forever) {
        event->cv.wait(guard, [event] { return event->signalled; });
    } else if (!event->cv.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                   [event] { return event->signalled; })) {
        // The flag is tested once more at the deadline, so a set that came just in time still
        // counts.
        return netresult_nothing_now;
    }
    event->signalled = false;
    return netresult_ok;
}
