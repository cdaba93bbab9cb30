#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode_chain.h"
#include "gst_fixture.h"
#include "mmfw_builders.h"
#include "mmfw_codec_presets.h"
#include "mmfw_element.h"
#include "own_servers.h"

namespace {

using mmfw_test::property_text;

struct encode_case {
    const char* what;
    int id;
    uint32_t flags;
    bool gl;                 // a GL colour converter before the encoder
    const char* caps_prefix; // of the samples
    const char* rate_property;
    const char* rate_after; // the property once 600000 bit/s is set while playing
};

// Pulls count samples, each within a deadline meant for a hang; checks that
// each video sample is one access unit (its own, increasing time stamp) and
// that the first is a key frame. The very first sample waits for the whole
// start: GStreamer's GL context under Mesa's software renderer, the
// encoder's first frames, the preroll. That took 8 s with the suite at -j2
// and more than 120 s with it at -j16 at a load of 115 on 8 cores, where
// each thread that runs gets about a fourteenth of a core; so it may take
// five minutes.
void pull(GstAppSink* sink, int count, const encode_case& c, bool first_batch, GstClockTime* last_pts)
{
    for (int i = 0; i < count; ++i) {
        const GstClockTime limit = (first_batch && i == 0 ? 300 : 120) * GST_SECOND;
        GstSample* sample = gst_app_sink_try_pull_sample(sink, limit);
        ASSERT_NE(sample, nullptr) << c.what << ": no sample " << i << " within " << limit / GST_SECOND << " s";
        gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
        EXPECT_EQ(std::string(caps).rfind(c.caps_prefix, 0), 0u) << caps;
        if (std::string(c.caps_prefix) == "video/x-h264") {
            EXPECT_NE(std::string(caps).find("alignment=(string)au"), std::string::npos) << caps;
            EXPECT_NE(std::string(caps).find("stream-format=(string)byte-stream"), std::string::npos) << caps;
        }
        g_free(caps);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer)) << c.what;
        // Video: one buffer per frame. Opus packets carry the encoder's own
        // time stamps, which its pre-skip moves.
        if (*last_pts != GST_CLOCK_TIME_NONE && mmfw_flags_video(c.flags))
            EXPECT_GT(GST_BUFFER_PTS(buffer), *last_pts) << c.what << ": one buffer per frame";
        *last_pts = GST_BUFFER_PTS(buffer);
        if (first_batch && i == 0)
            EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) << c.what << ": key frame first";
        EXPECT_GT(gst_buffer_get_size(buffer), 0u);
        gst_sample_unref(sample);
    }
}

class encode : public ::testing::TestWithParam<encode_case> {};

TEST_P(encode, plays_pulls_changes_its_rate_and_stops)
{
    const encode_case& c = GetParam();
    const bool video = mmfw_flags_video(c.flags);
    mmfw_test::xvfb_server xvfb; // GL's display
    if (c.gl)
        ASSERT_TRUE(xvfb.start()) << xvfb.missing;
    mmfw_chain::source src;
    ASSERT_TRUE(video ? mmfw_chain::video_test_source(&src, 320, 240, 30) : mmfw_chain::audio_test_source(&src));
    std::vector<mmfw_element*> tops = {mmfw_element_create_from_source(&src.handle)};
    if (c.gl)
        tops.push_back(mmfw_video_color_convert_create(mmfw_video_flags(1), nullptr, nullptr, MMFW_VAPI_GL, 1));
    mmfw_element* enc = mmfw_chain::encoder(c.id, c.flags, 30, 1500000);
    tops.push_back(enc);
    tops.push_back(
        mmfw_element_create_generic(MMFW_ROLE_APPSINK, c.flags, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    mmfw_chain::chain chain;
    ASSERT_TRUE(mmfw_chain::build(&chain, tops)) << c.what;
    if (c.gl) {
        std::string names;
        for (mmfw_element* w : chain.order)
            names += std::string(w->factory) + " ";
        EXPECT_NE(names.find("capsfilter glupload glcolorconvert gldownload x264enc"), std::string::npos) << names;
    }
    GstAppSink* sink = GST_APP_SINK(mmfw_chain::find(&chain, MMFW_ROLE_APPSINK)->element);
    ASSERT_NE(gst_element_set_state(chain.pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstClockTime last = GST_CLOCK_TIME_NONE;
    pull(sink, 5, c, true, &last);
    // The pipeline's own state follows its children's: the samples can
    // come before a loaded machine has it read PLAYING.
    const GstStateChangeReturn settled =
        gst_element_get_state(chain.pipeline->element, nullptr, nullptr, 60 * GST_SECOND);
    EXPECT_TRUE(settled == GST_STATE_CHANGE_SUCCESS || settled == GST_STATE_CHANGE_NO_PREROLL) << settled;
    EXPECT_EQ(mmfw_element_get_state(chain.pipeline), 4);

    EXPECT_EQ(mmfw_element_set_bitrate(enc, 600000), 0);
    EXPECT_EQ(property_text(G_OBJECT(enc->element), c.rate_property), c.rate_after) << c.what;
    pull(sink, 5, c, false, &last);

    EXPECT_EQ(mmfw_element_stop(chain.pipeline), 0);
    EXPECT_EQ(mmfw_element_get_state(chain.pipeline), 1);
    mmfw_chain::destroy(&chain);
}

INSTANTIATE_TEST_SUITE_P(
    encoders, encode,
    ::testing::Values(
        encode_case{"x264", MMFW_ENC_X264, mmfw_video_flags(2), false, "video/x-h264", "bitrate", "600"},
        encode_case{"openh264", MMFW_ENC_OPENH264, mmfw_video_flags(2), false, "video/x-h264", "bitrate", "600000"},
        encode_case{"vp8", MMFW_ENC_VP8, mmfw_video_flags(4), false, "video/x-vp8", "target-bitrate", "600000"},
        encode_case{"vp9", MMFW_ENC_VP9, mmfw_video_flags(5), false, "video/x-vp9", "target-bitrate", "600000"},
        encode_case{"opus", MMFW_ENC_OPUS, mmfw_audio_flags(5), false, "audio/x-opus", "bitrate", "600000"},
        encode_case{"gl", MMFW_ENC_X264, mmfw_video_flags(2), true, "video/x-h264", "bitrate", "600"}),
    [](const ::testing::TestParamInfo<encode_case>& info) { return std::string(info.param.what); });

} // namespace
