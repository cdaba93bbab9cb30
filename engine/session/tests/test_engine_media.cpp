// labels: threaded
// The media of a bound binding on real pipelines: the streamer's providers
// started by the delivery service's reports at the bit rate of their policy
// and steered by the peer's advice, encoders that cannot be made, and the
// viewer's consumers (a combined slot sharing one, the first frames of a
// paused one, one that cannot pause).
#include "binding_fixture.h"

#include <gst/gst.h>

#include "../../../vararevidiz/tests/desktop_fixture.h"
#include "delivery_reorder.h"
#include "engine_bitrate.h"
#include "engine_playback.h"
#include "mmfw_codec.h"
#include "mmfw_consumer.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_provider.h"
#include "net/binding_names.h"

namespace {

using namespace std::chrono_literals;

// A pipeline's object looked up by the handle an entry holds.
template <typename T, typename Fn>
void with_pipeline(uint64_t handle, Fn fn)
{
    auto* object = static_cast<T*>(handle ? nethandle_acquire(mmfw_pipeline_table(), handle) : nullptr);
    ASSERT_NE(object, nullptr);
    fn(object);
    nethandle_release(mmfw_pipeline_table(), handle);
}

std::string property(mmfw_element* w, const char* name)
{
    return mmfw_test::property_text(G_OBJECT(w->element), name);
}

// H.264 access units of a moving test picture, as a peer's x264 sends them:
// one key frame first, then only delta frames.
struct encoded_frame {
    std::vector<uint8_t> bytes;
    uint64_t pts;
    bool key;
};
std::vector<encoded_frame> h264_frames(uint32_t width, uint32_t height, int count)
{
    const std::string launch = "videotestsrc pattern=ball num-buffers=" + std::to_string(count) +
                               " ! video/x-raw,format=I420,width=" + std::to_string(width) +
                               ",height=" + std::to_string(height) +
                               ",framerate=30/1 ! x264enc key-int-max=1000 speed-preset=ultrafast tune=zerolatency"
                               " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
    std::vector<encoded_frame> out;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    if (!pipeline)
        return out;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (;;) {
        GstSample* sample = nullptr;
        g_signal_emit_by_name(sink, "pull-sample", &sample); // null at the end of the stream
        if (!sample)
            break;
        GstBuffer* b = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            out.push_back({std::vector<uint8_t>(map.data, map.data + map.size), GST_BUFFER_PTS(b),
                           !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)});
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

class engine_media_test : public binding_fixture {
protected:
    // The provider handle of a stream's entry in the streamer's slot; 0
    // when there is none.
    uint64_t provider(const char* slot, const netxid& stream)
    {
        const netxid name = name_of(slot);
        nettable* entries = profile_slot_entries(profiles()->slots, &name);
        if (!entries)
            return 0;
        auto* entry = reinterpret_cast<profile_entry*>(nettable_find_live(entries, stream.raw));
        if (!entry)
            return 0;
        const uint64_t h = entry->provider.load();
        nettable_release_reader(entries);
        return h;
    }
    // The stream of the streamer's audio or video slot.
    netxid audio_stream() { return first_stream(profiles()->slots, profile_slot_audio(profiles())); }
    netxid video_stream() { return first_stream(profiles()->slots, profile_slot_video(profiles())); }
    profile_manager* profiles() { return engine_current.load()->profiles; }

    // Posts the "stream bound" report of a stream and waits for its start.
    void bind_stream(const char* slot, const netxid& stream, size_t started)
    {
        const delivery_send_stream_event record = stream_bound(slot, stream);
        deam_post_event(0x1802, &record, sizeof record);
        ASSERT_TRUE(log_.wait_for(0x140C, started, 20000ms)) << slot;
    }
    // Makes the encoder of a stopped provider one no factory of this
    // machine provides, so that building its pipeline fails there.
    void break_encoder(uint64_t handle, int media)
    {
        with_pipeline<mmfw_provider>(handle, [&](mmfw_provider* p) {
            if (media == 0)
                mmfw_codec_write<int32_t>(p->config.audio.codec, MMFW_CODEC_IMPL_ID, 0x1FFF);
            else
                mmfw_codec_write<int32_t>(p->config.video.codec, MMFW_CODEC_IMPL_ID, 0x5002); // VideoToolbox
        });
    }
    std::vector<std::string> error_texts()
    {
        log_.settle();
        std::vector<std::string> texts;
        for (const auto& m : log_.snapshot())
            if (m.code == 0x1101 || m.code == 0x1102)
                texts.push_back(m.as<engine_error_record>().text);
        return texts;
    }
    // The viewer bound by the streamer's answer: consumers made and paused,
    // drawing on an Xvfb server of the test's own.
    void bound_viewer(int32_t combined, bool sound)
    {
        ASSERT_TRUE(xvfb_.start()) << xvfb_.missing;
        const std::vector<uint8_t> answer = streamer_answer(combined, sound);
        start_viewer({640, 360, 30, 1}, sound);
        if (combined) {
            // A combined consumer names no decoder of its own: the
            // application's selected decoders serve it.
            select_decoder(0, "opus");
            select_decoder(1, "H264");
        }
        viewer_offer();
        log_.clear();
        ASSERT_EQ(control_bytes(0x5408, answer), netresult_ok);
        ASSERT_TRUE(log_.wait_for(0x1401));
    }
    void select_decoder(int32_t media, const char (&fourcc)[5])
    {
        uint8_t d[MMFW_CODEC_VIDEO_SIZE];
        for (int32_t n = 0; (media == 0 ? netcodec_get_audio(n, NETCODEC_DECODER, d)
                                        : netcodec_get_video(n, NETCODEC_DECODER, d)) == 0;
             ++n)
            if (mmfw_codec_read<uint32_t>(d, MMFW_CODEC_IN_FOURCC) == netfourcc(fourcc)) {
                ASSERT_EQ(control(0x5445, engine_media_index{media, n}), netresult_ok);
                return;
            }
        FAIL() << "no " << fourcc << " decoder";
    }
    // Received frames of a stream, as the receiving delivery hands them over.
    int32_t received(uint32_t media, const netxid& stream, const mmfw_frame* chain)
    {
        delivery_stream_descriptor d{};
        d.media = media;
        d.binding = channel_;
        d.peer = name_of("endpoint.streamer");
        d.stream = stream;
        return control(0x5403, &d, sizeof d, const_cast<mmfw_frame*>(chain));
    }
    netvideo_mode settled_send_mode() { return settled(local_media_send_mode); }
    netvideo_mode settled(unsigned slot)
    {
        netvideo_mode mode{};
        local_media_settings_load(local_media_settings_current.load(), slot, &mode, sizeof mode);
        return mode;
    }

    mmfw_test::xvfb_server xvfb_;
};

constexpr netvideo_mode FULL_HD{1920, 1080, 30, 1};

// The video ladder of the settled send mode (row 0, point-to-point) for an
// H.264 encoder; at 1920x1056 its levels 3, 4 and 7 are 3910000, 5190000
// and 9000000 bit/s.
std::vector<uint64_t> h264_ladder(const netvideo_mode& mode)
{
    std::vector<uint64_t> out(ENGINE_LADDER_STEPS);
    engine_bitrate_ladder(engine_video_size{mode.width, mode.height}, 0, netfourcc("H264"), out.data());
    return out;
}

TEST_F(engine_media_test, bound_streams_encode_at_the_start_level_of_the_policy)
{
    ASSERT_TRUE(log_.attach({0x140C}));
    for (const auto& [policy, start_level] : {std::pair{0, 4}, std::pair{1, 7}}) {
        const int level = start_level;  // clang 14 cannot capture a structured binding in a lambda
        bound_streamer(0, FULL_HD, true);
        const std::vector<uint64_t> ladder = h264_ladder(settled_send_mode());
        local_media_settings_set_quality(local_media_settings_current.load(), local_media_bitrate_policy, policy);
        const netxid audio = audio_stream(), video = video_stream();
        bind_stream(PROFILE_VIDEO_SLOT, video, 1);
        bind_stream(PROFILE_AUDIO_SLOT, audio, 2);
        with_pipeline<mmfw_provider>(provider(PROFILE_VIDEO_SLOT, video), [&](mmfw_provider* p) {
            ASSERT_NE(p->video_encoder, nullptr);
            EXPECT_STREQ(p->video_encoder->factory, "x264enc");
            EXPECT_EQ(property(p->video_encoder, "bitrate"), std::to_string(ladder[level] / 1000)) << "kbit/s";
        });
        with_pipeline<mmfw_provider>(provider(PROFILE_AUDIO_SLOT, audio), [&](mmfw_provider* p) {
            ASSERT_NE(p->audio_encoder, nullptr);
            EXPECT_STREQ(p->audio_encoder->factory, "opusenc");
            EXPECT_EQ(property(p->audio_encoder, "bitrate"), "64000");
        });
        if (policy == 1) {
            EXPECT_EQ(profile_set_bitrate(profiles(), &video, 0, 3, 1), netresult_busy) << "constant policy";
        }
    }
}

TEST_F(engine_media_test, peer_advice_steers_the_running_video_encoder)
{
    ASSERT_TRUE(log_.attach({0x140C}));
    bound_streamer(0, FULL_HD);
    const netxid video = video_stream();
    bind_stream(PROFILE_VIDEO_SLOT, video, 1);
    const uint64_t h = provider(PROFILE_VIDEO_SLOT, video);

    // The sending delivery service's advice: bit rate 0, ladder level 3.
    uint8_t advice[424] = {};
    std::memcpy(advice, &channel_, sizeof channel_);
    const netxid endpoint = name_of("endpoint.viewer");
    std::memcpy(advice + 136, &endpoint, sizeof endpoint);
    std::memcpy(advice + 272, &video, sizeof video);
    const int32_t level = 3;
    std::memcpy(advice + 416, &level, sizeof level);
    deam_post_event(0x1801, advice, sizeof advice);
    log_.settle();
    const uint64_t level3 = h264_ladder(settled_send_mode())[3];
    with_pipeline<mmfw_provider>(h, [&](mmfw_provider* p) {
        EXPECT_EQ(property(p->video_encoder, "bitrate"), std::to_string(level3 / 1000)) << "kbit/s";
    });
    EXPECT_EQ(profiles()->video_bitrate.load(), level3);
    EXPECT_EQ(profile_set_bitrate(profiles(), &video, 0, 3, 1), netresult_no) << "the same advice again";

    // The peer's frame-rate advice reaches the live-rate element, held
    // between 6/1 and the settled 30/1 (and the bit rate's own cap).
    std::vector<uint8_t> list;
    {
        std::lock_guard<std::mutex> hold(media_.lock);
        list = media_.offer_list;
    }
    ASSERT_GE(list.size(), 8u);
    uint32_t bitrate_cap[2];
    const netvideo_mode settled = settled_send_mode();
    mmfw_framerate_for_bitrate(level3, &settled, bitrate_cap);
    ASSERT_GE(uint64_t(bitrate_cap[0]), 6ull * bitrate_cap[1]);
    struct row {
        uint32_t num, den;
        uint32_t cap[2]; // before the bit rate's cap
    } rows[] = {{1, 2147483647, {6, 1}}, {1000, 1, {30, 1}}, {12, 1, {12, 1}}};
    for (const row& r : rows) {
        std::vector<uint8_t> advised = list;
        uint64_t count = 0;
        std::memcpy(&count, advised.data(), 8);
        for (uint64_t i = 0; i < count; ++i) {
            auto* c = reinterpret_cast<engine_channel_desc*>(advised.data() + 8 + i * 1056);
            engine_property_slots_init(&c->properties);
            const uint32_t rate[2] = {r.num, r.den};
            engine_property_put(&c->properties, rate, 8, property_sel_rate_advice, 0);
        }
        EXPECT_EQ(control_bytes(0x540C, table_of(2, addresses("node.viewer", "endpoint.viewer"), advised)),
                  netresult_ok);
        with_pipeline<mmfw_provider>(h, [&](mmfw_provider* p) {
            ASSERT_NE(p->live_rate, nullptr);
            const uint32_t* cap = uint64_t(bitrate_cap[0]) * r.cap[1] < uint64_t(r.cap[0]) * bitrate_cap[1]
                                      ? bitrate_cap
                                      : r.cap;
            EXPECT_EQ(property(p->live_rate, "max-framerate"), std::to_string(cap[0]) + "/" + std::to_string(cap[1]))
                << r.num << "/" << r.den;
        });
    }
}

TEST_F(engine_media_test, an_encoder_that_cannot_start_is_reported)
{
    ASSERT_TRUE(log_.attach({0x140C, 0x1102}));
    // Audio: reported, the binding stays and the video stream still starts.
    bound_streamer(0, {640, 360, 30, 1}, true);
    const netxid audio = audio_stream();
    netxid video = video_stream();
    break_encoder(provider(PROFILE_AUDIO_SLOT, audio), 0);
    const delivery_send_stream_event audio_bound = stream_bound(PROFILE_AUDIO_SLOT, audio);
    deam_post_event(0x1802, &audio_bound, sizeof audio_bound);
    bind_stream(PROFILE_VIDEO_SLOT, video, 1);
    EXPECT_EQ(error_texts(), std::vector<std::string>{"Failed on start audio encoder."});
    EXPECT_EQ(log_.count(0x1404), 0u);
    EXPECT_EQ(binding_state(engine_current.load()->bindings, &channel_), binding_bound);
    EXPECT_EQ(log_.count(0x140C), 1u) << "only the video stream started";

    // Video: -100, and the stream-bound report ends the binding.
    bound_streamer();
    video = video_stream();
    break_encoder(provider(PROFILE_VIDEO_SLOT, video), 1);
    const delivery_send_stream_event video_bound = stream_bound(PROFILE_VIDEO_SLOT, video);
    EXPECT_EQ(profile_on_stream_bound(profiles(), &video_bound), netresult_refused);
    EXPECT_EQ(error_texts(), std::vector<std::string>{"Failed on start video encoder."});
    deam_post_event(0x1802, &video_bound, sizeof video_bound);
    ASSERT_TRUE(log_.wait_for(0x1405, 1, 20000ms)) << "the binding ends";
    log_.settle();
    EXPECT_EQ(log_.count(0x140C), 0u) << "nothing started";
}

TEST_F(engine_media_test, a_paused_consumer_plays_the_first_frames_it_is_handed)
{
    ASSERT_TRUE(log_.attach({0x140C}));
    bound_viewer(0, false);
    const auto entries = playback_entries(PROFILE_VIDEO_SLOT);
    ASSERT_EQ(entries.size(), 1u);
    const auto [stream, consumer] = entries[0];
    const netvideo_mode mode = settled(local_media_receive_mode);
    const std::vector<encoded_frame> frames = h264_frames(mode.width, mode.height, 10);
    ASSERT_EQ(frames.size(), 10u);
    ASSERT_TRUE(frames[0].key);
    ASSERT_FALSE(frames[1].key) << "only the first frame carries the picture's parameter sets";

    // Pictures reaching the window's sink.
    std::atomic<int> shown{0};
    with_pipeline<mmfw_consumer>(consumer, [&](mmfw_consumer* c) {
        ASSERT_EQ(c->state.load(), MMFW_PIPELINE_PAUSED);
        ASSERT_NE(c->video_sink, nullptr);
        GstPad* pad = gst_element_get_static_pad(c->video_sink->element, "sink");
        ASSERT_NE(pad, nullptr);
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            +[](GstPad*, GstPadProbeInfo*, gpointer n) {
                ++*static_cast<std::atomic<int>*>(n);
                return GST_PAD_PROBE_OK;
            },
            &shown, nullptr);
        gst_object_unref(pad);
    });
    for (size_t i = 0; i < frames.size(); ++i) {
        mmfw_frame f{};
        f.timestamp = frames[i].pts;
        f.flags = MMFW_FRAME_TIMESTAMP | (frames[i].key ? MMFW_FRAME_KEY : 0);
        f.data = const_cast<uint8_t*>(frames[i].bytes.data());
        f.size = frames[i].bytes.size();
        EXPECT_EQ(received(1, stream, &f), netresult_ok) << "frame " << i;
        if (i == 0)
            with_pipeline<mmfw_consumer>(consumer, [](mmfw_consumer* c) {
                EXPECT_EQ(c->state.load(), MMFW_PIPELINE_PLAYING) << "the first frames switch it to playing";
            });
    }
    EXPECT_TRUE(mmfw_test::wait_for([&] { return shown.load() > 0; })) << "the key frame was decoded and shown";
    log_.settle();
    EXPECT_EQ(log_.count(0x140C), 1u);

    // A format change of the stream rebuilds its consumer at the next
    // hand-off, with the change's display features; the playback's own go
    // back to all four.
    const mmfw_event_resized change{0, stream, 0, 5};
    EXPECT_EQ(pipeline_event(0x5A06, &change, sizeof change), netresult_ok);
    mmfw_frame f{};
    f.timestamp = frames[0].pts;
    f.flags = MMFW_FRAME_TIMESTAMP | MMFW_FRAME_KEY;
    f.data = const_cast<uint8_t*>(frames[0].bytes.data());
    f.size = frames[0].bytes.size();
    EXPECT_EQ(received(1, stream, &f), netresult_ok);
    const auto rebuilt = playback_entries(PROFILE_VIDEO_SLOT);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_NE(rebuilt[0].second, consumer);
    with_pipeline<mmfw_consumer>(rebuilt[0].second, [](mmfw_consumer* c) {
        EXPECT_EQ(c->config.display_flags, 5u);
        EXPECT_EQ(c->state.load(), MMFW_PIPELINE_PLAYING);
    });
    playback_manager* playback = engine_current.load()->playback;
    std::lock_guard<std::mutex> hold(playback->lock);
    EXPECT_EQ(playback->features, 15);
    EXPECT_EQ(playback->pending, 0);
}

TEST_F(engine_media_test, a_combined_slot_shares_one_consumer_that_may_fail_to_pause)
{
    mmfw_test::pulse_server pulse;
    ASSERT_TRUE(pulse.start()) << pulse.missing;
    ASSERT_TRUE(log_.attach({0x140C, 0x1102}));
    bound_viewer(1, true);
    const auto entries = playback_entries("profile.combined.slot");
    ASSERT_EQ(entries.size(), 2u) << "an audio and a video entry";
    EXPECT_NE(entries[0].second, 0u);
    EXPECT_EQ(entries[0].second, entries[1].second) << "one consumer";

    // The first hand-off of each entry reports its stream once.
    for (int round = 0; round < 2; ++round)
        for (const auto& [stream, consumer] : entries)
            received(engine_parse_stream_name(&stream, stream_name_plain) == 1 ? 1 : 0, stream, nullptr);
    log_.settle();
    std::vector<std::string> started;
    for (const auto& m : log_.snapshot())
        if (m.code == 0x140C)
            started.emplace_back(reinterpret_cast<const netxid*>(m.payload.data() + 284)->printable);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[0], started[1]);

    // Its window's display cannot be opened: it cannot pause, the decoder
    // failure names both media and the start answers -100. The sink's own
    // error (a consumer's sink part) adds no text but ends the binding,
    // which removes both entries of the shared consumer.
    with_pipeline<mmfw_consumer>(entries[0].second, [](mmfw_consumer* c) {
        gst_element_set_state(c->pipeline->element, GST_STATE_NULL);
        ASSERT_NE(c->video_sink, nullptr);
        g_object_set(c->video_sink->element, "display", ":65000", nullptr);
    });
    log_.clear();
    EXPECT_EQ(playback_start_consumers(engine_current.load()->playback, nullptr), netresult_refused);
    ASSERT_TRUE(log_.wait_for(0x1405, 1, 20000ms));
    EXPECT_EQ(error_texts(), std::vector<std::string>{"Failed on start audio decoder. Failed on start video decoder. "
                                                      "Please try to select another video decoder."});
    EXPECT_EQ(playback_entry_count(engine_current.load()->playback), 0u);
}

} // namespace
