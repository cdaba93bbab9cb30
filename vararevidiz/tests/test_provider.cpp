// Providers: configuration checks, the frame-rate caps, aggregation of
// encoded samples, the element chains they build over test sources, and
// real encoding with start, stop and start again.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "mmfw_branch.h"
#include "mmfw_bus.h"
#include "mmfw_discovery.h"
#include "mmfw_element.h"
#include "pipeline_fixture.h"
#include "running_threads.h"

namespace {

using mmfw_test::with_object;

class provider : public mmfw_test::pipelines {};

// Instance names of a branch, in order.
std::string names(const mmfw_branch* b)
{
    std::string out;
    for (size_t i = 0; i < mmfw_branch_size(b); ++i)
        out += (out.empty() ? "" : " ") + std::string(mmfw_branch_at(b, i)->name);
    return out;
}

// The element of a branch by its instance name, null when it has none.
mmfw_element* element_named(const mmfw_branch* b, const char* name)
{
    for (size_t i = 0; i < mmfw_branch_size(b); ++i)
        if (std::string(mmfw_branch_at(b, i)->name) == name)
            return mmfw_branch_at(b, i);
    return nullptr;
}

using mmfw_test::joined;
using mmfw_test::running_threads;

TEST_F(provider, configuration_checks)
{
    add_video_source(640, 360, 30);
    add_audio_source();
    const uint32_t av = MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | 0x00020500;
    struct row {
        const char* what;
        std::function<void(mmfw_provider_config&)> change;
        bool accepted;
    } rows[] = {
        {"complete", [](mmfw_provider_config&) {}, true},
        {"flags 0", [](mmfw_provider_config& c) { c.flags = 0; }, false},
        {"flags 8 alone, no sources",
         [](mmfw_provider_config& c) {
             c.flags = MMFW_PROVIDER_SKIP_CHECKS;
             c.audio.registry = c.video.registry = nullptr;
         },
         true},
        {"unknown source", [](mmfw_provider_config& c) { netxid_from_str(&c.video.source, "nothing"); }, false},
        {"audio rate 0", [](mmfw_provider_config& c) { c.audio.format.rate = 0; }, false},
        {"audio rate 0, wildcard name",
         [](mmfw_provider_config& c) {
             c.audio.format.rate = 0;
             netxid_from_str(&c.audio.name, "stream.FFFFFFFF");
         },
         true},
        {"audio codec 7", [](mmfw_provider_config& c) { c.flags = (c.flags & ~0xFF00u) | 0x0700; }, false},
        {"video codec 9", [](mmfw_provider_config& c) { c.flags = (c.flags & ~0xFF0000u) | 0x090000; }, false},
        {"target width 0", [](mmfw_provider_config& c) { c.video.target.width = 0; }, false},
        {"target rate all ones, zero name",
         [](mmfw_provider_config& c) {
             c.video.target.rate_num = 0xFFFFFFFFu;
             c.video.name = netxid{};
         },
         true},
        {"muxed, container 0", [](mmfw_provider_config& c) { c.flags |= MMFW_MEDIA_MUXED; }, false},
        {"muxed, container 7", [](mmfw_provider_config& c) { c.flags |= MMFW_MEDIA_MUXED | 0x07000000u; }, true},
        {"muxed, container 8", [](mmfw_provider_config& c) { c.flags |= MMFW_MEDIA_MUXED | 0x08000000u; }, false},
    };
    for (const row& r : rows) {
        mmfw_provider_config c = provider_config(av, 640, 360);
        r.change(c);
        uint64_t h = mmfw_provider_create(&c);
        EXPECT_EQ(h != 0, r.accepted) << r.what;
        mmfw_test::release_pipeline(h);
    }
    EXPECT_EQ(mmfw_provider_create(nullptr), 0u);
}

TEST(provider_rates, framerate_for_bitrate_and_caps)
{
    struct row {
        uint64_t bitrate;
        uint32_t width, height, num, den;
        uint32_t want_num, want_den;
    } rows[] = {
        {500000, 1280, 720, 60, 1, 10, 1},  {500000, 640, 480, 60, 1, 15, 1}, {500000, 640, 480, 12, 1, 12, 1},
        {199999, 640, 480, 60, 1, 6, 1},    {200000, 640, 480, 60, 1, 10, 1}, {999999, 640, 480, 60, 1, 30, 1},
        {1000000, 640, 480, 60, 1, 60, 1},  {1999999, 1920, 1080, 60, 1, 30, 1},
        {2000000, 1920, 1080, 60, 1, 60, 1}, {399999, 1024, 200, 0, 1, 6, 1},
        {2000000, 1920, 1080, 30000, 1001, 30000, 1001},
    };
    for (const row& r : rows) {
        netvideo_mode target{r.width, r.height, r.num, r.den};
        uint32_t out[2];
        mmfw_framerate_for_bitrate(r.bitrate, &target, out);
        EXPECT_EQ(out[0], r.want_num) << r.bitrate << " " << r.width;
        EXPECT_EQ(out[1], r.want_den) << r.bitrate << " " << r.width;
    }
    mmfw_provider p{};
    uint32_t out[2];
    EXPECT_EQ(mmfw_provider_framerate_cap(&p, nullptr, nullptr, out), nullptr);
    const uint32_t thirty[2] = {30, 1}, twenty[2] = {20, 1}, none[2] = {0, 0};
    ASSERT_NE(mmfw_provider_framerate_cap(&p, thirty, twenty, out), nullptr);
    EXPECT_EQ(out[0], 20u);
    ASSERT_NE(mmfw_provider_framerate_cap(&p, nullptr, none, out), nullptr);
    EXPECT_EQ(out[0], 30u);
    ASSERT_NE(mmfw_provider_framerate_cap(&p, none, twenty, out), nullptr);
    EXPECT_EQ(out[0], 20u);
}

// Aggregation of 1000 bytes: 400-byte samples fill it two at a time (912
// bytes), a 2000-byte sample goes alone, and each appsink has its own
// buffer, so the audio and video chains never mix.
TEST_F(provider, aggregation_per_appsink)
{
    mmfw_provider_config c;
    mmfw_provider_config_init(&c);
    c.flags = MMFW_PROVIDER_SKIP_CHECKS | MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO;
    c.aggregation = 1000;
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    mmfw_element audio_sink{}, video_sink{};
    audio_sink.flags = MMFW_MEDIA_AUDIO;
    video_sink.flags = MMFW_MEDIA_VIDEO;
    std::vector<uint8_t> small(400, 0xA1), large(2000, 0xB2);
    auto sample = [&](mmfw_element* sink, int slot, std::vector<uint8_t>& bytes, uint64_t ts) {
        mmfw_frame f{};
        f.timestamp = ts;
        f.flags = MMFW_FRAME_TIMESTAMP;
        f.data = bytes.data();
        f.size = bytes.size();
        uint64_t context[2] = {h, static_cast<uint64_t>(slot)};
        return mmfw_provider_on_sample(sink, &f, static_cast<uint32_t>(56 + f.size), context);
    };
    EXPECT_EQ(sample(&audio_sink, MMFW_SINK_AUDIO, small, 1), 0);
    EXPECT_EQ(sample(&video_sink, MMFW_SINK_VIDEO, small, 2), 0);
    EXPECT_EQ(sample(&audio_sink, MMFW_SINK_AUDIO, small, 3), 0);
    EXPECT_EQ(log.count(MMFW_EVENT_MEDIA), 0u);
    EXPECT_EQ(sample(&video_sink, MMFW_SINK_VIDEO, large, 4), 0); // alone; the held video frame stays
    EXPECT_EQ(sample(&audio_sink, MMFW_SINK_AUDIO, small, 5), 0); // flushes the two audio frames
    {
        std::lock_guard<std::mutex> hold(log.lock);
        ASSERT_EQ(log.events.size(), 2u);
        EXPECT_EQ(log.events[0].chain_frames, 1u);
        EXPECT_EQ(log.events[0].chain_bytes, 2056u);
        EXPECT_EQ(log.events[1].chain_frames, 2u);
        EXPECT_EQ(log.events[1].chain_bytes, 912u);
        ASSERT_EQ(log.frames.size(), 3u);
        EXPECT_EQ(log.frames[0].media, 1);
        EXPECT_EQ(log.frames[0].data, large);
        for (int i : {1, 2}) {
            EXPECT_EQ(log.frames[i].media, 0);
            EXPECT_EQ(log.frames[i].data, small);
        }
        EXPECT_EQ(log.frames[1].timestamp, 1u);
        EXPECT_EQ(log.frames[2].timestamp, 3u);
    }
    // The end of the stream sends what is held, then is told.
    mmfw_bus_message eos{};
    eos.kind = MMFW_BUS_EOS;
    eos.element = "";
    uint64_t context[2] = {h, 0};
    mmfw_provider_on_bus(nullptr, &eos, context);
    EXPECT_EQ(log.frame_count(0), 3u);
    EXPECT_EQ(log.frame_count(1), 2u);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        ASSERT_EQ(log.events.size(), 5u);
        EXPECT_EQ(log.events[2].code, MMFW_EVENT_MEDIA);
        EXPECT_EQ(log.events[3].code, MMFW_EVENT_MEDIA);
        EXPECT_EQ(log.events[4].code, MMFW_EVENT_EOS);
    }
    EXPECT_EQ(with_object<mmfw_provider>(h, [](mmfw_provider* p) { return p->events.error.load(); }), 1);
    // The delivery switch drops samples.
    with_object<mmfw_provider>(h, [](mmfw_provider* p) { return p->delivery.exchange(0); });
    log.clear();
    EXPECT_EQ(sample(&video_sink, MMFW_SINK_VIDEO, large, 6), 0);
    EXPECT_EQ(log.count(MMFW_EVENT_MEDIA), 0u);
    mmfw_test::release_pipeline(h);
}

