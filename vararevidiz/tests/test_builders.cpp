/*
 * Checks the builders that turn a back-end, a size and a format into a configured GStreamer
 * element, and the readers that fetch such choices from the blob store. Most tests create an
 * element and compare its factory, name and recorded property list as text; some also add it to a
 * pipeline and read the values back from the real object or pad, which shows that they convert to
 * the property's type. One test runs real frames through a parser. The processor count, the
 * registered plug-ins and the blob store are shared by the process, so tests set them before the
 * calls that depend on them.
 */
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_fixture.h"
#include "gst_plugins_fixture.h"
#include "mmfw_builders.h"
#include "mmfw_element.h"
#include "platform/host.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"

namespace {

using mmfw_test::list_text;
using mmfw_test::property_text;
using mmfw_test::wrapper_ptr;

constexpr uint32_t RAW = mmfw_video_flags(1);

TEST(builders, crop_by_back_end)
{
    // The third amount is the right edge and the fourth the bottom one. Edges of zero are left out
    // of the property list, which is why only right=16 and bottom=8 show up below.
    const int32_t amounts[4] = {0, 0, 16, 8};
    wrapper_ptr soft(mmfw_video_crop_create(RAW, nullptr, MMFW_VAPI_SOFTWARE, 1, amounts));
    ASSERT_TRUE(soft);
    EXPECT_STREQ(soft->factory, "videocrop");
    EXPECT_STREQ(soft->name, "video_crop");
    EXPECT_EQ(list_text(soft.get()), "qos=false, right=16, bottom=8");

    // The GL mixer has no crop properties of its own; they belong to its sink pad. The amounts
    // therefore go to the sink pad list, and the element's own list holds only the background.
    wrapper_ptr gl(mmfw_video_crop_create(RAW, nullptr, MMFW_VAPI_GL, 1, amounts));
    ASSERT_TRUE(gl);
    EXPECT_STREQ(gl->factory, "glvideomixerelement");
    EXPECT_EQ(list_text(gl.get()), "background=3");
    EXPECT_EQ(list_text(gl.get(), MMFW_LIST_SINK_PAD), "crop_right=16, crop_bottom=8");
    EXPECT_EQ(gl->element->numsinkpads, 1); // requested at once
    wrapper_ptr pipe(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), gl.get()), 0);
    // The pad comes with a reference that the test has to drop. The underscore names in the list
    // reach the pad's hyphenated properties, and the left edge, never listed, keeps its default of
    // 0.
    GstPad* pad = mmfw_element_get_pad(gl.get(), 0);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(property_text(G_OBJECT(pad), "crop-right"), "16");
    EXPECT_EQ(property_text(G_OBJECT(pad), "crop-bottom"), "8");
    EXPECT_EQ(property_text(G_OBJECT(pad), "crop-left"), "0");
    gst_object_unref(pad);

    // The libyuv element is the program's own plug-in, registered as the
    // program registers it; its crop edges are unsigned.
    gst_with_builtin_plugins();
    wrapper_ptr yuv(mmfw_video_crop_create(RAW, nullptr, MMFW_VAPI_LIBYUV, 1, amounts));
    ASSERT_TRUE(yuv);
    EXPECT_STREQ(yuv->factory, "libyuv");
    EXPECT_EQ(list_text(yuv.get()), "qos=false, right=16, bottom=8");
    // Entry 1 of the first list is `right`, after `qos`. The texts for videocrop and libyuv are
    // identical, so only the value's type shows that the unsigned variant was built.
    EXPECT_EQ(G_VALUE_TYPE(&static_cast<mmfw_property*>(g_ptr_array_index(yuv->lists[0], 1))->value), G_TYPE_UINT);
    wrapper_ptr yuv_pipe(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_EQ(mmfw_pipeline_add_element(yuv_pipe.get(), yuv.get()), 0);
    EXPECT_EQ(property_text(G_OBJECT(yuv->element), "right"), "16");
    EXPECT_EQ(property_text(G_OBJECT(yuv->element), "bottom"), "8");
    // An audio branch gets no crop.
    EXPECT_EQ(mmfw_video_crop_create(mmfw_audio_flags(1), nullptr, MMFW_VAPI_SOFTWARE, 1, amounts), nullptr);
}

