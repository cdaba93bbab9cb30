// The two plug-ins in a real pipeline drawing into an X window (Xvfb under
// the suite): a rate-limited, turned test picture reaches the end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gst_plugins_fixture.h"

TEST(BuiltinPlugins, TurnedRateLimitedPictureReachesXImageSink)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    gst_with_builtin_plugins();
    GError* error = nullptr;
    // The source offers 20 frames at 30 per second and liverate lets at most 15 per second
    // through, so the stream ends by itself. The 90r turn swaps the sides, 320x240 becoming
    // 240x320.
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc num-buffers=20 ! video/x-raw, width=320, height=240, framerate=30/1 ! "
        "liverate max-framerate=15/1 ! libyuv video-direction=90r ! ximagesink name=sink",
        &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waiting for an error as well as the end of stream lets a broken pipeline fail at the type
    // check below at once, not after the full 60 seconds.
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(msg, nullptr) << "no end of stream within 60 s";
    EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
    gst_message_unref(msg);

    // The size is read before the pipeline goes to NULL, because deactivated pads lose their
    // current caps.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(caps, nullptr);
    gint width = 0, height = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &height);
    EXPECT_EQ(width, 240);
    EXPECT_EQ(height, 320);
    gst_caps_unref(caps);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(bus);
    // An element must be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}