// The video chain over a test source by sizes and back-end features.
TEST_F(provider, video_chains)
{
    const uint32_t flags = MMFW_MEDIA_VIDEO | 0x00020000;
    struct row {
        const char* what;
        uint32_t width, height;      // source mode
        netvideo_mode frame;         // frame mode (0: none)
        uint32_t target_w, target_h;
        int32_t libyuv_features;
        bool builds;
        const char* chain;
    } rows[] = {
        {"same size: no scaler", 640, 360, {}, 640, 360, 0x78, true,
         "video_source_queue video_live_rate video_encoder video_encoder/caps"},
        {"scaled by libyuv", 640, 360, {}, 320, 180, 0x78, true, "video_scale"},
        {"libyuv crops bottom 8", 1920, 1080, {1920, 1088, 30, 1}, 1920, 1080, 0x78, true, "video_crop"},
        {"no crop support: raw parser", 1920, 1080, {1920, 1088, 30, 1}, 1920, 1080, 0x68, true, "video_parser"},
        {"video mode larger than frame", 1920, 1080, {1920, 1072, 30, 1}, 1920, 1080, 0x78, false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (uint64_t old = mmfw_source_registry_find(video_sources, video_id.raw, 1)) {
            mmfw_source_registry_remove(video_sources, video_id.raw, nullptr);
            EXPECT_EQ(nethandle_wait_gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), old), netresult_ok);
        }
        add_video_source(r.width, r.height, 30);
        if (r.frame.width)
            set_video_value(MMFW_KEY_THIRD_MODE, &r.frame, sizeof r.frame);
        mmfw_test::store_int("frmwrk.vid.ftrs", 13, r.libyuv_features);
        mmfw_provider_config c = provider_config(flags, r.target_w, r.target_h);
        uint64_t h = mmfw_provider_create(&c);
        ASSERT_NE(h, 0u);
        with_object<mmfw_provider>(h, [&](mmfw_provider* p) {
            EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 1000000, 0), r.builds ? 0 : -1);
            if (!r.builds)
                return 0;
            std::string chain = names(p->branches[MMFW_BRANCH_VIDEO]);
            EXPECT_NE(chain.find(r.chain), std::string::npos) << chain;
            const bool scaled = r.target_w != r.width;
            EXPECT_EQ(chain.find("video_scale") != std::string::npos, scaled) << chain;
            EXPECT_NE(p->live_rate, nullptr);
            EXPECT_NE(p->video_encoder, nullptr);
            EXPECT_NE(p->video_appsink, nullptr);
            if (std::string(r.chain) == "video_crop") {
                mmfw_element* crop = element_named(p->branches[MMFW_BRANCH_VIDEO], "video_crop");
                EXPECT_EQ(mmfw_test::property_text(G_OBJECT(crop->element), "bottom"), "8");
            }
            return 0;
        });
        mmfw_test::release_pipeline(h);
    }
    mmfw_test::store_int("frmwrk.vid.ftrs", 13, 0x78);
}

