// links: vararevidiz_testchain
// Providers and the H.264 decoder against the same elements without the
// framework, on two cores (the process pins itself to processors 0 and 1,
// as taskset -c 0,1 would):
//  - a provider's per-frame latency (capture time stamp to 0x5A04) and
//    frame rate over a live 30/1 test source at 720p and 1080p, against a
//    pipeline parsed from a launch description of the same elements and
//    properties (latency_ms, fps; *_launch for the reference);
//  - the libav H.264 decoder with slice threads (the preset) against frame
//    threads: frames pushed before the first picture comes out
//    (delay_frames) and decoding rate at 1080p (fps);
//  - a consumer's latency from the push of an encoded 720p frame to its
//    arrival at the drawing sink (a probe on the sink's pad: latency_ms) and
//    to its drawing (the sink's quality message after it drew: render_ms),
//    against the same elements parsed from text and fed by an appsrc;
//  - the in-process loop, provider to consumer, from the capture time stamp
//    to the sink, against the two launch pipelines joined by an appsink.
// The sinks draw each frame at its time stamp plus their offset, so both
// consumers of a pair get the same start: running time 0 at the first push
// (at the first capture in the loop), set on every element before any frame
// arrives; a consumer playing longer before its first frame would otherwise
// draw at once what the other holds back. The reference's appsrc gets the
// consumer's caps, which a launch description does not carry as a property.
// A sink holds its streaming thread until a frame's time, so arrivals at its
// pad (latency_ms) wait behind the frame before; render_ms is what a viewer
// sees.
// The consumers draw into X: run under a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_gst_main.h"
#include "bench_provider.h"
#include "encode_chain.h"
#include "mmfw_consumer.h"
#include "mmfw_events.h"
#include "mmfw_init.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_provider.h"
#include "mmfw_source_registry.h"
#include "mmfwgstlibyuv/gstlibyuv.h"
#include "mmfwgstliverate/gstliverate.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netsignal.h"

namespace {

using clock_type = std::chrono::steady_clock;

void store(const char* key, uint32_t index, int32_t value)
{
    netblob_put(netruntime_blobs_replace(), key, index, 0, &value, sizeof value);
}

// Latency of samples: the time from a frame leaving the capture source
// (a probe on its source pad notes when each time stamp passed) to its
// encoded sample arriving.
struct latency_meter {
    std::mutex lock;
    std::map<uint64_t, clock_type::time_point> captured;
    std::vector<double> ms, render_ms;
    clock_type::time_point first, last;
    bool aligned = false;
    int64_t offset = 0;

