// Consumers: thresholds, flags, the window and sink settings, and the flow
// control of pushes with real H.264 frames (key frames, time stamps, a full
// queue and the rate advice), and a muxed input split by its demuxer.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <X11/Xlib.h>
#include <gst/app/gstappsink.h>

#include "desktop_fixture.h"
#include "mmfw_element.h"
#include "pipeline_fixture.h"
#include "runtime/nettime.h"

namespace {

using mmfw_test::with_object;

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer counter)
{
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Where one input's frames go on the running time: the least late frame
// anchors the schedule and no time stamp steps back.
TEST(consumer_schedule, least_late_frame_anchors_the_input)
{
    constexpr int64_t ms = 1000000;
    struct row {
        const char* what;
        int64_t sent, now;
        uint64_t last, expect;
    } rows[] = {
        {"the first frame, 400 ms late, goes out when it comes", 10000, 400, 0, 400},
        {"a frame before its schedule moves the anchor", 10033, 410, 400, 410},
        {"a late frame keeps the schedule", 10300, 700, 410, 677},
        {"a frame stamped before the last one goes out after it", 10000, 730, 677, 677},
        {"never below 0", 9000, 740, 0, 0},
    };
    mmfw_consumer_timing timing;
    for (const row& r : rows)
        EXPECT_EQ(mmfw_consumer_schedule(&timing, r.sent * ms, r.now * ms, r.last * ms), r.expect * ms) << r.what;
    // Without a clock the first frame goes out at 0 and later ones keep it.
    mmfw_consumer_timing unclocked;
    EXPECT_EQ(mmfw_consumer_schedule(&unclocked, 5000 * ms, -1, 0), 0u);
    EXPECT_EQ(mmfw_consumer_schedule(&unclocked, 5100 * ms, -1, 0), static_cast<uint64_t>(100 * ms));
}

// A peer's stamps are any 64 bits: at the ends of the range the schedule
// is far off, never an overflow (the suite's UBSan halts on one), and it
// still never steps back.
TEST(consumer_schedule, stamps_at_the_ends_of_the_range_keep_a_schedule)
{
    const int64_t stamps[] = {INT64_MIN, INT64_MIN + 1, -1, 0, INT64_MAX - 5, INT64_MAX};
    const int64_t arrivals[] = {-1, 0, 1000, INT64_MAX};
    mmfw_consumer_timing timing;
    uint64_t last = 0;
    for (int64_t sent : stamps)
        for (int64_t now : arrivals) {
            const uint64_t out = mmfw_consumer_schedule(&timing, sent, now, last);
            EXPECT_GE(out, last) << sent << " at " << now;
            last = out;
        }
    EXPECT_NE(timing.anchor, MMFW_ANCHOR_UNSET);
}

// Two minutes of sound (20 ms frames) and picture (30/1) pushed as they
// arrive, each input on its own schedule. Once settled, no frame of either
// may be later than the least offset a sink plays it at (66 ms: the sound
// output throws away samples later than that) nor go out after its
// arrival (the latency does not grow).
TEST(consumer_schedule, both_inputs_stay_in_time_whatever_the_arrivals)
{
    constexpr int64_t ms = 1000000, s = 1000 * ms, run = 120 * s, offset = 66 * ms;
    // Path delay: 5 ms and up to 15 ms of jitter, the same for any run.
    auto transit = [](int64_t i) { return 5 * ms + static_cast<int64_t>((static_cast<uint64_t>(i) * 2654435761u) >> 7) % (15 * ms); };
    using fn = std::function<int64_t(int64_t)>;
    // One input: frames captured every interval from `first` (the peer's
    // own time), stamped stamp(t), arriving arrive(t) on the running time
    // (before the path's jitter; delivery keeps the order).
    struct kind {
        int64_t interval, first;
        fn stamp, arrive;
    };
    const fn same = [](int64_t t) { return t; };
    const kind sound{20 * ms, 0, same, same}, picture{33333333, 0, same, same};
    struct row {
        const char* what;
        kind kinds[2];                        // sound, picture
        int64_t unsettled_from, unsettled_to; // arrivals not judged
    } rows[] = {
        {"the picture stamped from 1000 h, as the H.264 encoder stamps it, the sound from 0",
         {{sound.interval, 0, [](int64_t t) { return t + 188 * ms; }, same},
          {picture.interval, 0, [](int64_t t) { return 3600 * s + t; }, same}},
         0, 0},
        {"the sound starts 5 s after the picture and comes 2 s behind it",
         {{sound.interval, 5 * s, same, [](int64_t t) { return t + 2 * s; }}, picture}, 0, 0},
        {"the sound's clock runs 0.5 % slow, the picture's 0.5 % fast",
         {{sound.interval, 0, [](int64_t t) { return t / 1000 * 995; }, same},
          {picture.interval, 0, [](int64_t t) { return t / 1000 * 1005; }, same}},
         0, 0},
        {"the path gets 400 ms slower at 10 s and stays so",
         {{sound.interval, 0, same, [](int64_t t) { return t < 10 * s ? t : t + 400 * ms; }},
          {picture.interval, 0, same, [](int64_t t) { return t < 10 * s ? t : t + 400 * ms; }}},
         10 * s, 13 * s},
        {"the first 300 ms of sound come at once, then both stall 300 ms at 10 s and come in a burst",
         {{sound.interval, 0, same,
           [](int64_t t) { return t < 300 * ms ? 300 * ms : t >= 10 * s && t < 10300 * ms ? 10300 * ms : t; }},
          {picture.interval, 0, same,
           [](int64_t t) { return t >= 10 * s && t < 10300 * ms ? 10300 * ms : t; }}},
         10 * s, 10400 * ms},
    };
    for (const row& r : rows) {
        struct frame {
            int64_t arrival, sent;
            int media;
        };
        std::vector<frame> frames;
        for (int media = 0; media < 2; ++media) {
            const kind& k = r.kinds[media];
            int64_t previous = 0;
            for (int64_t i = 0, t = k.first; t < run; ++i, t = k.first + i * k.interval) {
                previous = std::max(previous, k.arrive(t) + transit(i * 2 + media));
                frames.push_back({previous, k.stamp(t), media});
            }
        }
        std::stable_sort(frames.begin(), frames.end(), [](const frame& a, const frame& b) { return a.arrival < b.arrival; });
        mmfw_consumer_timing timing[2];
        uint64_t last[2] = {0, 0};
        int64_t settled_from[2] = {-1, -1};
        int64_t latest[2] = {INT64_MIN, INT64_MIN}, earliest[2] = {INT64_MAX, INT64_MAX};
        size_t judged[2] = {0, 0};
        for (const frame& f : frames) {
            const uint64_t out = mmfw_consumer_schedule(&timing[f.media], f.sent, f.arrival, last[f.media]);
            ASSERT_GE(out, last[f.media]) << r.what;
            last[f.media] = out;
            if (settled_from[f.media] < 0)
                settled_from[f.media] = f.arrival + 3 * s;
            if (f.arrival < settled_from[f.media] || (f.arrival >= r.unsettled_from && f.arrival < r.unsettled_to))
                continue;
            const int64_t late = f.arrival - static_cast<int64_t>(out);
            latest[f.media] = std::max(latest[f.media], late);
            earliest[f.media] = std::min(earliest[f.media], late);
            ++judged[f.media];
        }
        for (int media = 0; media < 2; ++media) {
            const char* name = media == 0 ? "sound" : "picture";
            ASSERT_GT(judged[media], 1000u) << r.what << ": " << name;
            EXPECT_LT(latest[media], offset) << r.what << ": " << name << " frames came this late (ns)";
            EXPECT_GE(earliest[media], 0) << r.what << ": " << name << " frames went out after their arrival (ns)";
        }
    }
}

TEST(consumer_thresholds, by_latency_and_rate)
{
    struct row {
        const char* what;
        int64_t latency;
        bool video;
        uint32_t num, den;
        uint64_t nominal, resume, critical, max;
    } rows[] = {
        {"audio, latency 0 counts as 66 ms", 0, false, 0, 0, 3, 38, 43, 53},
        {"video 3 s at 30/1", 3000000000, true, 30, 1, 90, 111, 114, 120},
        {"video without a rate: 60/1", 0, true, 0, 0, 3, 45, 51, 63},
        {"numerator above 10^9 is no rate", 0, true, 2000000000, 1, 3, 45, 51, 63},
        {"all ones is no rate", 0, true, 0xFFFFFFFFu, 1, 3, 45, 51, 63},
        {"30000/1001: frames of 33 366 666 ns", 3000000000, true, 30000, 1001, 89, 110, 113, 119},
    };
    for (const row& r : rows) {
        mmfw_consumer_input in;
        const uint32_t rate[2] = {r.num, r.den};
        mmfw_consumer_thresholds(&in, r.latency, r.video ? rate : nullptr);
        EXPECT_EQ(in.nominal_level, r.nominal) << r.what;
        EXPECT_EQ(in.resume_level, r.resume) << r.what;
        EXPECT_EQ(in.critical_level, r.critical) << r.what;
        EXPECT_EQ(in.max_buffers, r.max) << r.what;
        EXPECT_EQ(in.latency_threshold, static_cast<uint64_t>(std::max<int64_t>(r.latency, 66000000) + 200000000))
            << r.what;
    }
    // The largest latency does not wrap the levels.
    mmfw_consumer_input in;
    const uint32_t rate[2] = {30, 1};
    mmfw_consumer_thresholds(&in, INT64_MAX, rate);
    EXPECT_GT(in.max_buffers, in.critical_level);
    EXPECT_GT(in.nominal_level, 276000000000u);
}

class consumer : public mmfw_test::pipelines {
protected:
    mmfw_test::xvfb_server xvfb;
    std::vector<mmfw_test::media_frame> frames; // H.264 320x180, a key frame every 30

    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start());
        mmfw_test::pipelines::SetUp();
    }

    // Encodes n frames of the red test picture with the provider.
    void encode(size_t n)
    {
        add_video_source(320, 180, 30);
        mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
        uint64_t h = mmfw_provider_create(&c);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
            return mmfw_provider_build_pipeline(p, 0, 1000000, 0) == 0 && mmfw_provider_play(p) == 0;
        }));
        ASSERT_TRUE(wait_log([&] { return log.frames.size() >= n; }));
        mmfw_provider_stop(h);
        mmfw_test::release_pipeline(h);
        std::lock_guard<std::mutex> hold(log.lock);
        frames.assign(log.frames.begin(), log.frames.begin() + static_cast<long>(n));
        log.events.clear();
        log.frames.clear();
    }

    mmfw_consumer_config video_config(int64_t latency)
    {
        mmfw_consumer_config cc{};
        cc.flags = MMFW_MEDIA_VIDEO | 0x00020000;
        mmfw_test::video_decoder(cc.video_codec, MMFW_VIDEO_H264);
        cc.video_format = {320, 180, 30, 1};
        cc.video_latency = latency;
        netxid_from_str(&cc.video_name, "stream.00000002");
        return cc;
    }

    // A playing consumer, as the engine leaves it before its first push.
    uint64_t playing(const mmfw_consumer_config& cc)
    {
        uint64_t h = mmfw_consumer_create(&cc);
        EXPECT_NE(h, 0u);
        if (!h)
            return 0;
        with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
            gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING);
            c->state.store(MMFW_PIPELINE_PLAYING);
            return 0;
        });
        EXPECT_TRUE(mmfw_test::wait_for([&] {
            return with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
                return mmfw_element_get_state(c->video.appsrc ? c->video.appsrc : c->audio.appsrc) == 4;
            });
        })) << "the consumer's input never played";
        return h;
    }

    // Pushes frame i of the recording with time stamp ts (its flags, or
    // the flags given). The push's answer.
    int push(mmfw_consumer* c, size_t i, uint64_t ts, int64_t flags = -1)
    {
        mmfw_test::media_frame& f = frames.at(i % frames.size());
        mmfw_frame frame{};
        frame.timestamp = ts;
        frame.flags = flags < 0 ? (f.flags | MMFW_FRAME_TIMESTAMP) & ~MMFW_FRAME_DISCONT : static_cast<uint32_t>(flags);
        frame.data = f.data.data();
        frame.size = f.data.size();
        return mmfw_consumer_push_frames(c, 1, &frame);
    }
    bool is_key(size_t i) { return frames.at(i % frames.size()).flags & MMFW_FRAME_KEY; }

    // The consumer pipeline's running time (ns).
    static uint64_t running_time(mmfw_consumer* c)
    {
        GstClock* clock = gst_element_get_clock(c->pipeline->element);
        if (!clock)
            return 0;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        return now - gst_element_get_base_time(c->pipeline->element);
    }
};

