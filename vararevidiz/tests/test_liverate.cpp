// labels: threaded
// "liverate" in a harness, with a test clock standing in for the system
// clock: the repeater's periodic id fires on each crank, so every tick is
// driven by the test and nothing waits on wall time.
#include <gtest/gtest.h>

#include <gst/base/gstbasetransform.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/gst_plugins_fixture.h"

namespace {

// PTS of frame i of a 60 frames/s source.
GstClockTime frame60(guint64 i) { return gst_util_uint64_scale_int(i, GST_SECOND, 60); }

struct liverate_fixture : ::testing::Test {
    void SetUp() override
    {
        gst_with_builtin_plugins();
        clock = gst_test_clock_new_with_start_time(GST_SECOND);
        gst_system_clock_set_default(clock);
        h = gst_harness_new("liverate");
        gst_harness_set_src_caps_str(h, "video/x-raw, format=I420, width=4, height=2, framerate=60/1");
        gst_harness_play(h);
    }
    void TearDown() override
    {
        if (h)
            gst_harness_teardown(h);
        gst_system_clock_set_default(nullptr);
        gst_object_unref(clock);
    }

    void set_rate(const char* property, int num, int den)
    {
        g_object_set(h->element, property, num, den, nullptr);
    }

    // Pushes a 12-byte frame with this PTS (NONE for none) and its first
    // byte set to mark.
    GstFlowReturn push(GstClockTime pts, guint8 mark = 0)
    {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, 12, nullptr);
        gst_buffer_memset(b, 0, mark, 12);
        GST_BUFFER_PTS(b) = pts;
        return gst_harness_push(h, b);
    }

    // PTS of every buffer that came out so far.
    std::vector<GstClockTime> drain()
    {
        std::vector<GstClockTime> out;
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            out.push_back(GST_BUFFER_PTS(b));
            gst_buffer_unref(b);
        }
        return out;
    }

    void crank(int times)
    {
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(gst_test_clock_crank(GST_TEST_CLOCK(clock)));
    }

    GstClock* clock = nullptr;
    GstHarness* h = nullptr;
};

// The output caps carry the rate frames leave at, so that an encoder behind
// spends its bit rate per frame that really comes; a new "max-framerate"
// reaches downstream with the next frame.
TEST_F(liverate_fixture, OutputCapsCarryTheRateThatLeaves)
{
    auto output_rate = [&] {
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        gint num = -1, den = -1;
        if (caps) {
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
            gst_caps_unref(caps);
        }
        return std::to_string(num) + "/" + std::to_string(den);
    };
    struct row {
        const char* input;
        int max_num, max_den;
        const char* expect;
    } rows[] = {
        {"60/1", 0, 1, "60/1"},
        {"60/1", 30, 1, "30/1"},
        {"60/1", 120, 1, "60/1"},
        {"60/1", 30000, 1001, "30000/1001"},
        {"30000/1001", 30, 1, "30000/1001"},
        {"0/1, max-framerate=60/1", 30, 1, "30/1"},
        {"0/1, max-framerate=20/1", 30, 1, "20/1"},
        {"0/1", 30, 1, "30/1"},
        {"0/1, max-framerate=60/1", 0, 1, "0/1"},
    };
    guint64 i = 0;
    for (const row& r : rows) {
        set_rate("max-framerate", r.max_num, r.max_den);
        gst_harness_set_src_caps_str(
            h, (std::string("video/x-raw, format=I420, width=4, height=2, framerate=") + r.input).c_str());
        ASSERT_EQ(push(frame60(i += 60)), GST_FLOW_OK);
        EXPECT_EQ(output_rate(), r.expect) << r.input << " at most " << r.max_num << "/" << r.max_den;
    }
    gst_harness_set_src_caps_str(h, "video/x-raw, format=I420, width=4, height=2, framerate=60/1");
    set_rate("max-framerate", 30, 1);
    ASSERT_EQ(push(frame60(i += 60)), GST_FLOW_OK);
    EXPECT_EQ(output_rate(), "30/1");
    set_rate("max-framerate", 15, 1);
    ASSERT_EQ(push(frame60(i += 60)), GST_FLOW_OK);
    EXPECT_EQ(output_rate(), "15/1") << "a new maximum while running";
    drain();
}