// Real encoding: H.264 and Opus samples arrive as 0x5A04; a bit-rate change
// reaches the encoder and the live-rate cap; stop, then start again; no
// thread is left once the provider is gone.
TEST_F(provider, encodes_stops_and_starts_again)
{
    add_video_source(320, 180, 30);
    add_audio_source();
    const std::vector<std::string> threads_before = running_threads();
    mmfw_provider_config c = provider_config(MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | 0x00020500, 320, 180);
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        return mmfw_provider_build_pipeline(p, 64000, 1000000, 0) == 0 && mmfw_provider_play(p) == 0 &&
               p->state.load() == MMFW_PIPELINE_PLAYING;
    }), true);
    ASSERT_TRUE(wait_log([&] {
        size_t audio = 0, video = 0;
        for (const auto& f : log.frames)
            (f.media == 0 ? audio : video) += 1;
        return audio >= 5 && video >= 5;
    }));
    {
        std::lock_guard<std::mutex> hold(log.lock);
        for (const auto& f : log.frames)
            if (f.media == 1) {
                EXPECT_TRUE(f.flags & MMFW_FRAME_KEY) << "the first video frame is a key frame";
                break;
            }
    }
    EXPECT_EQ(mmfw_provider_set_video_bitrate(h, 500000), 0);
    with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(p->video_encoder->element), "bitrate"), "500");
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(p->live_rate->element), "max-framerate"), "15/1");
        return 0;
    });
    EXPECT_EQ(mmfw_provider_set_audio_bitrate(h, 32000), 0);
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    EXPECT_EQ(with_object<mmfw_provider>(h, [](mmfw_provider* p) { return p->state.load(); }), MMFW_PIPELINE_STOPPED);
    log.clear();
    EXPECT_EQ(mmfw_provider_start(h), 0); // built already: only plays
    ASSERT_TRUE(wait_log([&] { return log.frames.size() >= 5; }));
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
    EXPECT_EQ(mmfw_provider_stop(h == 0 ? 12345 : h), -1);
    // A stopped worker leaves a moment after it is told to: polled.
    EXPECT_TRUE(mmfw_test::wait_for([&] { return running_threads().size() <= threads_before.size(); }))
        << "now " << joined(running_threads()) << "; before " << joined(threads_before);
}