    static GstPadProbeReturn on_capture(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        auto* m = static_cast<latency_meter*>(self);
        if (b && GST_BUFFER_PTS_IS_VALID(b)) {
            std::lock_guard<std::mutex> hold(m->lock);
            m->captured[GST_BUFFER_PTS(b)] = clock_type::now();
        }
        return GST_PAD_PROBE_OK;
    }
    void watch(GstElement* source)
    {
        GstPad* pad = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_capture, this, nullptr);
        gst_object_unref(pad);
    }
    // Arrival at a sink: the probe samples each buffer's time stamp.
    static GstPadProbeReturn on_arrival(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        if (b && GST_BUFFER_PTS_IS_VALID(b))
            static_cast<latency_meter*>(self)->sample(GST_BUFFER_PTS(b));
        return GST_PAD_PROBE_OK;
    }
    void watch_arrival(GstElement* sink)
    {
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_arrival, this, nullptr);
        gst_object_unref(pad);
    }
    // Drawing done: the sink draws in its chain function, so the push into
    // it returns when the frame is drawn (or dropped) and its pad goes idle.
    std::atomic<uint64_t> entering{GST_CLOCK_TIME_NONE};
    static GstPadProbeReturn on_enter(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        if (b && GST_BUFFER_PTS_IS_VALID(b))
            static_cast<latency_meter*>(self)->entering.store(GST_BUFFER_PTS(b));
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer self)
    {
        auto* m = static_cast<latency_meter*>(self);
        const uint64_t pts = m->entering.exchange(GST_CLOCK_TIME_NONE);
        if (pts != GST_CLOCK_TIME_NONE)
            m->drawn(pts);
        return GST_PAD_PROBE_OK;
    }
    void watch_render(GstElement* sink)
    {
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        GstPad* upstream = gst_pad_get_peer(pad);
        gst_object_unref(pad);
        if (!upstream)
            return;
        gst_pad_add_probe(upstream, GST_PAD_PROBE_TYPE_BUFFER, &on_enter, this, nullptr);
        gst_pad_add_probe(upstream, GST_PAD_PROBE_TYPE_IDLE, &on_idle, this, nullptr);
        gst_object_unref(upstream);
    }
    void drawn(uint64_t pts)
    {
        const auto now = clock_type::now();
        std::lock_guard<std::mutex> hold(lock);
        auto it = aligned ? captured.find(pts - static_cast<uint64_t>(offset)) : captured.end();
        if (it != captured.end())
            render_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    }
    // The clock time (of GStreamer's system clock) when the first frame left.
    GstClockTime first_capture()
    {
        std::lock_guard<std::mutex> hold(lock);
        if (captured.empty())
            return GST_CLOCK_TIME_NONE;
        GstClock* clock = gst_system_clock_obtain();
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        const auto ago = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - captured.begin()->second);
        return now - static_cast<GstClockTime>(ago.count());
    }
    // A frame leaving by hand (a push) with that time stamp.
    void note(uint64_t pts)
    {
        std::lock_guard<std::mutex> hold(lock);
        captured[pts] = clock_type::now();
    }
    void sample(uint64_t pts)
    {
        const auto now = clock_type::now();
        std::lock_guard<std::mutex> hold(lock);
        // The chain may shift time stamps by a constant: the first sample is
        // the first frame captured.
        if (!aligned && !captured.empty()) {
            offset = static_cast<int64_t>(pts - captured.begin()->first);
            aligned = true;
        }
        auto it = captured.find(pts - static_cast<uint64_t>(offset));
        if (it == captured.end())
            return;
        if (ms.empty())
            first = now;
        last = now;
        ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    }
    void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        ms.clear();
        render_ms.clear();
        captured.clear();
        aligned = false;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return ms.size();
    }
    // Mean latency of the samples after the first few (and of the drawings
    // when the sink was watched), and their rate.
    void report(benchmark::State& state, const char* suffix)
    {
        std::lock_guard<std::mutex> hold(lock);
        const double seconds = std::chrono::duration<double>(last - first).count();
        state.counters[std::string("latency_ms") + suffix] = mean_after_start(ms);
        if (!render_ms.empty())
            state.counters[std::string("render_ms") + suffix] = mean_after_start(render_ms);
        state.counters[std::string("fps") + suffix] = seconds > 0 ? static_cast<double>(ms.size() - 1) / seconds : 0;
    }
    static double mean_after_start(const std::vector<double>& v)
    {
        double sum = 0;
        size_t n = 0;
        for (size_t i = 5; i < v.size(); ++i, ++n)
            sum += v[i];
        return n ? sum / static_cast<double>(n) : -1;
    }
};

// Running time 0 of a playing pipeline at the clock time `base` on every
// element, and kept there: a sink then draws a frame stamped t at base + t
// plus its latency.
void start_running_time_at(GstElement* pipeline, GstClockTime base)
{
    gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipeline, base);
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        gst_element_set_base_time(GST_ELEMENT(g_value_get_object(&item)), base);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

GstClockTime clock_now()
{
    GstClock* clock = gst_system_clock_obtain();
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
}

latency_meter provider_meter;
// The consumer the provider's frames go to in the in-process loop, and the
// meter whose first capture starts its running time.
std::atomic<mmfw_consumer*> loop_consumer{nullptr};
latency_meter* loop_meter = nullptr;
bool loop_started = false;

int32_t on_media(uint32_t code, const void*, uint64_t, uint64_t a, uint64_t, void**)
{
    if (code != MMFW_EVENT_MEDIA)
        return 0;
    if (mmfw_consumer* c = loop_consumer.load()) {
        if (!loop_started) {
            start_running_time_at(c->pipeline->element, loop_meter->first_capture());
            loop_started = true;
        }
        mmfw_consumer_push_frames(c, 1, reinterpret_cast<const mmfw_frame*>(a));
        return 0;
    }
    for (auto* f = reinterpret_cast<const mmfw_frame*>(a); f; f = f->next)
        provider_meter.sample(f->timestamp);
    return 0;
}