TEST_F(consumer, invalid_flags_answer_zero)
{
    for (uint32_t flags : {0u, 0x0700u | MMFW_MEDIA_AUDIO, 0x090000u | MMFW_MEDIA_VIDEO,
                           0x08000000u | MMFW_MEDIA_MUXED | MMFW_MEDIA_VIDEO | 0x020000u, 0x00020000u}) {
        mmfw_consumer_config cc = video_config(0);
        cc.flags = flags;
        EXPECT_EQ(mmfw_consumer_create(&cc), 0u) << std::hex << flags;
    }
}

// ximagesink takes the window, and draws in time with the latency.
TEST_F(consumer, sink_gets_window_and_timing)
{
    Display* display = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(display, nullptr);
    mmfw_consumer_config cc = video_config(0);
    cc.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 180, 0, 0, 0);
    XSync(display, False);
    uint64_t h = mmfw_consumer_create(&cc);
    ASSERT_NE(h, 0u);
    with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
        EXPECT_STREQ(c->video_sink->factory, "ximagesink");
        EXPECT_EQ(c->backend, MMFW_VAPI_LIBYUV);
        EXPECT_NE(c->flip, nullptr);
        GObject* sink = G_OBJECT(c->video_sink->element);
        EXPECT_EQ(mmfw_test::property_text(sink, "sync"), "true");
        EXPECT_EQ(mmfw_test::property_text(sink, "ts-offset"), "66000000");
        EXPECT_EQ(mmfw_test::property_text(sink, "enable-last-sample"), "true");
        return 0;
    });
    EXPECT_EQ(mmfw_consumer_stop(h), 0);
    EXPECT_EQ(with_object<mmfw_consumer>(h, [](mmfw_consumer* c) { return c->state.load(); }), MMFW_PIPELINE_STOPPED);
    mmfw_test::release_pipeline(h);
    EXPECT_EQ(mmfw_consumer_stop(h == 0 ? 98765 : h), -1);
    XDestroyWindow(display, cc.window);
    XCloseDisplay(display);
}