// The encoder's input caps carry the rate the live-rate element lets
// through, not the source's, also after the rate changes with the bit rate:
// the encoder spends its bit rate per frame that really comes.
TEST_F(provider, encoder_caps_carry_the_rate_that_reaches_it)
{
    add_video_source(320, 180, 60);
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        return mmfw_provider_build_pipeline(p, 0, 1000000, 0) == 0 && mmfw_provider_play(p) == 0;
    }));
    ASSERT_TRUE(wait_log([&] { return log.frames.size() >= 2; }));
    // What the encoder is told, beside what the live-rate element passes.
    auto rates = [&] {
        return with_object<mmfw_provider>(h, [](mmfw_provider* p) {
            std::string encoder = "none";
            GstPad* pad = gst_element_get_static_pad(p->video_encoder->element, "sink");
            if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
                gint num = 0, den = 0;
                if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den))
                    encoder = std::to_string(num) + "/" + std::to_string(den);
                gst_caps_unref(caps);
            }
            gst_object_unref(pad);
            return std::make_pair(encoder, mmfw_test::property_text(G_OBJECT(p->live_rate->element), "max-framerate"));
        });
    };
    const auto at_start = rates();
    EXPECT_NE(at_start.second, "0/1") << "the bit rate caps the frame rate";
    EXPECT_EQ(at_start.first, at_start.second) << "the source runs at 60/1";
    EXPECT_EQ(mmfw_provider_set_video_bitrate(h, 500000), 0);
    EXPECT_TRUE(mmfw_test::wait_for([&] { return rates().first == "15/1"; }, std::chrono::seconds(60)))
        << "the encoder is told " << rates().first << " while " << rates().second << " pass";
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
}

