// One process joins a provider and a consumer: encoded media (0x5A04) goes
// straight into the consumer, which draws the picture into an X window and
// plays the sound into the PulseAudio null sink. The window must show the
// red test picture and the null sink's monitor must carry the tone.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop_fixture.h"
#include "pipeline_fixture.h"
#include "watchdog.h"

namespace {

using mmfw_test::reddish;
using mmfw_test::with_object;

struct joined {
    std::atomic<uint64_t> consumer{0};
    std::atomic<uint64_t> pushed[2]{};
    std::mutex starting; // the first frames of both media race to start the consumer
};

// The engine's part: every encoded chain of the provider goes to the
// consumer's input of the same medium. Like the engine, the first frames
// switch the paused consumer to playing, so its clock starts with them.
int32_t forward(uint32_t code, const void* data, uint64_t, uint64_t a, uint64_t, void** user)
{
    auto* j = static_cast<joined*>(*user);
    // Read once: the test clears it while frames are on their way, and the
    // reference taken here must go back to the handle it was taken on.
    const uint64_t handle = j->consumer.load();
    if (code != MMFW_EVENT_MEDIA || !handle)
        return 0;
    const auto* stream = static_cast<const mmfw_stream_record*>(data);
    const int media = stream->media;
    auto* consumer = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), handle));
    if (!consumer)
        return 0;
    {
        std::lock_guard<std::mutex> hold(j->starting);
        if (consumer->state.load() == MMFW_PIPELINE_PAUSED &&
            gst_element_set_state(consumer->pipeline->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
            consumer->state.store(MMFW_PIPELINE_PLAYING);
    }
    if (mmfw_consumer_push_frames(consumer, media, reinterpret_cast<const mmfw_frame*>(a)) == 0)
        ++j->pushed[media];
    nethandle_release(mmfw_pipeline_table(), handle);
    return 0;
}

using mmfw_test::watchdog;

struct join_case {
    const char* name;
    uint32_t video_codec;
};

// The provider and consumer of a run: stopped and released however the
// test ends, so that an assertion that fails half-way leaves no pipeline
// that the registries' tear-down would wait on.
struct run_pipelines {
    joined& join;
    uint64_t provider = 0;
    uint64_t consumer = 0;
    ~run_pipelines()
    {
        join.consumer = 0;
        if (provider)
            mmfw_provider_stop(provider);
        if (consumer)
            mmfw_consumer_stop(consumer);
        mmfw_test::release_pipeline(provider);
        mmfw_test::release_pipeline(consumer);
    }
};

class end_to_end : public mmfw_test::pipelines, public ::testing::WithParamInterface<join_case> {
protected:
    // First, so that it watches everything down to the servers' ends.
    watchdog dog{std::chrono::seconds(540)};
    mmfw_test::pulse_server pulse;
    mmfw_test::xvfb_server xvfb;
    Display* display = nullptr;
    Window window = 0;
    joined join;
    netxid forward_signal{};
    uint64_t forward_id = 0;

    void SetUp() override
    {
        dog.step = "starting PulseAudio and Xvfb";
        ASSERT_TRUE(pulse.start());
        ASSERT_TRUE(xvfb.start());
        mmfw_test::pipelines::SetUp();
        display = XOpenDisplay(xvfb.display.c_str());
        ASSERT_NE(display, nullptr);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 180, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        netxid_from_str(&forward_signal, MMFW_PIPELINE_SIGNAL);
        netcallback_spec spec = netcallback_make(&forward, &join);
        forward_id = netsignal_connect(&forward_signal, &spec);
        ASSERT_NE(forward_id, 0u);
    }
    void TearDown() override
    {
        dog.step = "tear-down";
        netsignal_disconnect(&forward_signal, forward_id);
        mmfw_test::pipelines::TearDown();
        if (display) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }

    // The colour at the window's centre, 0xRRGGBB.
    uint32_t centre_colour() { return mmfw_test::window_colour(display, window, 160, 90); }
};

TEST_P(end_to_end, picture_in_the_window_and_tone_in_the_sink)
{
    const uint32_t video_codec = GetParam().video_codec;
    const uint32_t flags = MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | (MMFW_AUDIO_OPUS << 8) | video_codec << 16;
    add_video_source(320, 180, 30);
    add_audio_source(440);
    run_pipelines run{join};

    dog.step = "creating the consumer";
    mmfw_consumer_config cc{};
    cc.flags = flags;
    mmfw_test::codec_record(cc.audio_codec, 2, MMFW_DEC_OPUS, 1, netfourcc("opus"), netfourcc("lpcm"));
    mmfw_test::video_decoder(cc.video_codec, video_codec);
    cc.video_format = {320, 180, 30, 1};
    netxid_from_str(&cc.audio_name, "stream.00000001");
    netxid_from_str(&cc.video_name, "stream.00000002");
    cc.window = window;
    cc.rect[2] = 320;
    cc.rect[3] = 180;
    run.consumer = mmfw_consumer_create(&cc);
    ASSERT_NE(run.consumer, 0u);
    // The engine's first step: PAUSED after creation (forward does the
    // second).
    ASSERT_TRUE(with_object<mmfw_consumer>(run.consumer, [](mmfw_consumer* c) {
        bool ok = gst_element_set_state(c->pipeline->element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
        c->state.store(MMFW_PIPELINE_PAUSED);
        return ok && c->flip != nullptr; // libyuv turns the picture by its tags
    }));
    join.consumer = run.consumer;

    dog.step = "starting the provider";
    mmfw_provider_config pc = provider_config(flags, 320, 180);
    if (video_codec == MMFW_VIDEO_VP8)
        mmfw_test::video_encoder(pc.video.codec, MMFW_VIDEO_VP8);
    run.provider = mmfw_provider_create(&pc);
    ASSERT_NE(run.provider, 0u);
    ASSERT_TRUE(with_object<mmfw_provider>(run.provider, [](mmfw_provider* p) {
        return mmfw_provider_build_pipeline(p, 64000, 1000000, 0) == 0 && mmfw_provider_play(p) == 0;
    }));

    dog.step = "waiting for the picture";
    uint32_t colour = 0;
    EXPECT_TRUE(mmfw_test::wait_for([&] { return reddish(colour = centre_colour()); }, std::chrono::seconds(120)))
        << std::hex << colour << std::dec << " after " << join.pushed[1].load() << " video pushes";
    // Heard once is not heard: a consumer that schedules the sound behind
    // the sink's clock has nearly all of it thrown away, a few samples
    // slipping through now and then, so the tone must fill half of some five
    // seconds of the sink's monitor. One listener from the start: the first
    // seconds of a busy machine may pass before it does.
    dog.step = "listening to the sink's monitor for five seconds that carry the tone";
    const int loud = mmfw_test::loud_stretch_on_monitor(50, 25);
    EXPECT_GE(loud, 25) << "within 120 s, the tone was heard in at most " << loud
                        << " of fifty consecutive 100 ms windows, after " << join.pushed[0].load()
                        << " audio pushes";

    dog.step = "stopping";
    join.consumer = 0;
    EXPECT_EQ(mmfw_provider_stop(run.provider), 0);
    EXPECT_EQ(mmfw_consumer_stop(run.consumer), 0);
    dog.step = "releasing";
}

INSTANTIATE_TEST_SUITE_P(codecs, end_to_end,
                         ::testing::Values(join_case{"h264_opus", MMFW_VIDEO_H264},
                                           join_case{"vp8_opus", MMFW_VIDEO_VP8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