GstFlowReturn on_launch_sample(GstAppSink* sink, gpointer meter)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample) {
        GstBuffer* b = gst_sample_get_buffer(sample);
        static_cast<latency_meter*>(meter)->sample(b && GST_BUFFER_PTS_IS_VALID(b) ? GST_BUFFER_PTS(b)
                                                                                   : MMFW_FRAME_NO_TIME);
        gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
}

constexpr size_t FRAMES = 90;

// Waits for FRAMES samples, at most 30 s.
void wait_frames(latency_meter& meter)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (meter.count() < FRAMES && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The signal, a registry with a live 30/1 test source of that size, and
// an x264 provider configuration over it, as the application stores them.
struct provider_setup {
    netxid signal{};
    uint64_t connection = 0;
    mmfw_source_registry* sources = nullptr;
    mmfw_provider_config c{};

    provider_setup(uint32_t width, uint32_t height)
    {
        gst_plugin_liverate_register();
        gst_plugin_libyuv_register();
        bench_store_provider_choices();
        netsignal_create_str(MMFW_PIPELINE_SIGNAL);
        netxid_from_str(&signal, MMFW_PIPELINE_SIGNAL);
        netcallback_spec spec = netcallback_make(&on_media, nullptr);
        connection = netsignal_connect(&signal, &spec);
        mmfw_source_filter filter{0, 1, 2, MMFW_SOURCE_TEST, nullptr, {}};
        sources = mmfw_source_registry_create(&filter);
        netxid id;
        netxid_from_str(&id, "bench.video");
        netvideo_mode mode{width, height, 30, 1};
        mmfw_source_registry_add_video_test(sources, MMFW_VAPI_SOFTWARE, &id, &mode, netfourcc("I420"), 18);
        mmfw_provider_config_init(&c);
        c.flags = MMFW_MEDIA_VIDEO | 0x00020000;
        c.video.registry = sources;
        c.video.source = id;
        c.video.target = mode;
        netxid_from_str(&c.video.name, "stream.00000002");
        bench_x264_codec(c.video.codec);
    }
    ~provider_setup()
    {
        mmfw_source_registry_destroy(&sources);
        netsignal_disconnect(&signal, connection);
        netsignal_destroy(MMFW_PIPELINE_SIGNAL);
    }
};

// A branch's elements as a launch description, its first element named
// src and its last sink.
std::string launch_text(mmfw_branch* branch)
{
    std::vector<mmfw_element*> order;
    for (size_t i = 0; i < mmfw_branch_size(branch); ++i)
        order.push_back(mmfw_branch_at(branch, i));
    std::string text = mmfw_chain::describe(order) + " name=sink";
    std::string head = " name=src";
    // An appsrc's caps are no property in the description: without them
    // the parser reads the rate from the stream and the reference declares
    // latency the consumer does not.
    GstElement* first = order.front()->element;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(first), "caps")) {
        GstCaps* caps = nullptr;
        g_object_get(first, "caps", &caps, nullptr);
        if (caps) {
            gchar* t = gst_caps_to_string(caps);
            head += std::string(" caps=\"") + t + "\"";
            g_free(t);
            gst_caps_unref(caps);
        }
    }
    text.insert(text.find(" ! "), head);
    return text;
}

