// links: vararevidiz PkgConfig::GSTCHECK
// "liverate" against identity on 1080p BGRx frames, one frame pushed and
// pulled per iteration: passing frames only, and with "min-framerate" set,
// which keeps a deep copy of every passed frame.
#include <benchmark/benchmark.h>

#include <gst/check/gstharness.h>

#include "bench_harness.h"
#include "tests/gst_plugins_fixture.h"

namespace {

void BM_LiveRate(benchmark::State& state)
{
    gst_with_builtin_plugins();
    const char* launch[] = {"identity", "liverate", "liverate min-framerate=5/1"};
    state.SetLabel(launch[state.range(0)]);
    GstHarness* h = gst_harness_new_parse(launch[state.range(0)]);
    gst_harness_set_src_caps_str(h, "video/x-raw, format=BGRx, width=1920, height=1080, framerate=60/1");
    const gsize bytes = 1920 * 1080 * 4;
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_memset(frame, 0, 0x55, bytes);
    GstClockTime pts = 0;
    for (auto _ : state) {
        GstBuffer* b = gst_buffer_copy(frame); // shares the memory; only the timestamp differs
        GST_BUFFER_PTS(b) = pts;
        pts += GST_SECOND / 60;
        if (!bench_push_and_drop(state, h, b))
            break;
    }
    gst_buffer_unref(frame);
    gst_harness_teardown(h);
}
BENCHMARK(BM_LiveRate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