// A sink without the video overlay interface gets no window, and none of
// the timing the consumer gives drawing sinks.
TEST_F(consumer, sink_without_overlay_keeps_its_own_timing)
{
    mmfw_test::store_int("frmwrk.vid.cons.pipe", 0, 1);
    mmfw_consumer_config cc = video_config(0);
    uint64_t h = mmfw_consumer_create(&cc);
    mmfw_test::store_int("frmwrk.vid.cons.pipe", 0, 9);
    ASSERT_NE(h, 0u);
    with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
        EXPECT_STREQ(c->video_sink->factory, "autovideosink");
        const std::string pending = mmfw_test::list_text(c->video_sink);
        for (const char* name : {"sync=", "ts-offset=", "enable-last-sample="})
            EXPECT_EQ(pending.find(name), std::string::npos) << pending;
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(c->video_sink->element), "ts-offset"), "0");
    });
    mmfw_test::release_pipeline(h);
}

// Frames before the first key frame are dropped and the first key frame
// goes out at its arrival; a frame without a time stamp ends the push and the
// next frame taken is a key frame; a frame stamped before the first one
// waits for a key frame and continues the timeline instead of wrapping.
TEST_F(consumer, key_frames_and_time_stamps)
{
    encode(40);
    ASSERT_TRUE(is_key(0));
    ASSERT_FALSE(is_key(1));
    uint64_t h = playing(video_config(0));
    ASSERT_NE(h, 0u);
    const uint64_t base = 5000000000;
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        auto pushed = [&] { return c->video.appsrc->pushed.load(); };
        EXPECT_EQ(push(c, 1, base - 33000000), 0);
        EXPECT_EQ(pushed(), 0u) << "a delta frame before any key frame";
        const uint64_t before_first = running_time(c);
        EXPECT_EQ(push(c, 0, base), 0);
        EXPECT_EQ(pushed(), 1u);
        EXPECT_GE(c->video.last_pts, before_first) << "the first key frame goes out when it comes";
        EXPECT_LE(c->video.last_pts, running_time(c));
        EXPECT_EQ(push(c, 1, base + 33000000), 0);
        EXPECT_EQ(pushed(), 2u);
        EXPECT_EQ(push(c, 2, 0, MMFW_FRAME_KEY), -1) << "no time stamp";
        EXPECT_EQ(push(c, 3, base + 99000000), 0);
        EXPECT_EQ(pushed(), 2u) << "after a frame without time, only a key frame passes";
        EXPECT_EQ(push(c, 0, base + 132000000), 0);
        EXPECT_EQ(pushed(), 3u);
        EXPECT_EQ(push(c, 4, base - 2000000000), 0);
        EXPECT_EQ(pushed(), 3u) << "stamped before the base: waits for a key frame";
        const uint64_t before = c->video.last_pts;
        EXPECT_EQ(push(c, 0, base - 1000000000), 0);
        EXPECT_EQ(pushed(), 4u);
        EXPECT_GE(c->video.last_pts, before);
        EXPECT_LT(c->video.last_pts, before + 1000000000u) << "the timeline goes on, it does not wrap";
        return 0;
    });
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

