// Real runs of the encoder evaluation over this machine's catalogue, with
// test source elements and with the feeders' virtual sources, and its
// commands on a running engine. (Not under ThreadSanitizer: GStreamer's own
// locking is invisible to it.)
#include "engine_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine_codecs.h"
#include "engine_evaluation.h"
#include "mmfw_frame.h"
#include "mmfw_names.h"
#include "mmfw_source_builders.h"
#include "net/binding_names.h"
#include "platform/memory.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"

namespace {

// One 0x1416 report as the application reads it.
struct eval_report {
    uint64_t n;
    uint64_t counters[6];
    netvideo_mode mode;
    std::string video_factory;
    std::vector<engine_eval_entry> entries;
};

eval_report read_report(const std::vector<uint8_t>& p)
{
    eval_report r{};
    std::memcpy(&r.n, p.data() + ENGINE_EVAL_COUNT_AT, sizeof r.n);
    std::memcpy(r.counters, p.data() + ENGINE_EVAL_COUNTERS_AT, sizeof r.counters);
    std::memcpy(&r.mode, p.data() + ENGINE_EVAL_MODE_AT, sizeof r.mode);
    std::vector<uint8_t> video(p.begin() + ENGINE_EVAL_VIDEO_CODEC_AT,
                               p.begin() + ENGINE_EVAL_VIDEO_CODEC_AT + MMFW_CODEC_VIDEO_SIZE);
    r.video_factory = mmfw_codec_factory_name(9, mmfw_codec_read<int32_t>(video.data(), MMFW_CODEC_IMPL_ID),
                                              mmfw_video_media_flags_from_fourcc(
                                                  mmfw_codec_read<uint32_t>(video.data(), MMFW_CODEC_OUT_FOURCC)),
                                              video.data());
    EXPECT_EQ(p.size(), ENGINE_EVAL_REPORT_HEAD + ENGINE_EVAL_REPORT_ENTRY * r.n);
    r.entries.resize(r.n);
    if (r.n)
        std::memcpy(r.entries.data(), p.data() + ENGINE_EVAL_REPORT_HEAD, r.n * sizeof(engine_eval_entry));
    return r;
}

// The available video encoders of the catalogue.
uint64_t available_video_encoders()
{
    uint64_t n = 0;
    uint8_t d[MMFW_CODEC_VIDEO_SIZE];
    for (uint32_t i = 0; i < netcodec_count(1, NETCODEC_ENCODER); ++i)
        if (netcodec_get_video(static_cast<int32_t>(i), NETCODEC_ENCODER, d) == 0) {
            int32_t kind;
            std::memcpy(&kind, d + MMFW_CODEC_KIND, sizeof kind);
            n += kind != 0;
        }
    return n;
}

class engine_evaluation : public engine_fixture {
protected:
    engine_context* engine = nullptr;

    void SetUp() override
    {
        engine_fixture::SetUp();
        engine = start();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(log_.attach({0x1416}));
    }

