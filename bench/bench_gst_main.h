// The main of the GStreamer benchmarks: pinned to two cores, with GStreamer
// and the net runtime up for the whole run.
#pragma once

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sched.h>

#include "runtime/netruntime.h"

// Pins the process to the first two cores it may run on (0 and 1 unless
// it was started on a narrower set, e.g. by taskset).
inline void bench_pin_two_cores()
{
    cpu_set_t allowed, two;
    CPU_ZERO(&two);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    sched_setaffinity(0, sizeof two, &two);
}

inline int bench_gst_main(int argc, char** argv)
{
    bench_pin_two_cores();
    gst_init(&argc, &argv);
    if (netruntime_init(0) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    netruntime_term();
    return 0;
}