// The input's caps name whole access units, so the parser hands a lone key
// frame to the decoder without waiting for the next frame's start code.
TEST_F(consumer, access_units_pass_the_parser_at_once)
{
    encode(1);
    ASSERT_TRUE(is_key(0));
    uint64_t h = playing(video_config(0));
    ASSERT_NE(h, 0u);
    std::atomic<int> decoder_input{0};
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        GstCaps* caps = nullptr;
        g_object_get(c->video.appsrc->element, "caps", &caps, nullptr);
        ASSERT_NE(caps, nullptr);
        gchar* text = gst_caps_to_string(caps);
        const std::string named = text;
        g_free(text);
        gst_caps_unref(caps);
        EXPECT_NE(named.find("stream-format=(string)byte-stream"), std::string::npos) << named;
        EXPECT_NE(named.find("alignment=(string)au"), std::string::npos) << named;
        GstPad* pad = gst_element_get_static_pad(c->video_decoder->element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &count_buffer, &decoder_input, nullptr);
        gst_object_unref(pad);
        EXPECT_EQ(push(c, 0, 1000000000), 0);
    });
    EXPECT_TRUE(mmfw_test::wait_for([&] { return decoder_input.load() > 0; }, std::chrono::seconds(60)))
        << "the one frame pushed never reached the decoder";
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