TEST_F(liverate_fixture, SixtyInAboutFifteenOut)
{
    set_rate("max-framerate", 15, 1);
    for (guint64 i = 0; i < 120; ++i)
        ASSERT_EQ(push(frame60(i)), GST_FLOW_OK);
    const std::vector<GstClockTime> out = drain();
    ASSERT_EQ(out.size(), 30u);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], frame60(4 * i)) << i; // every fourth frame: an even cadence
}

// Frames that carry their duration, stamped up to 3 ms before or after
// their points as a capture thread wakes, the first 3 ms late: a source at
// the maximum keeps every frame, one at twice the maximum every second one
// on the first's cadence (never the one after, half an interval later).
TEST_F(liverate_fixture, JitteredFramesKeepTheirGrid)
{
    set_rate("max-framerate", 30, 1);
    GstClockTime base = 10 * GST_SECOND;
    for (int rate : {30, 60}) {
        SCOPED_TRACE(rate);
        const GstClockTime step = gst_util_uint64_scale_int(GST_SECOND, 1, rate);
        std::vector<guint64> passed, want;
        for (guint64 i = 0; i < 60; ++i) {
            const GstClockTimeDiff jitter = i == 0 ? 3 * GST_MSECOND : (static_cast<int>(i % 7) - 3) * GST_MSECOND;
            GstBuffer* b = gst_buffer_new_allocate(nullptr, 12, nullptr);
            GST_BUFFER_PTS(b) = base + i * step + jitter;
            GST_BUFFER_DURATION(b) = step;
            ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
            if (drain().size() == 1)
                passed.push_back(i);
            if (rate == 30 || i % 2 == 0)
                want.push_back(i);
        }
        EXPECT_EQ(passed, want);
        base += 10 * GST_SECOND; // a new grid
    }
}

TEST_F(liverate_fixture, FrameWithoutTimestampPassesUncounted)
{
    set_rate("max-framerate", 15, 1);
    set_rate("min-framerate", 5, 1);
    push(GST_CLOCK_TIME_NONE);
    push(GST_CLOCK_TIME_NONE);
    EXPECT_EQ(drain().size(), 2u);
    crank(3);
    EXPECT_TRUE(drain().empty()); // nothing kept to repeat
}

// A stall at min-framerate 5/1: after one whole idle interval the last frame
// comes again every 200 ms, its PTS moved on by the time since it passed.
TEST_F(liverate_fixture, RepeatsEvery200MsAfterAStall)
{
    set_rate("min-framerate", 5, 1);
    const GstClockTime pts = 7 * GST_SECOND;
    push(pts, 42);
    ASSERT_EQ(drain().size(), 1u);
    crank(1); // a frame passed during this interval: no repeat
    EXPECT_TRUE(drain().empty());
    crank(3);
    std::vector<GstClockTime> repeats;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        guint8 first = 0;
        gst_buffer_extract(b, 0, &first, 1);
        EXPECT_EQ(first, 42);
        repeats.push_back(GST_BUFFER_PTS(b));
        gst_buffer_unref(b);
    }
    ASSERT_EQ(repeats.size(), 3u);
    EXPECT_EQ(repeats[0], pts + 400 * GST_MSECOND);
    EXPECT_EQ(repeats[1], pts + 600 * GST_MSECOND);
    EXPECT_EQ(repeats[2], pts + 800 * GST_MSECOND);
}

TEST_F(liverate_fixture, FastSourceNeverRepeats)
{
    set_rate("min-framerate", 5, 1);
    guint64 frame = 0;
    for (int tick = 0; tick < 5; ++tick) {
        for (int i = 0; i < 3; ++i)
            push(frame60(frame++));
        crank(1);
    }
    EXPECT_EQ(drain().size(), 15u);
}

