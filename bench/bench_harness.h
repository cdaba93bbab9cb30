// Driving an element in a GstHarness from a benchmark loop.
#pragma once

#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>

// Pushes b (the call takes it) and drops what comes out. Without output the
// benchmark is stopped with an error and false is returned.
inline bool bench_push_and_drop(benchmark::State& state, GstHarness* h, GstBuffer* b)
{
    gst_harness_push(h, b);
    GstBuffer* out = gst_harness_pull(h);
    if (!out) {
        state.SkipWithError("no output");
        return false;
    }
    gst_buffer_unref(out);
    return true;
}