// What passes the capture's queue while the thread that takes frames out of
// it is held up, as an encoder that fell behind holds it: the time stamp of
// every grab into the queue, the frame held, and the first frame taken once
// it goes on.
struct held_capture {
    enum phase_e { flowing, armed, holding, let_go, taken };
    std::mutex lock;
    std::condition_variable changed;
    phase_e phase = flowing;                 // armed: the next frame taken is held until let go
    std::vector<GstClockTime> grabs;         // each grab into the queue, in order
    GstClockTime held = GST_CLOCK_TIME_NONE; // the frame held
    GstClockTime next = GST_CLOCK_TIME_NONE; // the first frame taken after it

    void move_to(phase_e p)
    {
        std::lock_guard<std::mutex> hold(lock);
        phase = p;
        changed.notify_all();
    }
    // Probes keep the record alive as long as their pads do.
    static gulong watch(GstElement* e, const std::shared_ptr<held_capture>& c, GstPadProbeCallback fn)
    {
        GstPad* pad = gst_element_get_static_pad(e, "sink");
        if (!pad)
            return 0;
        gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, fn, new std::shared_ptr<held_capture>(c),
                                      +[](gpointer d) { delete static_cast<std::shared_ptr<held_capture>*>(d); });
        gst_object_unref(pad);
        return id;
    }
    static held_capture& of(gpointer d) { return **static_cast<std::shared_ptr<held_capture>*>(d); }
    static GstPadProbeReturn on_grab(GstPad*, GstPadProbeInfo* info, gpointer d)
    {
        held_capture& c = of(d);
        std::lock_guard<std::mutex> hold(c.lock);
        c.grabs.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
        c.changed.notify_all();
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn on_take(GstPad*, GstPadProbeInfo* info, gpointer d)
    {
        held_capture& c = of(d);
        std::unique_lock<std::mutex> hold(c.lock);
        const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        if (c.phase == armed) {
            c.held = pts;
            c.phase = holding;
            c.changed.notify_all();
            c.changed.wait(hold, [&] { return c.phase != holding; });
        } else if (c.phase == let_go) {
            c.next = pts;
            c.phase = taken;
            c.changed.notify_all();
        }
        return GST_PAD_PROBE_OK;
    }
};

// The capture hands the encoder its newest grab: grabs that arrive while
// the encoder's thread is held up replace each other in the source queue,
// and the first frame taken once it goes on is the newest grab, never one
// that waited there behind it.
TEST_F(provider, a_held_up_encoder_takes_the_newest_grab)
{
    add_video_source(320, 180, 30);
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    auto capture = std::make_shared<held_capture>();
    // Whatever happens below, the held thread goes on, or the pipeline
    // could never stop.
    struct release_on_exit {
        std::shared_ptr<held_capture> c;
        ~release_on_exit() { c->move_to(held_capture::taken); }
    } release{capture};
    ASSERT_TRUE(with_object<mmfw_provider>(h, [&](mmfw_provider* p) {
        if (mmfw_provider_build_pipeline(p, 0, 1000000, 0) != 0)
            return false;
        mmfw_element* queue = element_named(p->branches[MMFW_BRANCH_VIDEO], "video_source_queue");
        // The live-rate element is the first the queue's thread hands a
        // frame to on its way to the encoder.
        return queue && p->live_rate && held_capture::watch(queue->element, capture, &held_capture::on_grab) &&
               held_capture::watch(p->live_rate->element, capture, &held_capture::on_take) &&
               mmfw_provider_play(p) == 0;
    }));
    ASSERT_TRUE(wait_log([&] { return log.frames.size() >= 2; })) << "frames reach the encoder and leave it";

    const auto hang = std::chrono::seconds(120);
    std::unique_lock<std::mutex> hold(capture->lock);
    capture->phase = held_capture::armed;
    ASSERT_TRUE(capture->changed.wait_for(hold, hang, [&] { return capture->phase == held_capture::holding; }));
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(capture->held));
    auto after_held = [&] {
        return std::count_if(capture->grabs.begin(), capture->grabs.end(),
                             [&](GstClockTime t) { return t > capture->held; });
    };
    // Four grabs after the held frame: with two places in the queue and the
    // newest dropped, the next frame taken would be the first of them. The
    // source hands its grabs over one after another, so every grab before
    // the last one seen has been through the queue.
    ASSERT_TRUE(capture->changed.wait_for(hold, hang, [&] { return after_held() >= 4; }));
    const GstClockTime newest = capture->grabs[capture->grabs.size() - 2];
    capture->phase = held_capture::let_go;
    capture->changed.notify_all();
    ASSERT_TRUE(capture->changed.wait_for(hold, hang, [&] { return capture->phase == held_capture::taken; }));
    std::string grabs;
    for (GstClockTime t : capture->grabs)
        if (t > capture->held)
            grabs += " " + std::to_string(t / GST_MSECOND);
    EXPECT_GE(capture->next, newest) << "held at " << capture->held / GST_MSECOND << " ms, grabs since (ms):" << grabs
                                     << ", taken next " << capture->next / GST_MSECOND;
    hold.unlock();
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
}