namespace {

// The frames that reached the sink, those of them in an image of the
// sink's own pool, and the pools they came from.
struct sink_images {
    std::mutex lock;
    int frames = 0;
    int own = 0;
    std::set<const void*> pools;
};

GstPadProbeReturn note_image(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* r = static_cast<sink_images*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> hold(r->lock);
    ++r->frames;
    if (b && b->pool) {
        r->pools.insert(b->pool);
        r->own += std::string(G_OBJECT_TYPE_NAME(b->pool)) == "GstXImageBufferPool";
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

// The frames reach ximagesink in images of its own pool, which it puts on
// the window as they are: a frame in memory of its own it copies into an
// image of its pool at every draw, twice for the first picture (when it
// arrives, and again once the pipeline plays). The pool is made once and
// kept while the size stays, and the window shows the picture.
TEST_F(consumer, frames_reach_the_sink_in_its_own_images)
{
    encode(3);
    ASSERT_TRUE(is_key(0));
    Display* display = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(display, nullptr);
    mmfw_consumer_config cc = video_config(0);
    cc.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 180, 0, 0, 0);
    XMapWindow(display, cc.window);
    XSync(display, False);
    uint64_t h = playing(cc);
    ASSERT_NE(h, 0u);
    sink_images seen;
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        GstPad* pad = gst_element_get_static_pad(c->video_sink->element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &note_image, &seen, nullptr);
        gst_object_unref(pad);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(push(c, i, 1000000000 + i * 33333333), 0);
        return 0;
    });
    EXPECT_TRUE(mmfw_test::wait_for([&] {
        std::lock_guard<std::mutex> hold(seen.lock);
        return seen.frames == 3;
    })) << "the three frames never reached the sink";
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.own, 3) << "frames the sink had to copy into images of its own";
        EXPECT_EQ(seen.pools.size(), 1u);
    }
    EXPECT_TRUE(mmfw_test::wait_for([&] { return mmfw_test::reddish(mmfw_test::window_colour(display, cc.window, 160, 90)); }))
        << "the window never showed the red picture";
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
    XDestroyWindow(display, cc.window);
    XCloseDisplay(display);
}

namespace {

struct sink_record {
    std::mutex lock;
    std::vector<uint64_t> pts;
};

GstPadProbeReturn record_pts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* r = static_cast<sink_record*>(data);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (b && GST_BUFFER_PTS_IS_VALID(b)) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->pts.push_back(GST_BUFFER_PTS(b));
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

// A first frame that comes 300 ms late (with the frames captured meanwhile
// right behind it) delays only itself: each later frame reaches the sink
// stamped no later than its arrival, so it is shown at most the sink's
// offset after it came, and frames that keep their pace keep the schedule
// of the least late one.
TEST_F(consumer, late_first_frame_delays_no_later_frame)
{
    encode(40);
    uint64_t h = playing(video_config(0));
    ASSERT_NE(h, 0u);
    sink_record at_sink;
    const uint64_t interval = 33333333, late = 300000000, t0 = 7000000000;
    const size_t burst = late / interval; // captured while the first frame was on its way
    std::vector<uint64_t> before, after, stamped;
    std::vector<bool> taken; // a full queue (a slow decoder on a busy machine) drops a frame unstamped
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(c->video_sink->element), "sync"), "true");
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(c->video_sink->element), "ts-offset"), "66000000");
        GstPad* pad = gst_element_get_static_pad(c->video_sink->element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &record_pts, &at_sink, nullptr);
        gst_object_unref(pad);
        uint64_t start = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            // Frames after the burst come at their capture pace.
            if (k > burst) {
                const uint64_t due = start + (k - burst) * interval;
                ASSERT_TRUE(mmfw_test::wait_for([&] { return running_time(c) >= due; }, std::chrono::seconds(60)));
            }
            before.push_back(running_time(c));
            if (k == 0)
                start = before.back();
            ASSERT_EQ(push(c, k, t0 + k * interval), 0);
            after.push_back(running_time(c));
            taken.push_back(c->video.discont_next.load() == 0);
            stamped.push_back(c->video.last_pts);
        }
    });
    // Expected times from this test's own clock readings: the anchor lies
    // between the latest (capture - arrival) read before and after pushes.
    ASSERT_EQ(stamped.size(), frames.size());
    ASSERT_TRUE(taken[0]) << "the first frame meets an empty queue";
    EXPECT_GE(stamped[0], before[0]) << "the first frame goes out when it comes";
    int64_t lead_hi = INT64_MIN;
    size_t last_taken = 0, taken_after_burst = 0;
    for (size_t k = 0; k < stamped.size(); ++k) {
        const int64_t sent = static_cast<int64_t>(t0 + k * interval);
        // An upper bound of the anchor, whether or not the queue took the frame.
        lead_hi = std::max(lead_hi, sent - static_cast<int64_t>(before[k]));
        if (!taken[k])
            continue;
        taken_after_burst += k > burst;
        EXPECT_LE(stamped[k], after[k]) << "frame " << k << " is stamped after its arrival";
        EXPECT_GE(static_cast<int64_t>(stamped[k]), sent - lead_hi) << "frame " << k << " goes before its schedule";
        EXPECT_GE(stamped[k], stamped[last_taken]) << "frame " << k;
        last_taken = k;
    }
    EXPECT_GT(taken_after_burst, 0u) << "no frame after the burst was taken";
    // The decoder hands the sink the time stamps pushed, the last among them.
    EXPECT_TRUE(mmfw_test::wait_for(
        [&] {
            std::lock_guard<std::mutex> hold(at_sink.lock);
            return !at_sink.pts.empty() && at_sink.pts.back() == stamped[last_taken];
        },
        std::chrono::seconds(60)))
        << "the last frame did not reach the sink";
    {
        std::lock_guard<std::mutex> hold(at_sink.lock);
        for (uint64_t pts : at_sink.pts)
            EXPECT_NE(std::find(stamped.begin(), stamped.end(), pts), stamped.end()) << pts;
    }
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