// A frame captured before a repeat went out follows the repeat instead of
// stepping back in time.
TEST_F(liverate_fixture, TimestampsNeverGoBack)
{
    set_rate("min-framerate", 5, 1);
    push(GST_SECOND);
    crank(2);
    const std::vector<GstClockTime> before = drain();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[1], GST_SECOND + 400 * GST_MSECOND);
    push(GST_SECOND + 300 * GST_MSECOND);
    const std::vector<GstClockTime> after = drain();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0], before[1]);
}

TEST_F(liverate_fixture, GridRestarts)
{
    set_rate("max-framerate", 15, 1);
    struct row {
        const char* what;
        GstClockTime restart_at;
        bool flush;
    };
    const row rows[] = {
        {"more than 3 s forward", 20 * GST_SECOND, false},
        {"more than 3 s back", 2 * GST_SECOND, false},
        {"after a flush", 11 * GST_SECOND, true},
    };
    GstClockTime base = 10 * GST_SECOND;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (guint64 i = 0; i < 8; ++i)
            push(base + frame60(i));
        EXPECT_EQ(drain().size(), 2u);
        if (r.flush) {
            gst_harness_push_event(h, gst_event_new_flush_start());
            gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            gst_harness_push_event(h, gst_event_new_segment(&segment));
            while (GstEvent* e = gst_harness_try_pull_event(h))
                gst_event_unref(e);
        }
        // The first frame after the restart passes and starts a new grid.
        for (guint64 i = 0; i < 8; ++i)
            push(r.restart_at + frame60(i));
        const std::vector<GstClockTime> out = drain();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], r.restart_at);
        EXPECT_EQ(out[1], r.restart_at + frame60(4));
        base = r.restart_at + 10 * GST_SECOND;
    }
}

// Ticks push only while PLAYING, and a READY element stays quiet until the
// rate is set again.
TEST_F(liverate_fixture, RepeatsOnlyWhilePlaying)
{
    set_rate("min-framerate", 5, 1);
    push(GST_SECOND);
    drain();
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
    crank(3);
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(gst_element_set_state(h->element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), 0u);
    gst_harness_play(h);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), 0u);
    set_rate("min-framerate", 5, 1);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), 1u);
}

TEST_F(liverate_fixture, ZeroRateDisarmsAndForgetsTheFrame)
{
    set_rate("min-framerate", 5, 1);
    push(GST_SECOND);
    drain();
    set_rate("min-framerate", 0, 1);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), 0u);
    set_rate("min-framerate", 5, 1);
    crank(3);
    EXPECT_TRUE(drain().empty());
}

// While the streaming thread is inside the element a tick does not wait
// for it: it lets the repeat go.
TEST_F(liverate_fixture, TickSkipsWhileStreamLockIsHeld)
{
    set_rate("min-framerate", 5, 1);
    push(GST_SECOND);
    drain();
    crank(1);
    GstPad* sinkpad = GST_BASE_TRANSFORM(h->element)->sinkpad;
    std::mutex m;
    std::condition_variable cv;
    bool locked = false, release = false;
    std::thread holder([&] {
        GST_PAD_STREAM_LOCK(sinkpad);
        {
            std::unique_lock<std::mutex> l(m);
            locked = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        }
        GST_PAD_STREAM_UNLOCK(sinkpad);
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return locked; });
    }
    crank(2);
    EXPECT_TRUE(drain().empty());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    crank(1);
    EXPECT_EQ(drain().size(), 1u);
}

// The clock holds the element only weakly: one that never ran is freed and
// its ticks stop.
TEST_F(liverate_fixture, UnusedElementWithRepeaterIsFreed)
{
    GstElement* element = gst_element_factory_make("liverate", nullptr);
    ASSERT_NE(element, nullptr);
    gst_object_ref_sink(element);
    const guint before = gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock));
    g_object_set(element, "min-framerate", 5, 1, nullptr);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), before + 1);
    GWeakRef ref;
    g_weak_ref_init(&ref, element);
    gst_object_unref(element);
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&ref));
    EXPECT_EQ(alive, nullptr);
    if (alive)
        g_object_unref(alive);
    g_weak_ref_clear(&ref);
    EXPECT_EQ(gst_test_clock_peek_id_count(GST_TEST_CLOCK(clock)), before);
}

} // namespace