// A build that stops halfway (an encoder no factory here provides) is not
// taken for a built pipeline by a later build, nor played.
TEST_F(provider, a_failed_build_is_never_played)
{
    add_video_source(320, 180, 30);
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
    mmfw_codec_write<int32_t>(c.video.codec, MMFW_CODEC_IMPL_ID, 0x5002); // VideoToolbox
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 1000000, 0), -1);
        EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 1000000, 0), -1) << "again";
        EXPECT_EQ(mmfw_provider_play(p), -1);
        EXPECT_EQ(p->state.load(), MMFW_PIPELINE_CREATED);
        return 0;
    });
    EXPECT_EQ(mmfw_provider_start(h), -1);
    mmfw_test::release_pipeline(h);
}

// A probe build reports the source's format once per sample.
TEST_F(provider, probe_reports_every_sample)
{
    add_video_source(320, 180, 30);
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(mmfw_provider_start(h), 0);
    ASSERT_TRUE(wait_log([&] {
        size_t n = 0;
        for (const auto& e : log.events)
            n += e.code == MMFW_EVENT_CAPS;
        return n >= 3;
    }));
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        for (const auto& e : log.events) {
            if (e.code != MMFW_EVENT_CAPS)
                continue;
            mmfw_event_caps caps;
            ASSERT_EQ(e.payload.size(), sizeof caps);
            std::memcpy(&caps, e.payload.data(), sizeof caps);
            EXPECT_EQ(caps.audio_fourcc, MMFW_FOURCC_NONE);
            EXPECT_EQ(caps.width, 320u);
            EXPECT_EQ(caps.height, 180u);
        }
    }
    mmfw_test::release_pipeline(h);
}

