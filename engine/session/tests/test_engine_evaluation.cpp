// labels: threaded
// The encoder evaluation: the ladder of test modes, the search's picks, the
// pass rule and the result marking, and real runs over this machine's
// catalogue with test source elements and with the feeders' virtual
// sources.
#include "engine_fixture.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine_codecs.h"
#include "engine_evaluation.h"
#include "mmfw_names.h"
#include "mmfw_source_builders.h"
#include "runtime/netblob.h"

namespace {

netvideo_mode tested(const engine_eval_entry& e)
{
    netvideo_mode m;
    std::memcpy(&m, e.tested, sizeof m);
    return m;
}

std::vector<engine_eval_entry> ladder(netvideo_mode largest)
{
    std::vector<engine_eval_entry> out(46);
    out.resize(engine_eval_build_ladder(&largest, out.data(), nullptr));
    return out;
}

int64_t find(const std::vector<engine_eval_entry>& entries, netvideo_mode m)
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (netvideo_mode_equals(tested(entries[i]), m))
            return static_cast<int64_t>(i);
    return -1;
}

TEST(engine_eval_ladder, the_largest_mode_bounds_size_area_and_rate)
{
    // 1280x720@30: rows 0-12 and 14 at 30/1; 1024x1024 has a larger area.
    const auto bounded = ladder({1280, 720, 30, 1});
    ASSERT_EQ(bounded.size(), 14u);
    const uint32_t widths[14] = {256, 256, 320, 320, 384, 384, 512, 512, 640, 640, 768, 768, 1024, 1280};
    const uint32_t heights[14] = {144, 256, 180, 320, 216, 384, 288, 512, 360, 640, 432, 768, 576, 720};
    for (size_t i = 0; i < bounded.size(); ++i) {
        EXPECT_TRUE(netvideo_mode_equals(tested(bounded[i]), netvideo_mode{widths[i], heights[i], 30, 1})) << i;
        EXPECT_EQ(bounded[i].kind, 1);
        EXPECT_EQ(bounded[i].passed, 0);
        netvideo_mode smallest;
        std::memcpy(&smallest, bounded[i].smallest, sizeof smallest);
        EXPECT_TRUE(netvideo_mode_equals(smallest, netvideo_mode{64, 64, 1, 1}));
    }
    // Any unset field lifts the limit: every size at 30 then 60.
    for (netvideo_mode open : {netvideo_mode{0, 720, 30, 1}, netvideo_mode{1280, 720, 0xFFFFFFFFu, 1}}) {
        const auto all = ladder(open);
        ASSERT_EQ(all.size(), 46u);
        EXPECT_TRUE(netvideo_mode_equals(tested(all[0]), netvideo_mode{256, 144, 30, 1}));
        EXPECT_TRUE(netvideo_mode_equals(tested(all[1]), netvideo_mode{256, 144, 60, 1}));
        EXPECT_TRUE(netvideo_mode_equals(tested(all[45]), netvideo_mode{3840, 2160, 60, 1}));
    }
    // Source sizes come from the row, always at 60/1.
    netvideo_mode sizes[46];
    const netvideo_mode none{0, 0, 0, 0};
    ASSERT_EQ(engine_eval_build_ladder(&none, nullptr, sizes), 46u);
    EXPECT_TRUE(netvideo_mode_equals(sizes[28], netvideo_mode{1920, 1080, 60, 1})) << "1280x720";
    EXPECT_TRUE(netvideo_mode_equals(sizes[30], netvideo_mode{2048, 2048, 60, 1})) << "1280x1280";
    EXPECT_TRUE(netvideo_mode_equals(sizes[45], netvideo_mode{3840, 2160, 60, 1}));
    const netvideo_mode tiny{200, 100, 30, 1};
    EXPECT_EQ(engine_eval_build_ladder(&tiny, nullptr, nullptr), 0u);
}