// The back-end decides the memory feature in the caps. A size that is null or 0x0 adds no width
// and height, and MMFW_FOURCC_NONE adds no format. When software has neither, the whole text is
// empty rather than a bare video/x-raw. The padding blank in "RGB " must not reach the caps.
TEST(builders, scaler_caps_texts)
{
    const uint32_t hd[2] = {1280, 720}, none[2] = {0, 0};
    struct {
        int backend;
        const uint32_t* size;
        uint32_t fourcc;
        const char* caps;
    } cases[] = {
        {19, hd, netfourcc("NV12"), "video/x-raw(memory:D3D11Memory), width=1280, height=720, format=(string)NV12"},
        {2, hd, MMFW_FOURCC_NONE, "video/x-raw(memory:GLMemory), width=1280, height=720"},
        {3, nullptr, netfourcc("I420"), "video/x-raw(memory:VASurface), format=(string)I420"},
        {5, hd, netfourcc("RGB "), "video/x-raw(memory:VulkanImage), width=1280, height=720, format=(string)RGB"},
        {1, hd, MMFW_FOURCC_NONE, "video/x-raw, width=1280, height=720"},
        {1, none, MMFW_FOURCC_NONE, ""},
        {1, nullptr, MMFW_FOURCC_NONE, ""},
    };
    for (const auto& c : cases) {
        char text[MMFW_TEXT_SIZE];
        mmfw_scaler_caps_text(c.backend, c.size, c.fourcc, text, sizeof text);
        EXPECT_STREQ(text, c.caps);
    }
    // The scaler's thread count follows the processors only up to a point: 2 processors give 2
    // threads, but 12 give 4.
    for (unsigned cpus : {2u, 12u}) {
        mmfw_host_set_processors(cpus);
        wrapper_ptr scale(mmfw_video_scale_create(RAW, MMFW_VAPI_SOFTWARE, hd, netfourcc("I420"), 1));
        // Set back before the ASSERT, which leaves the test on failure and would otherwise carry
        // the pretended count into later tests.
        mmfw_host_set_processors(0);
        ASSERT_TRUE(scale);
        EXPECT_EQ(list_text(scale.get()), std::string("n-threads=") + (cpus == 2 ? "2" : "4") +
                                              ", method=5, envelope=1, sharpness=1, add-borders=false, qos=false");
        // The size and format aren't properties of the scaler; they sit in a capsfilter that is
        // its first companion.
        EXPECT_STREQ(scale->first->caps, "video/x-raw, width=1280, height=720, format=(string)I420");
    }
    wrapper_ptr plain(mmfw_video_scale_create(RAW, MMFW_VAPI_SOFTWARE, nullptr, MMFW_FOURCC_NONE, 1));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, nullptr) << "no size and no format: no capsfilter";
}

