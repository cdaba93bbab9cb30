// Clock readings in nanoseconds for the benchmarks' own measurements.
#pragma once

#include <time.h>

#include <cstdint>

inline uint64_t clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// CPU time of the whole process, every thread's.
inline uint64_t process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