void BM_provider_latency(benchmark::State& state)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0)), height = static_cast<uint32_t>(state.range(1));
    provider_setup setup(width, height);
    mmfw_provider_config& c = setup.c;
    const uint64_t bitrate = width >= 1920 ? 6000000 : 3000000;
    for (auto _ : state) {
        provider_meter.reset();
        uint64_t h = mmfw_provider_create(&c);
        auto* p = static_cast<mmfw_provider*>(nethandle_acquire(mmfw_pipeline_table(), h));
        if (!p || mmfw_provider_build_pipeline(p, 0, bitrate, 0) != 0) {
            state.SkipWithError("the provider cannot be built");
            break;
        }
        provider_meter.watch(p->video_source->element);
        // The same elements with the same properties, parsed from text.
        const std::string text = launch_text(p->branches[MMFW_BRANCH_VIDEO]);
        mmfw_provider_play(p);
        wait_frames(provider_meter);
        mmfw_provider_stop(h);
        nethandle_release(mmfw_pipeline_table(), h);
        nethandle_release(mmfw_pipeline_table(), h);
        nethandle_wait_gone(mmfw_pipeline_table(), h);
        provider_meter.report(state, "");

        latency_meter launch;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
        if (!pipeline) {
            state.SkipWithError(error ? error->message : "launch description refused");
            g_clear_error(&error);
            break;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &on_launch_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &launch, nullptr);
        gst_object_unref(sink);
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        launch.watch(src);
        gst_object_unref(src);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        wait_frames(launch);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        launch.report(state, "_launch");
    }
}
BENCHMARK(BM_provider_latency)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// H.264 access units of a moving pattern (1080p unless given), a key
// frame every 60.
std::vector<GstBuffer*> encoded_frames(int count, int width = 1920, int height = 1080)
{
    std::vector<GstBuffer*> out;
    const std::string text = "videotestsrc pattern=ball num-buffers=" + std::to_string(count) +
                             " ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                             ",format=I420,framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
                             "key-int-max=60 ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink "
                             "name=out sync=false";
    GstElement* p = gst_parse_launch(text.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    while (static_cast<int>(out.size()) < count) {
        GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (!s)
            break;
        out.push_back(gst_buffer_ref(gst_sample_get_buffer(s)));
        gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
    return out;
}

void BM_h264_decoder_threads(benchmark::State& state)
{
    const int thread_type = static_cast<int>(state.range(0)); // 2 slice, 1 frame
    static std::vector<GstBuffer*> frames = encoded_frames(120);
    for (auto _ : state) {
        std::string text =
            "appsrc name=in format=time caps=video/x-h264,stream-format=byte-stream,alignment=au,width=1920,"
            "height=1080,framerate=30/1 ! h264parse ! avdec_h264 direct-rendering=false max-threads=8 thread-type=" +
            std::to_string(thread_type) + " ! appsink name=out sync=false";
        GstElement* p = gst_parse_launch(text.c_str(), nullptr);
        GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
        GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
        gst_element_set_state(p, GST_STATE_PLAYING);
        // Delay: frames pushed (each given 100 ms) before the first picture.
        int delay = -1;
        size_t pushed = 0;
        while (delay < 0 && pushed < frames.size()) {
            GstBuffer* b = gst_buffer_copy(frames[pushed]);
            GST_BUFFER_PTS(b) = pushed * GST_SECOND / 30;
            gst_app_src_push_buffer(GST_APP_SRC(in), b);
            ++pushed;
            if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 100 * GST_MSECOND)) {
                delay = static_cast<int>(pushed);
                gst_sample_unref(s);
            }
        }
        // Rate: the rest as fast as they go.
        auto start = clock_type::now();
        size_t decoded = 1;
        for (size_t i = pushed; i < frames.size(); ++i) {
            GstBuffer* b = gst_buffer_copy(frames[i]);
            GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
            gst_app_src_push_buffer(GST_APP_SRC(in), b);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(in));
        while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
            ++decoded;
            gst_sample_unref(s);
        }
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.counters["delay_frames"] = delay;
        state.counters["fps"] = static_cast<double>(decoded - 1) / seconds;
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(in);
        gst_object_unref(out);
        gst_object_unref(p);
    }
}
BENCHMARK(BM_h264_decoder_threads)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waits until the element plays, at most 10 s.
void wait_playing(GstElement* e)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    GstState now = GST_STATE_NULL;
    while ((gst_element_get_state(e, &now, nullptr, 0), now) != GST_STATE_PLAYING && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A plain-X H.264 consumer (sink 9, processing 13 then 1), playing as the
// engine leaves it before its first push; 0 when it cannot be made.
uint64_t playing_consumer(uint32_t width, uint32_t height)
{
    store("frmwrk.vid.cons.pipe", 0, 9);
    store("frmwrk.vid.cons.proc", 0, 13);
    store("frmwrk.vid.cons.proc", 1, 1);
    store("frmwrk.vid.ftrs", 13, 0x78);
    mmfw_consumer_config cc{};
    cc.flags = MMFW_MEDIA_VIDEO | 0x00020000;
    uint8_t* r = cc.video_codec;
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_DIRECTION, 2);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_KIND, 1);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_API_CLASS, 1);
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_IN_FOURCC, netfourcc("H264"));
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_OUT_FOURCC, netfourcc("I420"));
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_API, 1);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_IMPL_ID, MMFW_DEC_AV_H264);
    cc.video_format = {width, height, 30, 1};
    netxid_from_str(&cc.video_name, "stream.00000002");
    const uint64_t h = mmfw_consumer_create(&cc);
    auto* c = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), h));
    if (!c)
        return 0;
    gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING);
    c->state.store(MMFW_PIPELINE_PLAYING);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (mmfw_element_get_state(c->video.appsrc) != 4 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ok = mmfw_element_get_state(c->video.appsrc) == 4;
    nethandle_release(mmfw_pipeline_table(), h);
    if (!ok) {
        nethandle_release(mmfw_pipeline_table(), h);
        nethandle_wait_gone(mmfw_pipeline_table(), h);
        return 0;
    }
    return h;
}