// A sink that holds everything up (3 s of latency, and held until the test
// lets it go, so that a slow machine filling the queue slowly meets the same
// queue): at the critical level the advice is 6, at most once a second; a
// full queue drops frames until the level falls below the resume level and
// a key frame comes.
TEST_F(consumer, full_queue_and_rate_advice)
{
    encode(30);
    uint64_t h = playing(video_config(3000000000));
    ASSERT_NE(h, 0u);
    // The advices given while the queue stood at the critical level: those
    // before it (a slow fill evaluated below it) and after the sink let go
    // (a drain slower than the hold) follow the flow the machine measured.
    size_t critical_from = 0, critical_to = 0;
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        mmfw_consumer_input& in = c->video;
        ASSERT_NE(c->video_sink, nullptr);
        GstPad* sink_pad = gst_element_get_static_pad(c->video_sink->element, "sink");
        ASSERT_NE(sink_pad, nullptr);
        // The first picture reaches the sink, whose last one the flow's
        // evaluation measures the latency by; every later one waits here.
        std::atomic<bool> first_passed{false};
        gulong held = gst_pad_add_probe(
            sink_pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
            +[](GstPad*, GstPadProbeInfo*, gpointer first) {
                return static_cast<std::atomic<bool>*>(first)->exchange(true) ? GST_PAD_PROBE_OK
                                                                               : GST_PAD_PROBE_PASS;
            },
            &first_passed, nullptr);
        struct let_go {
            GstPad* pad;
            gulong* probe;
            ~let_go()
            {
                if (*probe)
                    gst_pad_remove_probe(pad, *probe);
                gst_object_unref(pad);
            }
        } release{sink_pad, &held};
        ASSERT_EQ(in.critical_level, 114u);
        auto level = [&] {
            guint64 v = 0;
            g_object_get(in.appsrc->element, "current-level-buffers", &v, nullptr);
            return static_cast<uint64_t>(v);
        };
        uint64_t ts = 0;
        size_t i = 0;
        const uint64_t step = 33333333;
        // Up to just above the critical level.
        ASSERT_TRUE(mmfw_test::wait_for([&] {
            if (level() >= in.critical_level + 2)
                return true;
            EXPECT_EQ(push(c, i++, ts += step), 0);
            return false;
        }));
        ASSERT_TRUE(mmfw_test::wait_for([&] { return in.next_eval.load() != 0; }));
        // One second after the first buffer was taken, the next push evaluates.
        const uint64_t due = in.next_eval.load();
        ASSERT_TRUE(mmfw_test::wait_for([&] { return nettime_mono_ms() >= due; }));
        ASSERT_LT(level(), in.max_buffers);
        // A loaded machine may take more than a second to fill the queue, and
        // a push of the fill then already evaluated: count from here.
        const size_t advices = log.count(MMFW_EVENT_RATE);
        critical_from = advices;
        EXPECT_EQ(push(c, i++, ts += step), 0);
        EXPECT_EQ(log.count(MMFW_EVENT_RATE), advices + 1);
        EXPECT_EQ(in.advised, 6u);
        const uint64_t next = in.next_eval.load();
        EXPECT_EQ(push(c, i++, ts += step), 0);
        if (nettime_mono_ms() < next)
            EXPECT_EQ(log.count(MMFW_EVENT_RATE), advices + 1) << "at most one advice a second";
        // Fill it up: the queue refuses, and from then on frames are dropped.
        ASSERT_TRUE(mmfw_test::wait_for([&] {
            push(c, i++, ts += step);
            return in.queue_full.load() != 0;
        }));
        const uint64_t pushed = in.appsrc->pushed.load();
        push(c, 0, ts += step);
        EXPECT_EQ(in.appsrc->pushed.load(), pushed) << "a key frame while the queue is above the resume level";
        // The sink lets go; below the resume level a delta frame still waits
        // for a key frame.
        critical_to = log.count(MMFW_EVENT_RATE);
        gst_pad_remove_probe(sink_pad, held);
        held = 0;
        ASSERT_TRUE(mmfw_test::wait_for([&] { return level() < in.resume_level; })) << "the queue drained";
        push(c, 1, ts += step);
        EXPECT_EQ(in.appsrc->pushed.load(), pushed);
        EXPECT_EQ(push(c, 0, ts += step), 0);
        EXPECT_EQ(in.appsrc->pushed.load(), pushed + 1);
        EXPECT_EQ(in.queue_full.load(), 0);
    });
    {
        ASSERT_GT(critical_to, critical_from) << "no advice at the critical level";
        std::lock_guard<std::mutex> hold(log.lock);
        size_t n = 0;
        for (const auto& e : log.events)
            if (e.code == MMFW_EVENT_RATE) {
                mmfw_event_rate rate;
                ASSERT_EQ(e.payload.size(), sizeof rate);
                std::memcpy(&rate, e.payload.data(), sizeof rate);
                if (n >= critical_from && n < critical_to)
                    EXPECT_EQ(rate.rate_num, 6u) << "advice " << n << " at the critical level";
                ++n;
                EXPECT_EQ(rate.rate_den, 1u);
                EXPECT_STREQ(rate.name.printable, "stream.00000002");
            }
    }
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

} // namespace

