// labels: threaded
// A sink's first-picture stamps: the buffer at its pad before anything is
// done with it, the picture drawn once the sink has taken it whole, and no
// drawn stamp for a push that a stop flushes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_steps.h"
#include "runtime/netstep.h"

namespace {

std::mutex seen_lock;
std::vector<std::string> seen;

void keep(const char* step, const char*, int64_t)
{
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.emplace_back(step);
}

std::vector<std::string> steps_seen()
{
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen;
}

size_t count_of(const std::string& step)
{
    size_t n = 0;
    for (const std::string& s : steps_seen())
        n += s == step;
    return n;
}

// A fakesink's render is its handoff: it stamps "test.rendered" there, on
// the streaming thread, where the marks of the first picture are made too.
struct SinkSteps : ::testing::Test {
    void SetUp() override
    {
        seen.clear();
        netstep_set_sink(&keep);
    }
    void TearDown() override
    {
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        netstep_set_sink(nullptr);
    }
    // "videotestsrc ! <sink>" with the stamps on the sink named "out".
    GstElement* sink_of(const std::string& description)
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (error)
            g_error_free(error);
        if (!pipeline)
            return nullptr;
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        if (!out)
            return nullptr;
        g_signal_connect(out, "handoff",
                         G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer) { netstep_mark("test.rendered"); }),
                         nullptr);
        mmfw_mark_first_buffer(out, "sink.first_video");
        mmfw_mark_first_drawn(out, "sink.first_drawn");
        gst_object_unref(out);
        return pipeline;
    }
    GstElement* pipeline = nullptr;
};

TEST_F(SinkSteps, TheFirstPictureIsStampedAtThePadAndAgainOnceTheSinkHasDrawnIt)
{
    ASSERT_NE(sink_of("videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 ! "
                      "fakesink name=out signal-handoffs=true sync=false"),
              nullptr);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(mmfw_test::wait_for([] { return count_of("test.rendered") == 3; }));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 240 * GST_SECOND, GST_MESSAGE_EOS);
    ASSERT_NE(end, nullptr);
    gst_message_unref(end);
    gst_object_unref(bus);
    // One stamp each, in the order the streaming thread went through them:
    // drawn after the first render, before the second picture came.
    EXPECT_EQ(steps_seen(), (std::vector<std::string>{"sink.first_video", "test.rendered", "sink.first_drawn",
                                                      "test.rendered", "test.rendered"}));
}

TEST_F(SinkSteps, APictureHeldInPrerollAndThenFlushedIsNeverStampedDrawn)
{
    // A sink that syncs prerolls: its first push waits in the sink until
    // the pipeline plays, and a stop flushes it.
    ASSERT_NE(sink_of("videotestsrc ! video/x-raw,width=64,height=48 ! fakesink name=out signal-handoffs=true"),
              nullptr);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    GstState state = GST_STATE_VOID_PENDING;
    ASSERT_EQ(gst_element_get_state(pipeline, &state, nullptr, 240 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    ASSERT_EQ(state, GST_STATE_PAUSED);
    EXPECT_EQ(count_of("sink.first_video"), 1u);
    EXPECT_EQ(count_of("sink.first_drawn"), 0u) << "the push has not returned";
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(count_of("sink.first_drawn"), 0u) << "a flushed push is no picture drawn";
}

} // namespace