TEST(builders, raw_video_parser_layouts)
{
    // Rows are packed without padding, and chroma sizes round up. For I420 at 1280x720, luma takes
    // 921600 bytes and each chroma plane 640 * 360 = 230400, so the planes start at 0, 921600 and
    // 1152000. At 7x5 a chroma plane is 4 by 3: 35 + 12 = 47 and 47 + 12 = 59. NV21 interleaves
    // both into rows of 8, so 35 + 8 * 3 is 59 again. YUY2 gets no explicit layout.
    struct {
        uint32_t fourcc;
        uint32_t w, h;
        const char* layout;
    } cases[] = {
        {netfourcc("I420"), 1280, 720, "plane-strides=< 1280, 640, 640 >, plane-offsets=< 0, 921600, 1152000 >, frame-size=1382400"},
        {netfourcc("YV12"), 7, 5, "plane-strides=< 7, 4, 4 >, plane-offsets=< 0, 35, 47 >, frame-size=59"},
        {netfourcc("NV12"), 640, 480, "plane-strides=< 640, 640 >, plane-offsets=< 0, 307200 >, frame-size=460800"},
        {netfourcc("NV21"), 7, 5, "plane-strides=< 7, 8 >, plane-offsets=< 0, 35 >, frame-size=59"},
        {netfourcc("BGRx"), 320, 240, "plane-strides=< 1280 >, plane-offsets=< 0 >, frame-size=307200"},
        {netfourcc("YUY2"), 320, 240, ""},
    };
    for (const auto& c : cases) {
        // `format` holds width, height and then the frame rate as a fraction, here 30/1.
        const uint32_t size[2] = {c.w, c.h}, format[4] = {c.w, c.h, 30, 1};
        wrapper_ptr p(mmfw_raw_video_parser_create(RAW, nullptr, 1, size, format, c.fourcc));
        ASSERT_TRUE(p) << c.fourcc;
        std::string text = list_text(p.get());
        // Everything before the layout. Without a layout, find gives npos and `head` is the whole
        // text; the case is caught below before `head` is used. The 2 added there skips the comma
        // and blank.
        std::string head = text.substr(0, text.find(", plane-strides"));
        EXPECT_NE(text.find("framerate=30/1, pixel-aspect-ratio=1/1, width=" + std::to_string(c.w)), std::string::npos);
        std::string layout = text.find("plane-strides") == std::string::npos ? "" : text.substr(head.size() + 2);
        // GStreamer writes a type in front of each array item, as in "(int)1280". Removing these
        // five characters keeps the table readable.
        for (size_t at; (at = layout.find("(int)")) != std::string::npos;)
            layout.erase(at, 5);
        EXPECT_EQ(layout, c.layout) << c.fourcc;
    }
}

// Odd sizes: frames pushed back to back come out whole, each starting at its
// own first byte.
TEST(builders, raw_video_parser_cuts_odd_frames_where_they_begin)
{
    const uint32_t size[2] = {7, 5}, format[4] = {7, 5, 30, 1};
    wrapper_ptr pipe(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    wrapper_ptr src(mmfw_element_create_generic(MMFW_ROLE_APPSRC, RAW, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    wrapper_ptr parser(mmfw_raw_video_parser_create(RAW, nullptr, 1, size, format, netfourcc("I420")));
    wrapper_ptr sink(mmfw_element_create_generic(MMFW_ROLE_APPSINK, RAW, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(pipe && src && parser && sink);
    // GStreamer links only elements that share a parent, so all three join the pipeline first.
    for (mmfw_element* w : {src.get(), parser.get(), sink.get()})
        ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), w), 0);
    ASSERT_EQ(gst_element_link_many(src->element, parser->element, sink->element, nullptr), TRUE);
    ASSERT_NE(gst_element_set_state(pipe->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // One I420 frame of 7x5 is 35 luma bytes plus two chroma planes of 4 * 3, which makes 59. Four
    // of them travel in a single buffer of 236 bytes, so finding the borders is entirely up to the
    // parser.
    const size_t frame = 7 * 5 + 2 * 4 * 3, frames = 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frame * frames, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    // Each frame is filled with its own number, 1 to 4, so the first byte of an output buffer
    // tells which frame it was cut from.
    for (size_t i = 0; i < frames; ++i)
        memset(map.data + i * frame, static_cast<int>(i + 1), frame);
    gst_buffer_unmap(buffer, &map);
    // The push takes over the buffer, so it is not released here.
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src->element), buffer), GST_FLOW_OK);
    // The end of the stream makes the pull below return null once the frames are drained. Without
    // it the loop would sit out its ten second limit, which is there for a pipeline that stalls.
    gst_app_src_end_of_stream(GST_APP_SRC(src->element));
    std::vector<std::pair<size_t, int>> got;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink->element), 10 * GST_SECOND)) {
        // The buffer belongs to the sample, so it is unmapped before the sample is released.
        GstBuffer* b = gst_sample_get_buffer(sample);
        gst_buffer_map(b, &map, GST_MAP_READ);
        got.emplace_back(map.size, map.size ? map.data[0] : -1);
        gst_buffer_unmap(b, &map);
        gst_sample_unref(sample);
    }
    EXPECT_EQ(got, (std::vector<std::pair<size_t, int>>{{frame, 1}, {frame, 2}, {frame, 3}, {frame, 4}}));
    EXPECT_EQ(mmfw_element_stop(pipe.get()), 0);
}