namespace {

// An MPEG-TS stream of red H.264 pictures and an Opus tone, as a muxing
// peer would send it, in the muxer's packets.
std::vector<std::vector<uint8_t>> transport_stream()
{
    std::vector<std::vector<uint8_t>> out;
    GstElement* p = gst_parse_launch(
        "videotestsrc pattern=red num-buffers=60 ! video/x-raw,format=I420,width=320,height=180,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! h264parse ! mpegtsmux name=m ! "
        "appsink name=out sync=false "
        "audiotestsrc num-buffers=100 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! m.",
        nullptr);
    if (!p)
        return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        GstMapInfo map;
        GstBuffer* b = gst_sample_get_buffer(s);
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            out.emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
    return out;
}


// No display, no sound server and no sound card (ALSA without any device):
// the consumers' automatic sinks find nothing to draw or play on and take a
// fake sink, never one that ends the process; the sound server's own sink,
// asked by name, fails the consumer with an error event from its sink.
class consumer_without_a_desktop : public consumer {
protected:
    void SetUp() override
    {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            unsetenv(name);
        setenv("PULSE_SERVER", "unix:/nonexistent/velmora-no-sound-server", 1);
        setenv("ALSA_CONFIG_PATH", "/dev/null", 1);
        mmfw_test::pipelines::SetUp(); // no Xvfb
    }

    mmfw_consumer_config audio_config()
    {
        mmfw_consumer_config cc{};
        cc.flags = MMFW_MEDIA_AUDIO | (MMFW_AUDIO_OPUS << 8);
        mmfw_test::codec_record(cc.audio_codec, 2, MMFW_DEC_OPUS, 1, netfourcc("opus"), netfourcc("lpcm"));
        netxid_from_str(&cc.audio_name, "stream.00000001");
        return cc;
    }
};

TEST_F(consumer_without_a_desktop, automatic_sinks_fall_back_to_fake_sinks)
{
    encode(10);
    mmfw_test::store_int("frmwrk.vid.cons.pipe", 0, 1);
    mmfw_test::store_int("frmwrk.aud.cons.pipe", 0, 1);
    uint64_t video = playing(video_config(0));
    ASSERT_NE(video, 0u);
    uint64_t audio = playing(audio_config());
    ASSERT_NE(audio, 0u);
    if (GstPluginFeature* dfb = gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink")) {
        EXPECT_EQ(gst_plugin_feature_get_rank(dfb), static_cast<guint>(GST_RANK_NONE))
            << "DirectFB's sink is out of the automatic choice";
        gst_object_unref(dfb);
    }
    std::atomic<int> shown{0};
    with_object<mmfw_consumer>(video, [&](mmfw_consumer* c) {
        EXPECT_STREQ(c->video_sink->factory, "autovideosink");
        GstPad* pad = gst_element_get_static_pad(c->video_sink->element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &count_buffer, &shown, nullptr);
        gst_object_unref(pad);
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(push(c, i, 1000000000 + i * 33333333), 0) << i;
    });
    EXPECT_TRUE(mmfw_test::wait_for([&] { return shown.load() > 0; })) << "no picture reached the video sink";
    EXPECT_EQ(log.count(MMFW_EVENT_ERROR), 0u) << "neither automatic sink failed";
    for (uint64_t h : {video, audio}) {
        mmfw_consumer_stop(h);
        mmfw_test::release_pipeline(h);
    }
}

TEST_F(consumer_without_a_desktop, the_sound_servers_sink_fails_with_an_error_event)
{
    mmfw_test::store_int("frmwrk.aud.cons.pipe", 0, 7);
    const mmfw_consumer_config cc = audio_config();
    uint64_t h = mmfw_consumer_create(&cc);
    ASSERT_NE(h, 0u);
    with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
        EXPECT_STREQ(c->audio_sink->factory, "pulsesink");
        EXPECT_EQ(gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    });
    ASSERT_TRUE(wait_log([&] {
        return std::any_of(log.events.begin(), log.events.end(),
                           [](const mmfw_test::recorded_event& e) { return e.code == MMFW_EVENT_ERROR; });
    })) << "no error event";
    std::lock_guard<std::mutex> hold(log.lock);
    for (const mmfw_test::recorded_event& e : log.events)
        if (e.code == MMFW_EVENT_ERROR) {
            ASSERT_EQ(e.payload.size(), sizeof(mmfw_event_status));
            mmfw_event_status status;
            std::memcpy(&status, e.payload.data(), sizeof status);
            EXPECT_EQ(status.side, MMFW_SIDE_CONSUMER);
            EXPECT_EQ(status.part, 4) << "the failing part is the sink";
        }
    with_object<mmfw_consumer>(h, [](mmfw_consumer* c) { EXPECT_EQ(c->events.error.load(), 1); });
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

class muxed_consumer : public consumer {
protected:
    mmfw_test::pulse_server pulse;

