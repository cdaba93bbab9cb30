// The main of the GStreamer benchmarks: pinned to two cores, with GStreamer
// and the net runtime up for the whole run.
#pragma once

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sched.h>

#include "runtime/netruntime.h"

// Pins the process to cores 0 and 1.
inline void bench_pin_two_cores()
{
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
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
