// labels: threaded
// The encoder evaluation's rules: the ladder of test modes, the search's
// picks, the pass rule, the result marking and the end of a waiting step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine_evaluation.h"
#include "profile_manager.h"
#include "runtime/netmedia.h"
#include "runtime/nettime.h"

namespace {

std::vector<engine_eval_entry> ladder(netvideo_mode largest)
{
    std::vector<engine_eval_entry> out(46);
    out.resize(engine_eval_build_ladder(&largest, out.data(), nullptr));
    return out;
}

int64_t find(const std::vector<engine_eval_entry>& entries, netvideo_mode m)
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (netvideo_mode_equals(engine_eval_entry_mode(entries[i]), m))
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
        EXPECT_TRUE(netvideo_mode_equals(engine_eval_entry_mode(bounded[i]), netvideo_mode{widths[i], heights[i], 30, 1})) << i;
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
        EXPECT_TRUE(netvideo_mode_equals(engine_eval_entry_mode(all[0]), netvideo_mode{256, 144, 30, 1}));
        EXPECT_TRUE(netvideo_mode_equals(engine_eval_entry_mode(all[1]), netvideo_mode{256, 144, 60, 1}));
        EXPECT_TRUE(netvideo_mode_equals(engine_eval_entry_mode(all[45]), netvideo_mode{3840, 2160, 60, 1}));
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

TEST(engine_eval_rule, a_step_passes_from_five_frames_below_its_rate_kept_until_its_feed_ended)
{
    struct {
        uint64_t frames, first, last, fed_until;
        netvideo_mode mode;
        bool passed;
    } cases[] = {
        {25, 1000, 2000, 2000, {256, 144, 30, 1}, true},
        {249, 1000, 11000, 11000, {256, 144, 30, 1}, false},
        {55, 1000, 2000, 2000, {256, 144, 60, 1}, true},
        {549, 1000, 11000, 11000, {256, 144, 60, 1}, false},
        {3, 1000, 2000, 2000, {256, 144, 5, 1}, false}, // at or below 5 the rate itself
        {5, 1000, 2000, 2000, {256, 144, 5, 1}, true},
        {0, 0, 0, 2000, {256, 144, 30, 1}, false},      // nothing came out
        {30, 0, 2000, 2000, {256, 144, 30, 1}, false},
        // A burst followed by silence: 300 frames a second while it
        // lasted, 15 over the feed.
        {30, 1000, 1100, 3000, {256, 144, 30, 1}, false},
        {60, 1000, 2900, 3000, {256, 144, 30, 1}, true},
        // Less than a second between the first frame and the end of the
        // feed says nothing of a sustained rate.
        {30, 1000, 1990, 1999, {256, 144, 30, 1}, false},
        {30, 1000, 1999, 2000, {256, 144, 30, 1}, true},
    };
    for (const auto& c : cases) {
        engine_eval_counts k{c.first, c.last, c.frames, 0, 0};
        EXPECT_EQ(engine_eval_step_passed(k, c.fed_until, c.mode), c.passed)
            << c.frames << " from " << c.first << " to " << c.last << " fed until " << c.fed_until;
    }
}

// A test's floor lowers what a step must reach, never raises it, and never
// passes a step that gave no frames over a second.
TEST(engine_eval_rule, a_tests_floor_passes_slow_steps_only)
{
    struct {
        uint32_t floor;
        uint64_t frames;
        uint64_t fed_until;
        bool passed;
    } cases[] = {
        {1, 2, 2000, true},    // 2 a second against 1
        {1, 0, 2000, false},   // nothing came out
        {1, 1, 1999, false},   // under a second says nothing
        {40, 25, 2000, true},  // a floor above the rule's 25 leaves the rule
        {40, 24, 2000, false},
        {0, 2, 2000, false},   // no floor: the rule alone
    };
    for (const auto& c : cases) {
        engine_eval_set_pass_rate_for_test(c.floor);
        engine_eval_counts k{c.frames ? 1000u : 0u, 1000 + c.frames, c.frames, 0, 0};
        EXPECT_EQ(engine_eval_step_passed(k, c.fed_until, netvideo_mode{256, 144, 30, 1}), c.passed)
            << c.frames << " frames fed until " << c.fed_until << " against a floor of " << c.floor;
    }
    engine_eval_set_pass_rate_for_test(0);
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

    // A whole report: its passed audio entry, read as a mode, would be
    // larger and faster than every video mode; it marks nothing.
    std::vector<engine_eval_entry> report(1);
    report[0].kind = 0;
    report[0].passed = 1;
    const netaudio_format tested{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    std::memcpy(report[0].tested, &tested, sizeof tested);
    const auto videos = ladder({0, 0, 0, 0});
    report.insert(report.end(), videos.begin(), videos.end());
    engine_eval_mark_passed(report.data(), report.size());
    for (size_t i = 1; i < report.size(); ++i)
        EXPECT_EQ(report[i].passed, 0) << i;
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

// Threads that outlast every patience of a stop: each runs until the
// context tells it to end, then until the test lets it go, and reads the
// context on its way out as the real ones do.
struct slow_thread {
    std::atomic<int32_t> let_go{0};
    std::atomic<int32_t> ended{0};
};

uint32_t slow_evaluation(void* words[2])
{
    auto* c = static_cast<engine_eval_context*>(words[0]);
    auto* t = static_cast<slow_thread*>(words[1]);
    while (c->busy.load() || !t->let_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->running->store(0);
    t->ended.store(1);
    return 0;
}

uint32_t slow_feeder(void* words[2])
{
    auto* c = static_cast<engine_eval_context*>(words[0]);
    auto* t = static_cast<slow_thread*>(words[1]);
    while (c->feeding[1].load() || !t->let_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c->video_fourcc = 0;
    t->ended.store(1);
    return 0;
}

// A context whose evaluation thread and feeder take longer to end than a
// stop's patience (shortened to 1 ms) is freed only after both ended: the
// stop keeps waiting (counted as long stops) instead of giving up and
// freeing the context under them (AddressSanitizer would see the threads'
// last reads), and nothing is left behind when it returns.
TEST(engine_eval_rule, the_context_goes_only_after_its_slowest_thread)
{
    const uint32_t patience = profile_stop_patience_ms.exchange(1);
    std::atomic<int32_t> running{1};
    engine_eval_context* c = engine_eval_context_create(nullptr, &running);
    ASSERT_NE(c, nullptr);
    slow_thread evaluation, feeder;
    c->busy.store(1);
    c->feeding[1].store(1);
    ASSERT_EQ(netthread_start(&c->thread, slow_evaluation, c, &evaluation), netresult_ok);
    ASSERT_EQ(netthread_start(&c->feeder[1], slow_feeder, c, &feeder), netresult_ok);

    const uint64_t long_before = profile_long_stops.load();
    std::atomic<int32_t> destroyed{0};
    std::thread teardown([&] {
        engine_eval_context_destroy(&c);
        destroyed.store(1);
    });
    // Several patiences pass while the stop waits for the evaluation thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (profile_long_stops.load() < long_before + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(profile_long_stops.load(), long_before + 3) << "the stop never waited past its patience";
    EXPECT_EQ(destroyed.load(), 0) << "the context went while its evaluation thread ran";
    evaluation.let_go.store(1);
    // Then the feeder: the thread has ended, the feeder still runs.
    const uint64_t long_after_thread = profile_long_stops.load();
    while (!evaluation.ended.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (profile_long_stops.load() < long_after_thread + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(destroyed.load(), 0) << "the context went while its feeder ran";
    feeder.let_go.store(1);
    teardown.join();
    EXPECT_EQ(evaluation.ended.load(), 1);
    EXPECT_EQ(feeder.ended.load(), 1);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(c, nullptr);
    profile_stop_patience_ms.store(patience);
}

} // namespace