    void SetUp() override
    {
        ASSERT_TRUE(pulse.start());
        consumer::SetUp();
    }
};

// One input takes the muxed stream: the demuxer's pads join the video and
// the audio branch as they appear, and both sinks get buffers.
TEST_F(muxed_consumer, demuxed_streams_reach_both_sinks)
{
    const std::vector<std::vector<uint8_t>> packets = transport_stream();
    ASSERT_GT(packets.size(), 10u);
    mmfw_consumer_config cc = video_config(0);
    cc.flags = MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | MMFW_MEDIA_MUXED | (MMFW_AUDIO_OPUS << 8) |
               (MMFW_VIDEO_H264 << 16) | (1u << 24);
    mmfw_test::codec_record(cc.audio_codec, 2, MMFW_DEC_OPUS, 1, netfourcc("opus"), netfourcc("lpcm"));
    netxid_from_str(&cc.audio_name, "stream.00000001");
    uint64_t h = mmfw_consumer_create(&cc);
    ASSERT_NE(h, 0u);
    std::atomic<int> rendered[2] = {0, 0}; // audio, video
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        EXPECT_EQ(c->muxed_appsrc, c->audio.appsrc) << "the muxed input is pushed as medium 0";
        EXPECT_EQ(c->video.appsrc, nullptr);
        int i = 0;
        for (mmfw_element* sink : {c->audio_sink, c->video_sink}) {
            GstPad* pad = gst_element_get_static_pad(sink->element, "sink");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &count_buffer, &rendered[i++], nullptr);
            gst_object_unref(pad);
        }
        gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING);
        c->state.store(MMFW_PIPELINE_PLAYING);
    });
    ASSERT_TRUE(mmfw_test::wait_for([&] {
        return with_object<mmfw_consumer>(h, [](mmfw_consumer* c) { return mmfw_element_get_state(c->muxed_appsrc) == 4; });
    }));
    with_object<mmfw_consumer>(h, [&](mmfw_consumer* c) {
        uint64_t ts = 1000000000;
        for (const auto& packet : packets) {
            mmfw_frame frame{};
            frame.timestamp = ts += 10000000;
            frame.flags = MMFW_FRAME_TIMESTAMP | MMFW_FRAME_KEY;
            frame.data = const_cast<uint8_t*>(packet.data());
            frame.size = packet.size();
            EXPECT_EQ(mmfw_consumer_push_frames(c, 0, &frame), 0);
        }
        // Pushed faster than they play, the input's queue fills and its flow
        // control drops the rest: enough went in to show both streams.
        EXPECT_GT(c->muxed_appsrc->pushed.load(), 10u);
    });
    EXPECT_TRUE(mmfw_test::wait_for([&] { return rendered[0].load() > 0 && rendered[1].load() > 0; },
                                    std::chrono::seconds(20)))
        << rendered[0].load() << " audio and " << rendered[1].load() << " video buffers at the sinks";
    // Each branch got a queue between the demuxer and its parser.
    with_object<mmfw_consumer>(h, [](mmfw_consumer* c) {
        for (int k : {MMFW_BRANCH_AUDIO, MMFW_BRANCH_VIDEO}) {
            mmfw_element* first = mmfw_branch_at(c->branches[k], 0);
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->role, MMFW_ROLE_LIVE_QUEUE) << k;
            GstPad* pad = gst_element_get_static_pad(first->element, "sink");
            EXPECT_TRUE(gst_pad_is_linked(pad)) << k;
            gst_object_unref(pad);
        }
    });
    EXPECT_EQ(log.count(MMFW_EVENT_ERROR), 0u);
    mmfw_consumer_stop(h);
    mmfw_test::release_pipeline(h);
}

} // namespace