void drop_consumer(uint64_t h)
{
    mmfw_consumer_stop(h);
    nethandle_release(mmfw_pipeline_table(), h);
    nethandle_wait_gone(mmfw_pipeline_table(), h);
}

// Waits until the meter holds n samples, at most 20 s.
void wait_samples(latency_meter& meter, size_t n)
{
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (meter.count() < n && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A consumer's latency from the push of an encoded 720p frame to its
// arrival at the drawing sink, frames pushed at 30/1, against the same
// elements parsed from text (appsrc pushes).
void BM_consumer_latency(benchmark::State& state)
{
    static std::vector<GstBuffer*> frames = encoded_frames(120, 1280, 720);
    gst_plugin_liverate_register();
    gst_plugin_libyuv_register();
    for (auto _ : state) {
        const uint64_t h = playing_consumer(1280, 720);
        if (!h) {
            state.SkipWithError("the consumer cannot be made (is there an X display?)");
            break;
        }
        auto* c = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), h));
        const std::string text = launch_text(c->branches[MMFW_BRANCH_VIDEO]);
        latency_meter meter;
        meter.watch_arrival(c->video_sink->element);
        meter.watch_render(c->video_sink->element);
        start_running_time_at(c->pipeline->element, clock_now());
        auto start = clock_type::now();
        for (size_t i = 0; i < frames.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
            GstMapInfo map;
            gst_buffer_map(frames[i], &map, GST_MAP_READ);
            mmfw_frame f{};
            f.timestamp = i * GST_SECOND / 30;
            f.flags = MMFW_FRAME_TIMESTAMP |
                      (GST_BUFFER_FLAG_IS_SET(frames[i], GST_BUFFER_FLAG_DELTA_UNIT) ? 0 : MMFW_FRAME_KEY);
            f.data = map.data;
            f.size = map.size;
            meter.note(f.timestamp);
            mmfw_consumer_push_frames(c, 1, &f);
            gst_buffer_unmap(frames[i], &map);
        }
        wait_samples(meter, frames.size() - 2);
        nethandle_release(mmfw_pipeline_table(), h);
        drop_consumer(h);
        meter.report(state, "");

        latency_meter launch;
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
        if (!pipeline) {
            state.SkipWithError(error ? error->message : "launch description refused");
            g_clear_error(&error);
            break;
        }
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        launch.watch_arrival(sink);
        launch.watch_render(sink);
        // Playing before the first push, as the consumer is, and its
        // running time started alike.
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        wait_playing(src);
        start_running_time_at(pipeline, clock_now());
        start = clock_type::now();
        for (size_t i = 0; i < frames.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
            GstBuffer* b = gst_buffer_copy(frames[i]);
            GST_BUFFER_PTS(b) = i * GST_SECOND / 30;
            GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
            launch.note(GST_BUFFER_PTS(b));
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        }
        wait_samples(launch, frames.size() - 2);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
        launch.report(state, "_launch");
    }
}
BENCHMARK(BM_consumer_latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The launch loop's hand-over: each encoded sample goes into the
// consumer's appsrc, its time stamp rebased on the first, as the
// consumer does.
struct hand_over {
    GstElement* appsrc;
    GstElement* player;
    latency_meter* meter;
    uint64_t base = GST_CLOCK_TIME_NONE;
};

GstFlowReturn on_loop_sample(GstAppSink* sink, gpointer self)
{
    auto* h = static_cast<hand_over*>(self);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstBuffer* b = gst_buffer_copy(gst_sample_get_buffer(sample));
    gst_sample_unref(sample);
    if (!GST_BUFFER_PTS_IS_VALID(b) || (h->base == GST_CLOCK_TIME_NONE && GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT))) {
        gst_buffer_unref(b);
        return GST_FLOW_OK;
    }
    if (h->base == GST_CLOCK_TIME_NONE) {
        h->base = GST_BUFFER_PTS(b);
        start_running_time_at(h->player, h->meter->first_capture());
    }
    GST_BUFFER_PTS(b) -= h->base;
    GST_BUFFER_DTS(b) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(h->appsrc), b);
    return GST_FLOW_OK;
}