TEST(engine_eval_rule, a_step_passes_from_five_frames_below_its_rate)
{
    struct {
        uint64_t frames, first, last;
        netvideo_mode mode;
        bool passed;
    } cases[] = {
        {25, 1000, 2000, {256, 144, 30, 1}, true},
        {249, 1000, 11000, {256, 144, 30, 1}, false},
        {55, 1000, 2000, {256, 144, 60, 1}, true},
        {549, 1000, 11000, {256, 144, 60, 1}, false},
        {3, 1000, 2000, {256, 144, 5, 1}, false},  // at or below 5 the rate itself
        {5, 1000, 2000, {256, 144, 5, 1}, true},
        {0, 1000, 2000, {256, 144, 30, 1}, false}, // nothing came out
        {30, 0, 2000, {256, 144, 30, 1}, false},
        {30, 1000, 1000, {256, 144, 30, 1}, false},
    };
    for (const auto& c : cases) {
        engine_eval_counts k{c.first, c.last, c.frames, 0, 0};
        EXPECT_EQ(engine_eval_step_passed(k, c.mode), c.passed) << c.frames << " in " << c.last - c.first << " ms";
    }
}

TEST(engine_eval_rule, the_search_picks_by_at_least_then_walks_neighbours)
{
    const auto all = ladder({0, 0, 0, 0});
    const uint64_t n = all.size();
    struct {
        netvideo_mode current;
        uint32_t width_step, height_step;
        int32_t direction;
        int64_t expected;
    } cases[] = {
        {{4096, 4096, 60, 1}, 1, 1, 0, 23},          // beyond the ladder: the middle entry
        {{512, 288, 30, 1}, 1, 1, 0, 12},            // the same mode: 384x384 has the same area only
        {{512, 288, 50, 1}, 1, 1, 0, 13},            // needs 60
        {{640, 360, 30, 1}, 1, 1, 0, 14},            // 512x512 has a larger area
        {{1300, 700, 30, 1}, 1, 1, 0, 26},           // a larger area of any shape: 1024x1024
        {{256, 160, 30, 1}, 16, 32, 0, 0},           // 256x144 rounds to 256x160
        {{256, 160, 30, 1}, 16, 16, 0, 2},           // it does not: 256x256 is the first larger
        {{640, 360, 30, 1}, 1, 1, 1, 17},
        {{640, 360, 30, 1}, 1, 1, -1, 15},
        {{256, 144, 30, 1}, 1, 1, -1, -1},           // no entry before the first
        {{3840, 2160, 60, 1}, 1, 1, 1, -1},          // nor after the last
        {{641, 360, 30, 1}, 1, 1, 1, -1},            // not a ladder mode
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine_eval_pick_mode(all.data(), n, &c.current, c.width_step, c.height_step, c.direction), c.expected)
            << c.current.width << "x" << c.current.height << "@" << c.current.rate_num << " direction " << c.direction;
    const netvideo_mode any{256, 144, 30, 1};
    EXPECT_EQ(engine_eval_pick_mode(all.data(), 0, &any, 1, 1, 0), -1);
}

TEST(engine_eval_rule, a_pass_marks_only_modes_no_larger_and_no_faster)
{
    auto all = ladder({0, 0, 0, 0});
    all[static_cast<size_t>(find(all, {1920, 1080, 30, 1}))].passed = 1;
    engine_eval_mark_passed(all.data(), all.size());
    struct {
        netvideo_mode mode;
        int32_t passed;
    } expected[] = {
        {{1920, 1080, 30, 1}, 1}, {{1280, 1280, 30, 1}, 1}, {{256, 144, 30, 1}, 1},
        {{1280, 1280, 60, 1}, 0}, // walking down from the pass used to mark this one
        {{1280, 720, 60, 1}, 0},  {{1920, 1080, 60, 1}, 0}, {{1920, 1920, 30, 1}, 0},
    };
    for (const auto& e : expected)
        EXPECT_EQ(all[static_cast<size_t>(find(all, e.mode))].passed, e.passed) << e.mode.width << "x" << e.mode.height
                                                                                 << "@" << e.mode.rate_num;
    // A 60/1 pass covers the 30/1 mode of its size too.
    auto again = ladder({0, 0, 0, 0});
    again[static_cast<size_t>(find(again, {640, 360, 60, 1}))].passed = 1;
    engine_eval_mark_passed(again.data(), again.size());
    EXPECT_EQ(again[static_cast<size_t>(find(again, {640, 360, 30, 1}))].passed, 1);
    EXPECT_EQ(again[static_cast<size_t>(find(again, {640, 640, 30, 1}))].passed, 0);
}

