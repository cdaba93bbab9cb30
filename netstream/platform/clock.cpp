// Clocks and sleeping on Linux: CLOCK_REALTIME for the wall clock,
// CLOCK_MONOTONIC for the core's monotonic time, CLOCK_BOOTTIME for the
// time that also counts a sleep of the machine.
#include <atomic>
#include <ctime>
#include <mutex>

#include "runtime/nettime.h"

namespace {

std::atomic<uint64_t> clock_last{0};
std::atomic<uint64_t> clock_base{0};
std::atomic<bool> clock_ready{false};
std::mutex clock_init_lock;
std::atomic<uint64_t> boot_ahead_ms{0};

bool read_counter(uint64_t* ns)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return true;
}

} // namespace

int64_t nettime_wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t nettime_boot_ms()
{
    timespec ts;
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u +
           boot_ahead_ms.load(std::memory_order_relaxed);
}

void nettime_boot_advance_for_test(uint64_t ms)
{
    if (ms == 0)
        boot_ahead_ms.store(0, std::memory_order_relaxed);
    else
        boot_ahead_ms.fetch_add(ms, std::memory_order_relaxed);
}

void netclock_init()
{
    // The clock counts as ready only once its base is in: a thread that
    // finds it ready while another sets it must not read a missing base (a
    // time of hours, which would put a task's due time hours ahead) or an
    // old one.
    std::lock_guard<std::mutex> guard(clock_init_lock);
    if (clock_ready.load(std::memory_order_acquire))
        return;
    uint64_t now = 0;
    if (!read_counter(&now))
        return;
    clock_base.store(now, std::memory_order_release);
    clock_last.store(now, std::memory_order_release);
    clock_ready.store(true, std::memory_order_release);
}

void netclock_term()
{
    // The clock keeps its base for callers that still run during shutdown;
    // a later init starts a new span.
    clock_ready.store(false);
}

uint64_t nettime_mono_ns()
{
    if (!clock_ready.load(std::memory_order_acquire))
        netclock_init();
    uint64_t last = clock_last.load(std::memory_order_acquire);
    uint64_t reading = 0;
    do {
        if (!read_counter(&reading))
            return 0;
    } while (reading < last);
    uint64_t seen = clock_last.load(std::memory_order_acquire);
    while (seen < reading && !clock_last.compare_exchange_weak(seen, reading)) {
    }
    if (seen > reading)
        reading = seen;
    uint64_t base = clock_base.load(std::memory_order_acquire);
    return reading >= base ? reading - base : 0;
}

void netplatform_sleep_ms(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
    }
}
