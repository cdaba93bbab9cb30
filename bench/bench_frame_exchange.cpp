// links: vararevidiz
// Frame hand-off from an appsrc to an appsink, one 1080p NV12 frame
// (3,110,400 bytes) per iteration, pushed and waited for until the appsink
// callback has read it, on two cores (the process pins itself to processors
// 0 and 1):
//  - bare: gst_app_src_push_buffer of a wrapped buffer and an appsink
//    new-sample callback that pulls and maps, GStreamer's own calls alone;
//  - wrapped: mmfw_appsrc_push without a copy (release record, flags, video
//    meta) and the wrapper's sample callback;
//  - copied: the same with the copy flag (one aligned 3 MB block filled per
//    frame).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_link.h"
#include "runtime/netmedia.h"
#include "bench_gst_main.h"
#include "runtime/netruntime.h"

namespace {

constexpr uint32_t width = 1920, height = 1080;
constexpr size_t frame_bytes = width * height * 3 / 2;
constexpr uint32_t H264 = mmfw_video_flags(MMFW_VIDEO_H264);

// Counts frames that reached the appsink callback; the pusher waits on it.
struct arrivals {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t seen = 0;
    uint64_t checksum = 0;

    void arrived(const uint8_t* data)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++seen;
            checksum += data[0];
        }
        changed.notify_one();
    }
    void wait_for(uint64_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return seen >= n; });
    }
};

int on_sample(mmfw_element*, mmfw_frame* frame, uint32_t, uint64_t* context)
{
    reinterpret_cast<arrivals*>(context[0])->arrived(frame->data);
    return 0;
}

GstFlowReturn bare_new_sample(GstAppSink* sink, gpointer user)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    GstMapInfo map;
    if (sample && gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
        static_cast<arrivals*>(user)->arrived(map.data);
        gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    if (sample)
        gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void BM_bare_appsrc_appsink(benchmark::State& state)
{
    std::vector<uint8_t> frame(frame_bytes, 0x42);
    GstElement* pipe = gst_parse_launch("appsrc name=src ! appsink name=sink sync=false", nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    arrivals got;
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = bare_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &got, nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    uint64_t n = 0;
    for (auto _ : state) {
        GstBuffer* b = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, frame.data(), frame_bytes, 0,
                                                   frame_bytes, nullptr, nullptr);
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
        got.wait_for(++n);
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}

void BM_mmfw_appsrc_appsink(benchmark::State& state)
{
    const int copy = static_cast<int>(state.range(0));
    state.SetLabel(copy ? "copied" : "wrapped");
    std::vector<uint8_t> frame(frame_bytes, 0x42);
    mmfw_element* pipe = mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr,
                                                     0, 0);
    mmfw_element* src = mmfw_element_create_generic(MMFW_ROLE_APPSRC, H264, 1, nullptr, nullptr, nullptr, nullptr,
                                                    0, 0);
    mmfw_element* sink = mmfw_element_create_generic(MMFW_ROLE_APPSINK, H264, 1, nullptr, nullptr, nullptr,
                                                     nullptr, 0, 0);
    arrivals got;
    const uint64_t context[2] = {reinterpret_cast<uint64_t>(&got), 0};
    if (!pipe || !src || !sink || mmfw_pipeline_add_element(pipe, src) != 0 ||
        mmfw_pipeline_add_element(pipe, sink) != 0 || mmfw_element_link(src, sink) != 0 ||
        mmfw_appsink_set_callbacks(sink, on_sample, context, nullptr, nullptr) != 0) {
        state.SkipWithError("pipeline not built");
        return;
    }
    // The frames are waited for one by one; the appsrc's byte limit would
    // otherwise refuse a 3 MB frame while the previous one is still queued.
    g_object_set(src->element, "max-bytes", guint64{0}, nullptr);
    gst_element_set_state(pipe->element, GST_STATE_PLAYING);
    const uint32_t size[2] = {width, height};
    mmfw_frame chunk{0, MMFW_FRAME_NO_TIME, MMFW_FRAME_NO_TIME, MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP, 0,
                     frame.data(), frame_bytes, nullptr};
    uint64_t n = 0;
    for (auto _ : state) {
        chunk.timestamp = n * GST_SECOND / 60;
        if (mmfw_appsrc_push(src, copy, &chunk, netfourcc("NV12"), size, nullptr, nullptr) != MMFW_PUSH_OK) {
            state.SkipWithError("push refused");
            break;
        }
        got.wait_for(++n);
    }
    mmfw_element_stop(pipe);
    mmfw_element_destroy(&sink);
    mmfw_element_destroy(&src);
    mmfw_element_destroy(&pipe);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}

BENCHMARK(BM_bare_appsrc_appsink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_mmfw_appsrc_appsink)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench_gst_main(argc, argv);
}