TEST(engine_eval_rule, a_reset_ends_a_waiting_step_at_once)
{
    std::atomic<int32_t> running{0};
    engine_eval_context* c = engine_eval_context_create(nullptr, &running);
    ASSERT_NE(c, nullptr);
    c->busy.store(1);
    using clock = std::chrono::steady_clock;
    std::atomic<int64_t> ended{0};
    std::atomic<int32_t> waiting{0};
    std::thread step([&] {
        waiting.store(1);
        EXPECT_FALSE(engine_eval_wait_step(c, 5000)) << "cut short";
        ended.store(clock::now().time_since_epoch().count());
    });
    while (!waiting.load())
        std::this_thread::yield();
    const auto reset_at = clock::now();
    engine_evaluation_reset(c);
    step.join();
    EXPECT_LT(clock::duration(ended.load()) - reset_at.time_since_epoch(), std::chrono::milliseconds(100));
    EXPECT_EQ(c->busy.load(), 0);
    EXPECT_FALSE(engine_eval_wait_step(c, 5000)) << "a cleared evaluation does not wait";
    engine_eval_context_destroy(&c);
    EXPECT_EQ(c, nullptr);
}

} // namespace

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
    uint64_t most_video_frames = 0; // the most encoded video frames a step counted
    uint64_t most_audio_frames = 0;

    // Posts 0x3414 and waits until the evaluation thread has ended.
    void run(engine_eval_request request, uint32_t step_ms, std::chrono::seconds limit)
    {
        engine->evaluation->step_ms = step_ms;
        deam_post_command(ENGINE_EVAL_START_COMMAND, &request, sizeof request);
        log_.settle();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (engine->evaluating.load() && std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> hold(engine->evaluation->count_lock);
                most_video_frames = std::max(most_video_frames, engine->evaluation->counts[1].frames);
                most_audio_frames = std::max(most_audio_frames, engine->evaluation->counts[0].frames);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(engine->evaluating.load(), 0) << "the evaluation did not end in time";
        log_.settle();
    }
    std::vector<eval_report> reports()
    {
        std::vector<eval_report> out;
        for (const auto& m : log_.snapshot())
            out.push_back(read_report(m.payload));
        return out;
    }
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
        EXPECT_TRUE(netvideo_mode_equals(r.mode, tested(r.entries[steps == 1 ? 2 : 1]))) << r.video_factory;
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

TEST_F(engine_evaluation, runs_every_pair_over_test_sources)
{
    const uint64_t pairs = available_video_encoders() * netcodec_audio_count_available(NETCODEC_ENCODER);
    ASSERT_GT(pairs, 0u);
    engine_eval_request request{};
    request.audio_api = 1;
    request.video_api = 1;
    request.largest = {320, 180, 30, 1};
    run(request, 1500, std::chrono::seconds(30 + 30 * pairs));
    check_runs(reports(), pairs);
    // Whether a pair keeps up depends on the machine and its load; that
    // encoded pictures reach the count does not.
    EXPECT_GT(most_video_frames, 0u);
    EXPECT_GT(most_audio_frames, 0u);
}

TEST_F(engine_evaluation, runs_every_pair_over_the_feeders_virtual_sources)
{
    const uint64_t pairs = available_video_encoders() * netcodec_audio_count_available(NETCODEC_ENCODER);
    engine_eval_request request{};
    request.audio_virtual = 1;
    request.video_virtual = 1;
    request.largest = {320, 180, 30, 1};
    run(request, 1500, std::chrono::seconds(30 + 30 * pairs));
    check_runs(reports(), pairs);
    EXPECT_GT(most_video_frames, 0u);
    EXPECT_GT(most_audio_frames, 0u);
    EXPECT_EQ(engine->profiles->video_test_provider, 0u) << "the feeders stopped their providers";
    EXPECT_EQ(engine->profiles->audio_test_registry, nullptr);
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
    ASSERT_TRUE(log_.wait_for(0x1416, 1, std::chrono::seconds(20))) << "the first step";
    EXPECT_EQ(engine->evaluating.load(), 1) << "a step is waiting";
    deam_post_command(ENGINE_EVAL_STOP_COMMAND, nullptr, 0);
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