// A sink's properties are presets chosen by its id, starting from a common base; ximagesink, for
// one, adds aspect settings that differ from those of the GL sink. autovideosink gets none at all.
TEST(builders, sink_presets_by_id)
{
    const std::string base = "max-lateness=-1, qos=false, sync=true, enable-last-sample=false";
    struct {
        int backend;
        const char* factory;
        std::string properties;
    } cases[] = {
        {9, "ximagesink", base + ", force-aspect-ratio=false, pixel-aspect-ratio=1/1"},
        {10, "xvimagesink", base + ", double-buffer=true, force-aspect-ratio=true, pixel-aspect-ratio=1/1"},
        {2, "glimagesinkelement", base + ", force-aspect-ratio=true, pixel-aspect-ratio=1/1"},
        {1, "autovideosink", ""},
    };
    for (const auto& c : cases) {
        wrapper_ptr sink(mmfw_video_sink_create(c.backend));
        ASSERT_TRUE(sink) << c.factory;
        EXPECT_STREQ(sink->factory, c.factory);
        EXPECT_STREQ(sink->name, "video_preview_sink");
        EXPECT_EQ(sink->element_id, mmfw_video_sink_id(c.backend));
        EXPECT_EQ(list_text(sink.get()), c.properties) << c.factory;
    }
    // A back-end without a video sink gives null and the id 0, not some default sink.
    EXPECT_EQ(mmfw_video_sink_create(4), nullptr);
    EXPECT_EQ(mmfw_video_sink_id(4), 0);

    // The pixel aspect ratio given as text becomes the sink's fraction.
    wrapper_ptr x(mmfw_video_sink_create(9));
    wrapper_ptr pipe(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), x.get()), 0);
    EXPECT_EQ(property_text(G_OBJECT(x->element), "pixel-aspect-ratio"), "1/1");
    // -1 means no limit on lateness, so the value has to arrive signed.
    EXPECT_EQ(property_text(G_OBJECT(x->element), "max-lateness"), "-1");

    // Created directly with mmfw_element_create, without a sink builder, and the preset still
    // appears: it comes with the element's id. The buffer time is in microseconds, so 100000 is
    // 100 ms.
    wrapper_ptr pulse(mmfw_element_create(nullptr, MMFW_ROLE_PREVIEW_SINK, MMFW_SINK_PULSE, mmfw_audio_flags(1), 1,
                                          "pulsesink", "audio_preview_sink", nullptr, 0, nullptr, nullptr, nullptr,
                                          MMFW_SINK_PULSE, 0));
    ASSERT_TRUE(pulse);
    EXPECT_EQ(list_text(pulse.get()), base + ", provide-clock=true, buffer-time=100000, slave-method=1");
}