// A virtual source: an appsrc without a source queue, one buffer at a time
// with the paced flag; the first push plays the paused provider, and the
// first frame's orientation is stamped on every encoded frame.
TEST_F(provider, virtual_source_takes_pushed_frames)
{
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    netxid_from_str(&r.id, "virtual.video");
    r.fourcc = netfourcc("I420");
    r.api = MMFW_VAPI_SOFTWARE;
    r.virt.mode = {320, 180, 30, 1};
    ASSERT_EQ(mmfw_source_registry_add_virtual_video(video_sources, 1, 0, &r), 0);
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 320, 180);
    c.video.source = r.id;
    c.video.stream_flags = MMFW_STREAM_PACED | MMFW_STREAM_COPY;
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 1000000, 0), 0);
        EXPECT_NE(p->video_appsrc, nullptr);
        EXPECT_EQ(p->video_appsrc, p->video_source);
        EXPECT_EQ(p->video_appsrc->appsrc_mode, MMFW_APPSRC_WAIT_NEED_DATA | MMFW_APPSRC_ONE_IN_FLIGHT);
        EXPECT_EQ(names(p->branches[MMFW_BRANCH_VIDEO]).find("video_source_queue"), std::string::npos);
        return mmfw_provider_play(p) == 0 && p->state.load() == MMFW_PIPELINE_PAUSED;
    }));
    std::vector<uint8_t> picture(320 * 180 * 3 / 2, 0x80);
    mmfw_frame frame{};
    frame.timestamp = MMFW_FRAME_NO_TIME;
    frame.flags = MMFW_FRAME_KEY;
    frame.orientation = 3;
    frame.data = picture.data();
    frame.size = picture.size();
    EXPECT_EQ(mmfw_provider_push_frames(h, 1, &frame), -1) << "no audio input";
    ASSERT_TRUE(mmfw_test::wait_for([&] {
        EXPECT_EQ(mmfw_provider_push_frames(h, 2, &frame), 0);
        return log.frame_count(1) >= 3;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(with_object<mmfw_provider>(h, [](mmfw_provider* p) { return p->state.load(); }), MMFW_PIPELINE_PLAYING);
    {
        std::lock_guard<std::mutex> hold(log.lock);
        for (const auto& f : log.frames)
            EXPECT_EQ(f.orientation, 3u);
    }
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    EXPECT_EQ(mmfw_provider_push_frames(h, 2, &frame), 0) << "a stopped provider takes nothing";
    mmfw_test::release_pipeline(h);
}

// The negotiated frame rate on an element's source pad, "none" before.
std::string pad_rate(GstElement* e)
{
    std::string rate = "none";
    GstPad* pad = gst_element_get_static_pad(e, "src");
    if (GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr) {
        gint num = 0, den = 0;
        if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den))
            rate = std::to_string(num) + "/" + std::to_string(den);
        gst_caps_unref(caps);
    }
    if (pad)
        gst_object_unref(pad);
    return rate;
}

// A display of the X server (discovered as the application does) is
// captured with the pointer as configured and scaled to the target, grabbed
// at twice the stream's rate (a 15/1 target: 30/1, below the monitor's 60 Hz)
// while the screen's mode keeps the monitor's rate.
TEST_F(provider, screen_source_chain)
{
    mmfw_test::xvfb_server xvfb;
    ASSERT_TRUE(xvfb.start());
    mmfw_source_filter_head head{0, 1, 2, MMFW_SOURCE_SCREEN};
    ASSERT_EQ(mmfw_device_monitor_create(&head), 0);
    mmfw_source_filter filter{1, 1, 2, MMFW_SOURCE_SCREEN, nullptr, {}};
    mmfw_source_registry* screens = mmfw_source_registry_create(&filter);
    ASSERT_NE(screens, nullptr);
    ASSERT_EQ(mmfw_device_monitor_start(), 0);
    ASSERT_TRUE(mmfw_test::wait_for([&] { return !mmfw_source_registry_list(screens).empty(); }));
    mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, 640, 360);
    c.video.registry = screens;
    netxid_from_str(&c.video.source, MMFW_DEFAULT_SOURCE_ID);
    c.video.target.rate_num = 15;
    c.cursor = 1;
    uint64_t h = mmfw_provider_create(&c);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
        EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 2000000, 0), 0);
        EXPECT_STREQ(p->video_source->factory, "ximagesrc");
        EXPECT_EQ(mmfw_test::property_text(G_OBJECT(p->video_source->element), "show-pointer"), "true");
        EXPECT_NE(names(p->branches[MMFW_BRANCH_VIDEO]).find("convert2scaler"), std::string::npos); // with the scaler
        EXPECT_EQ(p->video_mode.rate_num, 60u) << "the screen's own mode (Xvfb's monitor runs at 60 Hz)";
        EXPECT_EQ(p->video_mode.rate_den, 1u);
        return mmfw_provider_play(p) == 0;
    }));
    EXPECT_TRUE(wait_log([&] { return log.frames.size() >= 2; }));
    EXPECT_EQ(with_object<mmfw_provider>(h, [](mmfw_provider* p) { return pad_rate(p->video_source->element); }),
              "30/1")
        << "the screen is grabbed at twice the stream's 15/1, not at the monitor's 60 Hz nor at the stream's own rate";
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
    std::vector<uint64_t> listed = mmfw_source_registry_list(screens);
    mmfw_source_registry_destroy(&screens);
    for (uint64_t s : listed)
        EXPECT_EQ(nethandle_wait_gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), s), netresult_ok);
    mmfw_device_monitor_destroy();
}

} // namespace
