// links: vararevidiz PkgConfig::GSTCHECK
// The frame processor and the libyuv element against GStreamer's own
// converter on the same frames: BGRx 1920x1080 to I420 1280x720, I420 to
// NV12 at 1080p, and a 90-degree turn of 1080p I420. The processor runs on
// one thread; GStreamer's converter gets two. Also the cached one-shot
// converter against a new processor per call.
#include <benchmark/benchmark.h>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <string>

#include "bench_harness.h"
#include "mmfw_libyuv_cache.h"
#include "tests/gst_plugins_fixture.h"
#include "tests/libyuv_frame.h"

namespace {

// One row states the same picture conversion twice: as fourccs for the frame processor and as
// GstVideoFormat values for GStreamer. Both must name the same format, or the benchmarks would
// time different work under one label. The output size is the size after the turn.
struct conversion {
    const char* name;
    uint32_t in_fourcc, out_fourcc;
    GstVideoFormat in_format, out_format;
    mmfw_size in_size, out_size;
    int rotation;
};

// Rows are picked by index from the benchmark arguments, so order matters: BM_OneShot uses row 0,
// and the converter benchmark stops before the turning row. A 90-degree turn swaps the sides,
// hence 1920x1080 in and 1080x1920 out. A new row also needs the registered ranges widened.
const conversion kConversions[] = {
    {"BGRx1080p_to_I420_720p", netfourcc("BGRx"), netfourcc("I420"), GST_VIDEO_FORMAT_BGRx, GST_VIDEO_FORMAT_I420,
     {1920, 1080}, {1280, 720}, 0},
    {"I420_to_NV12_1080p", netfourcc("I420"), netfourcc("NV12"), GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_NV12,
     {1920, 1080}, {1920, 1080}, 0},
    {"I420_1080p_turn90", netfourcc("I420"), netfourcc("I420"), GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_I420,
     {1920, 1080}, {1080, 1920}, 90},
};

// The processor and both frames are made once before the loop, so the time covers conversion
// alone, without set-up or allocation.
void BM_FrameProcessor(benchmark::State& state)
{
    const conversion& c = kConversions[state.range(0)];
    state.SetLabel(c.name);
    // Formats go output first but sizes input first. Both fourccs are plain uint32_t, so swapping
    // them would still compile.
    processor_ptr p = make_processor(c.out_fourcc, c.in_fourcc, c.in_size, c.out_size);
    test_frame in(c.in_fourcc, c.in_size), out(c.out_fourcc, c.out_size);
    in.mem.fill(1);
    for (auto _ : state)
        if (mmfw_libyuv_processing(p.get(), c.rotation, 0, 0, in.desc, out.desc) != 0)
            state.SkipWithError("processing failed");
}
// Wall time is reported so that these rows compare with the two-thread converter, whose worker
// would not show in the main thread's CPU time.
BENCHMARK(BM_FrameProcessor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// GStreamer's converter library (what videoconvertscale runs) on two threads.
void BM_GstVideoConverter(benchmark::State& state)
{
    gst_with_builtin_plugins();
    const conversion& c = kConversions[state.range(0)];
    state.SetLabel(c.name);
    // The registered range ends at row 1, so this branch is reached only if the range is widened.
    // It returns before anything is allocated.
    if (c.rotation) {
        state.SkipWithError("the converter does not turn pictures; see BM_Element");
        return;
    }
    GstVideoInfo in_info, out_info;
    gst_video_info_set_format(&in_info, c.in_format, c.in_size.width, c.in_size.height);
    gst_video_info_set_format(&out_info, c.out_format, c.out_size.width, c.out_size.height);
    // The converter takes ownership of this structure, so it is not freed here. The value must be
    // unsigned to match G_TYPE_UINT in the variable argument list.
    GstStructure* config = gst_structure_new("config", GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, 2u, nullptr);
    GstVideoConverter* conv = gst_video_converter_new(&in_info, &out_info, config);
    // Row 0 needs 1920 * 1080 * 4 = 8,294,400 bytes in and 1280 * 720 * 3 / 2 = 1,382,400 bytes
    // out.
    GstBuffer* in = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&in_info), nullptr);
    GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out_info), nullptr);
    gst_buffer_memset(in, 0, 0x55, GST_VIDEO_INFO_SIZE(&in_info));
    GstVideoFrame in_frame, out_frame;
    // Mapping once outside the loop keeps buffer handling out of the timing, unlike in BM_Element.
    gst_video_frame_map(&in_frame, &in_info, in, GST_MAP_READ);
    gst_video_frame_map(&out_frame, &out_info, out, GST_MAP_WRITE);
    for (auto _ : state)
        gst_video_converter_frame(conv, &in_frame, &out_frame);
    gst_video_frame_unmap(&in_frame);
    gst_video_frame_unmap(&out_frame);
    gst_buffer_unref(in);
    gst_buffer_unref(out);
    gst_video_converter_free(conv);
}
BENCHMARK(BM_GstVideoConverter)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An element in a harness: one frame pushed in and pulled out per
// iteration. Argument 1 picks the element: 0 libyuv, 1 GStreamer's own
// (videoconvertscale on two threads, videoflip for the turn).
void BM_Element(benchmark::State& state)
{
    gst_with_builtin_plugins();
    const conversion& c = kConversions[state.range(0)];
    const bool reference = state.range(1) == 1;
    std::string launch;
    if (!reference)
        launch = c.rotation ? "libyuv video-direction=90r" : "libyuv";
    else
        launch = c.rotation ? "videoflip video-direction=90r" : "videoconvertscale n-threads=2";
    state.SetLabel(std::string(c.name) + " " + launch);
    GstHarness* h = gst_harness_new_parse(launch.c_str());
    const std::string in_caps = std::string("video/x-raw, format=") + gst_video_format_to_string(c.in_format) +
                                ", width=" + std::to_string(c.in_size.width) +
                                ", height=" + std::to_string(c.in_size.height) + ", framerate=30/1";
    // No framerate is given here, so only format and size are asked of the element.
    const std::string out_caps = std::string("video/x-raw, format=") + gst_video_format_to_string(c.out_format) +
                                 ", width=" + std::to_string(c.out_size.width) +
                                 ", height=" + std::to_string(c.out_size.height);
    gst_harness_set_src_caps_str(h, in_caps.c_str());
    gst_harness_set_sink_caps_str(h, out_caps.c_str());
    GstVideoInfo info;
    // The input caps are parsed back to get the frame size for exactly the layout announced to the
    // element.
    GstCaps* caps = gst_caps_from_string(in_caps.c_str());
    gst_video_info_from_caps(&info, caps);
    gst_caps_unref(caps);
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    gst_buffer_memset(frame, 0, 0x55, GST_VIDEO_INFO_SIZE(&info));
    for (auto _ : state) {
        // The push consumes one reference, so each iteration adds one and the same frame serves
        // every time. The reference kept here also makes the buffer non-writable for the element.
        if (!bench_push_and_drop(state, h, gst_buffer_ref(frame)))
            break;
    }
    gst_buffer_unref(frame);
    gst_harness_teardown(h);
}
BENCHMARK(BM_Element)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// One-shot conversions of 1080p BGRx to 720p I420: the cached processor
// against a processor made and freed per call.
void BM_OneShot(benchmark::State& state)
{
    const bool cached = state.range(0) == 1;
    state.SetLabel(cached ? "cached converter" : "new processor per call");
    const conversion& c = kConversions[0];
    test_frame in(c.in_fourcc, c.in_size), out(c.out_fourcc, c.out_size);
    in.mem.fill(2);
    const netspan frame = {in.mem.size(), in.mem.data()};
    const netspan copy_to = {out.mem.size(), out.mem.data()};
    const mmfw_crop no_crop = {0, 0, 0, 0};
    for (auto _ : state) {
        if (cached) {
            mmfw_libyuv_result r{};
            // Here the input fourcc comes first, the reverse of make_processor.
            if (mmfw_libyuv_convert_cached(c.in_fourcc, c.out_fourcc, 32, &no_crop, 0, &c.in_size, &c.out_size,
                                           &frame, &copy_to, &r) != 0)
                state.SkipWithError("conversion failed");
        } else {
            // The processor dies at the end of this block, so both making and freeing it are
            // timed.
            processor_ptr p = make_processor(c.out_fourcc, c.in_fourcc, c.in_size, c.out_size);
            if (!p || mmfw_libyuv_processing(p.get(), 0, 0, 0, in.desc, out.desc) != 0)
                state.SkipWithError("conversion failed");
        }
    }
    // The cached converter outlives the loop; dropping it here keeps it from carrying over into a
    // later run.
    mmfw_libyuv_convert_cache_free();
}
BENCHMARK(BM_OneShot)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
