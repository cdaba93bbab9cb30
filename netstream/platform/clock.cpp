// Clocks and sleeping on Linux: CLOCK_REALTIME for the wall clock,
// CLOCK_MONOTONIC for the core's monotonic time.
#include <atomic>
#include <ctime>

#include "runtime/nettime.h"

namespace {

std::atomic<uint64_t> clock_last{0};
std::atomic<uint64_t> clock_base{0};
std::atomic<bool> clock_ready{false};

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

void netclock_init()
{
    bool expected = false;
    uint64_t now = 0;
    if (!read_counter(&now))
        return;
    if (clock_ready.compare_exchange_strong(expected, true)) {
        clock_base.store(now);
        clock_last.store(now);
    }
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