    // Posts 0x3414 and waits until the evaluation thread has ended.
    void run(engine_eval_request request, uint32_t step_ms, std::chrono::seconds limit)
    {
        engine->evaluation->step_ms = step_ms;
        deam_post_command(engine_cmd_evaluation_start, &request, sizeof request);
        log_.settle();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (engine->evaluating.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(engine->evaluating.load(), 0) << "the evaluation did not end in time";
        log_.settle();
    }
    // The encoded frames of medium m (0 audio, 1 video) the current step counted.
    uint64_t counted(int m)
    {
        std::lock_guard<std::mutex> hold(engine->evaluation->count_lock);
        return engine->evaluation->counts[m].frames;
    }
    std::vector<eval_report> reports()
    {
        std::vector<eval_report> out;
        for (const auto& m : log_.snapshot())
            out.push_back(read_report(m.payload));
        return out;
    }
    // The two-mode ladder over every available pair, fed by test source
    // elements (0) or the feeders (1).
    void every_pair(int32_t virtual_sources);
};

// A ladder of two modes (256x144 and 320x180 at 30/1) over every available
// pair: each step reported once, each pair's result once, after its steps,
// with the verdicts the search's walk allows.
void check_runs(const std::vector<eval_report>& all, uint64_t pairs)
{
    uint64_t results = 0, steps = 0;
    for (const eval_report& r : all) {
        if (r.n == 0) {
            ++steps;
            EXPECT_TRUE(r.mode.width == 256 || r.mode.width == 320) << r.mode.width;
            continue;
        }
        ++results;
        ASSERT_EQ(r.n, 3u) << "one audio entry and two video entries";
        EXPECT_EQ(r.entries[0].kind, 0);
        EXPECT_EQ(r.entries[0].passed, 1);
        EXPECT_EQ(r.entries[1].kind, 1);
        EXPECT_EQ(r.entries[2].kind, 1);
        // The search: 320x180 first (the middle entry); a pass ends the
        // ladder, a fail steps down once. The result names the last step,
        // and a pass at 320x180 covers 256x144.
        ASSERT_TRUE(steps == 1 || steps == 2) << r.video_factory;
        EXPECT_TRUE(netvideo_mode_equals(r.mode, engine_eval_entry_mode(r.entries[steps == 1 ? 2 : 1]))) << r.video_factory;
        if (steps == 1) {
            EXPECT_EQ(r.entries[2].passed, 1) << r.video_factory;
            EXPECT_EQ(r.entries[1].passed, 1) << r.video_factory;
        } else {
            EXPECT_EQ(r.entries[2].passed, 0) << r.video_factory;
        }
        EXPECT_EQ(r.counters[4], netcodec_count(1, NETCODEC_ENCODER));
        EXPECT_EQ(r.counters[5], available_video_encoders());
        steps = 0;
    }
    EXPECT_EQ(steps, 0u) << "steps after the last result";
    EXPECT_EQ(results, pairs);
}

void engine_evaluation::every_pair(int32_t virtual_sources)
{
    const uint64_t pairs = available_video_encoders() * netcodec_audio_count_available(NETCODEC_ENCODER);
    ASSERT_GT(pairs, 0u);
    engine_eval_request request{};
    request.audio_virtual = request.video_virtual = virtual_sources;
    request.audio_api = request.video_api = 1;
    request.largest = {320, 180, 30, 1};
    // Whether a pair keeps up within a step, or even encodes a first frame
    // in it, depends on the machine and its load: the verdicts may differ,
    // the reports' order and form must not. (That encoded media reach the
    // counts is checked with a step that waits as for a hang, below.)
    const uint64_t trims = netplatform_memory_trims();
    run(request, 4000, std::chrono::seconds(60 + 60 * pairs));
    check_runs(reports(), pairs);
    EXPECT_GT(netplatform_memory_trims(), trims) << "what the steps' encoders freed is given back";
    EXPECT_EQ(engine->profiles->video_test_provider, 0u) << "every step stopped its providers";
    EXPECT_EQ(engine->profiles->audio_test_registry, nullptr);
}

TEST_F(engine_evaluation, runs_every_pair_over_test_sources) { every_pair(0); }

TEST_F(engine_evaluation, runs_every_pair_over_the_feeders_virtual_sources) { every_pair(1); }

// The first step's encoders count what they encode, from test source
// elements and from the feeders' virtual sources alike: with a step as long
// as a hang, the test waits for both media to reach the counts and then
// stops the evaluation.
TEST_F(engine_evaluation, a_step_counts_the_encoded_audio_and_video)
{
    for (int32_t virtual_sources : {0, 1}) {
        SCOPED_TRACE(virtual_sources ? "the feeders' virtual sources" : "test source elements");
        engine_eval_request request{};
        request.audio_virtual = request.video_virtual = virtual_sources;
        request.audio_api = request.video_api = 1;
        request.largest = {256, 144, 30, 1};
        engine->evaluation->step_ms = 120000;
        log_.clear();
        ASSERT_EQ(engine_evaluation_start(engine->evaluation, &request, sizeof request), netresult_ok);
        ASSERT_TRUE(log_.wait_for(0x1416)) << "the first step";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((counted(0) == 0 || counted(1) == 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(counted(0), 0u) << "no encoded audio frame counted within 120 s";
        EXPECT_GT(counted(1), 0u) << "no encoded video frame counted within 120 s";
        EXPECT_EQ(engine->evaluating.load(), 1) << "the step was still waiting";
        deam_post_command(engine_cmd_evaluation_stop, nullptr, 0);
        log_.settle();
        EXPECT_EQ(engine->evaluating.load(), 0);
        EXPECT_EQ(engine->profiles->video_test_provider, 0u);
    }
}

// Offers are refused while the thread runs, and taken again once it ended
// even though no 0x3415 came; a second start while it runs changes nothing.
TEST_F(engine_evaluation, only_a_running_evaluation_holds_offers_and_starts_off)
{
    engine_eval_request request{};
    request.audio_api = 1;
    request.video_api = 1;
    request.largest = {256, 144, 30, 1};
    engine->evaluation->step_ms = 60000;
    ASSERT_EQ(engine_evaluation_start(engine->evaluation, &request, sizeof request), netresult_ok);
    EXPECT_EQ(engine->evaluating.load(), 1);
    EXPECT_EQ(engine_evaluation_start(engine->evaluation, &request, sizeof request), netresult_already);
    EXPECT_EQ(engine->evaluation->video_entries.size(), 1u);
    ASSERT_TRUE(log_.wait_for(0x1416)) << "the first step";
    EXPECT_EQ(engine->evaluating.load(), 1) << "a step is waiting";
    deam_post_command(engine_cmd_evaluation_stop, nullptr, 0);
    log_.settle();
    EXPECT_EQ(engine->evaluating.load(), 0);
    EXPECT_TRUE(engine->evaluation->video_entries.empty()) << "0x3415 frees the ladder";
    EXPECT_EQ(engine->profiles->video_test_provider, 0u);
    log_.clear();
    log_.settle();
    EXPECT_EQ(log_.count(0x1416), 0u) << "a stopped evaluation reports no result";

    // Run to its end without 0x3415: the flag clears by itself.
    run(request, 500, std::chrono::seconds(60));
    EXPECT_GT(log_.count(0x1416), 0u);
    EXPECT_FALSE(engine->evaluation->video_entries.empty()) << "kept until 0x3415";
    EXPECT_EQ(engine_evaluation_start(engine->evaluation, &request, 43), netresult_bad_argument);
    request.largest = {200, 100, 30, 1};
    EXPECT_EQ(engine_evaluation_start(engine->evaluation, &request, sizeof request), netresult_refused)
        << "no mode qualifies";
    EXPECT_EQ(engine->evaluating.load(), 0);
}

// Encoders of the test's own in place of the step's providers, paced to
// keep a step's rate or not. Each hands its frames to the count as the
// pipeline events do: frames handed over as the feed begins (2 ms apart),
// then one every period while fed, then more while the step stops (1 ms
// apart).
struct paced_encoder {
    const char* name;
    uint32_t at_start, period_ms, at_stop;
    bool keeps_up;
};

struct paced_run {
    const paced_encoder* pace = nullptr;
    std::thread thread;
    std::atomic<int32_t> feeding{0};
};
paced_run paced;

void hand_over(engine_eval_context* c, uint32_t frames, std::chrono::milliseconds apart)
{
    netxid stream{};
    netxid_from_str(&stream, ENGINE_EVAL_VIDEO_STREAM);
    for (uint32_t i = 0; i < frames; ++i) {
        mmfw_frame frame{};
        frame.timestamp = i;
        engine_eval_count_media(c, 1, 1, &stream, &frame);
        std::this_thread::sleep_for(apart);
    }
}

bool paced_start(engine_eval_context* c, const netvideo_mode&)
{
    hand_over(c, paced.pace->at_start, std::chrono::milliseconds(2));
    paced.feeding.store(1);
    paced.thread = std::thread([c] {
        while (paced.pace->period_ms && paced.feeding.load())
            hand_over(c, 1, std::chrono::milliseconds(paced.pace->period_ms));
    });
    return true;
}

void paced_stop(engine_eval_context* c)
{
    paced.feeding.store(0);
    paced.thread.join();
    hand_over(c, paced.pace->at_stop, std::chrono::milliseconds(1));
}

// A step passes only when its encoder kept the mode's rate (256x144 at
// 30/1: 25 frames a second) from its first frame to the end of the feed:
// a burst and then silence, or frames made up for while the step stops,
// are not a rate kept.
TEST_F(engine_evaluation, a_step_passes_only_an_encoder_that_kept_the_rate_while_fed)
{
    // One video encoder, so that each case runs a step per audio encoder.
    uint8_t first[MMFW_CODEC_VIDEO_SIZE];
    bool found = false;
    for (uint32_t i = 0; i < netcodec_count(1, NETCODEC_ENCODER) && !found; ++i)
        found = netcodec_get_video(static_cast<int32_t>(i), NETCODEC_ENCODER, first) == 0 &&
                mmfw_codec_read<int32_t>(first, MMFW_CODEC_KIND) != 0;
    ASSERT_TRUE(found);
    while (netcodec_remove_first(1, NETCODEC_ENCODER) == 0) {
    }
    ASSERT_EQ(netcodec_publish_video(first, 1), 0);
    const uint64_t pairs = netcodec_audio_count_available(NETCODEC_ENCODER);
    ASSERT_GT(pairs, 0u);
    engine->evaluation->start_media = paced_start;
    engine->evaluation->stop_media = paced_stop;
    const paced_encoder cases[] = {
        {"keeps the rate", 0, 2, 0, true},
        {"too slow", 0, 100, 0, false},
        {"a burst, then silence", 40, 0, 0, false},
        {"makes up for it as the step stops", 0, 500, 100, false},
    };
    for (const paced_encoder& pace : cases) {
        SCOPED_TRACE(pace.name);
        paced.pace = &pace;
        log_.clear();
        engine_eval_request request{};
        request.audio_api = request.video_api = 1;
        request.largest = {256, 144, 30, 1};
        run(request, 2000, std::chrono::seconds(60 + 30 * pairs));
        uint64_t results = 0;
        for (const eval_report& r : reports()) {
            if (r.n == 0)
                continue;
            ++results;
            ASSERT_EQ(r.n, 2u) << "the audio entry and 256x144 at 30/1";
            EXPECT_EQ(r.entries[1].passed, pace.keeps_up ? 1 : 0);
        }
        EXPECT_EQ(results, pairs);
    }
}

TEST_F(engine_evaluation, without_a_video_encoder_nothing_is_reported)
{
    while (netcodec_remove_first(1, NETCODEC_ENCODER) == 0) {
    }
    uint8_t placeholder[MMFW_CODEC_VIDEO_SIZE] = {};
    mmfw_codec_write<int32_t>(placeholder, MMFW_CODEC_DIRECTION, 1);
    ASSERT_EQ(netcodec_publish_video(placeholder, 1), 0);
    ASSERT_EQ(available_video_encoders(), 0u);
    engine_eval_request request{};
    request.audio_api = 1;
    request.video_api = 1;
    run(request, 500, std::chrono::seconds(20));
    EXPECT_EQ(log_.count(0x1416), 0u);
}

} // namespace

namespace {

// A stopped test provider takes its test source with it at once: a source
// still waiting for its destroy when the engine stops would be left behind.
TEST_F(engine_evaluation, stopped_test_providers_leave_no_source_behind)
{
    // The first available encoder of the medium; -1 none.
    auto first_encoder = [](int32_t media, uint8_t* d) {
        for (uint32_t i = 0; i < netcodec_count(media, NETCODEC_ENCODER); ++i)
            if ((media == 0 ? netcodec_get_audio(static_cast<int32_t>(i), NETCODEC_ENCODER, d)
                            : netcodec_get_video(static_cast<int32_t>(i), NETCODEC_ENCODER, d)) == 0 &&
                mmfw_codec_read<int32_t>(d, MMFW_CODEC_KIND) != 0)
                return static_cast<int32_t>(i);
        return -1;
    };
    profile_manager* m = engine->profiles;
    nethandle_table* sources = nethandle_table_at(MMFW_SOURCE_TABLE_SLOT);
    for (int round = 0; round < 3; ++round)
        for (int32_t media : {0, 1}) {
            SCOPED_TRACE(media == 0 ? "audio" : "video");
            uint8_t half[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
            const int32_t index = first_encoder(media, half);
            ASSERT_GE(index, 0);
            netxid codec_stream{}, stream{};
            engine_codec_stream_name_build(&codec_stream, static_cast<uint32_t>(index),
                                           media == 0 ? 0 : ENGINE_VIDEO_STREAM_BASE);
            netxid_from_str(&stream, media == 0 ? ENGINE_EVAL_AUDIO_STREAM : ENGINE_EVAL_VIDEO_STREAM);
            const netaudio_format format = mmfw_codec_read<netaudio_format>(half, ENGINE_CODEC_AUDIO_FORMAT2);
            const netvideo_mode mode{256, 144, 30, 1}, source{1920, 1080, 60, 1};
            if (media == 0)
                mmfw_codec_write(half, MMFW_CODEC_AUDIO_SIZE + 16, format);
            else
                mmfw_codec_write(half, MMFW_CODEC_VIDEO_SIZE + 16, mode);
            ASSERT_EQ(media == 0 ? profile_start_audio_test(m, 1, half, &stream, &codec_stream, &format, nullptr)
                                 : profile_start_video_test(m, 1, half, &stream, &codec_stream, &source, nullptr),
                      netresult_ok);
            const std::vector<uint64_t> started =
                mmfw_source_registry_list(media == 0 ? m->audio_test_registry : m->video_test_registry);
            ASSERT_FALSE(started.empty());
            profile_stop_tests(m, media);
            EXPECT_EQ(media == 0 ? m->audio_test_registry : m->video_test_registry, nullptr);
            for (uint64_t h : started)
                EXPECT_FALSE(nethandle_exists(sources, h)) << "a test source outlived its stop";
        }
}

// The engine's stop ends a step that is still waiting and frees the
// evaluation with its providers (the sanitizers see what would be left).
TEST_F(engine_evaluation, engine_stop_ends_a_running_evaluation)
{
    engine_eval_request request{};
    request.audio_api = request.video_api = 1;
    request.largest = {256, 144, 30, 1};
    engine->evaluation->step_ms = 120000;
    ASSERT_EQ(engine_evaluation_start(engine->evaluation, &request, sizeof request), netresult_ok);
    ASSERT_TRUE(log_.wait_for(0x1416)) << "the first step";
    const auto t0 = std::chrono::steady_clock::now();
    engine_stop();
    // Far below the step's two minutes: the wait ended at once and only
    // the two pipelines had to stop.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(engine_current.load(), nullptr);
}

} // namespace