// The in-process loop at 720p: a provider's 0x5A04 frames pushed into a
// consumer, from the capture time stamp leaving the test source to the
// picture's arrival at the drawing sink; against two pipelines parsed from
// the same elements' text, joined by an appsink callback.
void BM_in_process_loop(benchmark::State& state)
{
    provider_setup setup(1280, 720);
    for (auto _ : state) {
        const uint64_t ch = playing_consumer(1280, 720);
        if (!ch) {
            state.SkipWithError("the consumer cannot be made (is there an X display?)");
            break;
        }
        auto* c = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), ch));
        latency_meter meter;
        meter.watch_arrival(c->video_sink->element);
        meter.watch_render(c->video_sink->element);
        const std::string consumer_text = launch_text(c->branches[MMFW_BRANCH_VIDEO]);
        uint64_t ph = mmfw_provider_create(&setup.c);
        auto* p = static_cast<mmfw_provider*>(nethandle_acquire(mmfw_pipeline_table(), ph));
        if (!p || mmfw_provider_build_pipeline(p, 0, 3000000, 0) != 0) {
            state.SkipWithError("the provider cannot be built");
            nethandle_release(mmfw_pipeline_table(), ch);
            drop_consumer(ch);
            break;
        }
        meter.watch(p->video_source->element);
        const std::string provider_text = launch_text(p->branches[MMFW_BRANCH_VIDEO]);
        loop_meter = &meter;
        loop_started = false;
        loop_consumer.store(c);
        mmfw_provider_play(p);
        wait_frames(meter);
        mmfw_provider_stop(ph);
        loop_consumer.store(nullptr);
        nethandle_release(mmfw_pipeline_table(), ph);
        nethandle_release(mmfw_pipeline_table(), ph);
        nethandle_wait_gone(mmfw_pipeline_table(), ph);
        nethandle_release(mmfw_pipeline_table(), ch);
        drop_consumer(ch);
        meter.report(state, "");

        latency_meter launch;
        GstElement* producer = gst_parse_launch(provider_text.c_str(), nullptr);
        GstElement* player = gst_parse_launch(consumer_text.c_str(), nullptr);
        if (!producer || !player) {
            state.SkipWithError("launch description refused");
            break;
        }
        GstElement* in = gst_bin_get_by_name(GST_BIN(player), "src");
        GstElement* shown = gst_bin_get_by_name(GST_BIN(player), "sink");
        GstElement* captured = gst_bin_get_by_name(GST_BIN(producer), "src");
        GstElement* out = gst_bin_get_by_name(GST_BIN(producer), "sink");
        hand_over join{in, player, &launch};
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &on_loop_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &join, nullptr);
        launch.watch(captured);
        launch.watch_arrival(shown);
        launch.watch_render(shown);
        gst_element_set_state(player, GST_STATE_PLAYING);
        wait_playing(in);
        gst_element_set_state(producer, GST_STATE_PLAYING);
        wait_frames(launch);
        gst_element_set_state(producer, GST_STATE_NULL);
        gst_element_set_state(player, GST_STATE_NULL);
        for (GstElement* e : {in, shown, captured, out, producer, player})
            gst_object_unref(e);
        launch.report(state, "_launch");
    }
}
BENCHMARK(BM_in_process_loop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return bench_gst_main(argc, argv); }