// Names are made of the kind of transform, a slash and a label. The caller's label is used when
// there is one, as in "audio_convert/mic", and a default such as "resample" when it is null.
TEST(builders, transforms_of_each_branch)
{
    wrapper_ptr conv(mmfw_video_color_convert_create(RAW, "video/x-raw, format=(string)I420", nullptr,
                                                     MMFW_VAPI_SOFTWARE, 2));
    ASSERT_TRUE(conv);
    EXPECT_STREQ(conv->name, "video_color_convert/conversion");
    EXPECT_EQ(conv->index, 2);
    // The caps passed in become a companion capsfilter, named after its owner with "/caps" added.
    EXPECT_STREQ(conv->first->name, "video_color_convert/conversion/caps");
    wrapper_ptr aconv(mmfw_audio_convert_create(mmfw_audio_flags(1), "mic", 1));
    ASSERT_TRUE(aconv);
    EXPECT_STREQ(aconv->name, "audio_convert/mic");
    wrapper_ptr resample(mmfw_audio_resample_create(mmfw_audio_flags(1), nullptr, 1));
    ASSERT_TRUE(resample);
    EXPECT_STREQ(resample->name, "audio_resample/resample");
    EXPECT_EQ(list_text(resample.get()), "resample-method=4, quality=10");
    // A builder refuses flags of the other medium: no audio convert for raw video and no colour
    // convert for audio.
    EXPECT_EQ(mmfw_audio_convert_create(RAW, nullptr, 1), nullptr);
    EXPECT_EQ(mmfw_video_color_convert_create(mmfw_audio_flags(1), nullptr, nullptr, 1, 1), nullptr);

    // The live-rate limiter is the program's own plug-in.
    gst_with_builtin_plugins();
    // Only the maximum is given. The missing minimum becomes 0/1, which sets no lower limit.
    const uint32_t max30[2] = {30, 1};
    wrapper_ptr rate(mmfw_video_live_rate_create(RAW, 1, nullptr, max30));
    ASSERT_TRUE(rate);
    EXPECT_STREQ(rate->factory, "liverate");
    EXPECT_EQ(list_text(rate.get()), "min-framerate=0/1, max-framerate=30/1, qos=false");
}

TEST(builders, store_readers)
{
    // The readers take no store argument and look in the one of the process, so the test puts a
    // store of its own in place first. A key that was never written reads as back-end 0.
    netblob_registry* store = netruntime_blobs_replace();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(mmfw_store_get_backend("frmwrk.vid.cons.proc", 1), 0);
    // The same name under ids 1 and 0 holds two independent values.
    int32_t libyuv = 13, gl = 2;
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.cons.proc", 1, 0, &libyuv, sizeof libyuv), 0);
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.cons.proc", 0, 0, &gl, sizeof gl), 0);
    EXPECT_EQ(mmfw_store_get_backend("frmwrk.vid.cons.proc", 1), 13);
    EXPECT_EQ(mmfw_store_get_backend("frmwrk.vid.cons.proc", 0), 2);
    uint8_t one = 9;
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.prov.pipe", 0, 0, &one, 1), 0);
    EXPECT_EQ(mmfw_store_get_backend("frmwrk.vid.prov.pipe", 0), 9); // a short value reads zero-padded
    // An empty value replaces the 9 written before and reads as 0, the same as a missing key.
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.prov.pipe", 0, 0, nullptr, 0), 0);
    EXPECT_EQ(mmfw_store_get_backend("frmwrk.vid.prov.pipe", 0), 0);

    EXPECT_EQ(mmfw_store_get_video_features(2), MMFW_FEATURES_UNSET);
    // Unlike the back-end reader, which pads a short value, the feature reader wants the right
    // size. These eight bytes count as unset, although their low half alone would read as 0x10.
    uint64_t eight = 0x10;
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.ftrs", 2, 0, &eight, sizeof eight), 0);
    EXPECT_EQ(mmfw_store_get_video_features(2), MMFW_FEATURES_UNSET);
    int32_t flags = 0x54;
    ASSERT_EQ(netblob_put(store, "frmwrk.vid.ftrs", 2, 0, &flags, sizeof flags), 0);
    EXPECT_EQ(mmfw_store_get_video_features(2), 0x54);
}

} // namespace
