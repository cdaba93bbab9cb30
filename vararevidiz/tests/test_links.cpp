/*
 * Wraps real GStreamer elements with the mmfw functions and checks how they are joined: whether
 * two can link, which transfer goes between software, GL and Vulkan memory, how like neighbours
 * merge, and how muxer and demuxer pads are linked. The first tests ask questions of elements that
 * never run. The last one builds a whole pipeline, plays it and counts the frames at its end.
 * Wrappers are held by wrapper_ptr, and the mmfw calls get bare pointers to them, so a wrapper
 * must outlive the calls and callbacks that use it.
 */
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "gst_fixture.h"
#include "mmfw_builders.h"
#include "mmfw_element.h"
#include "mmfw_link.h"

namespace {

using mmfw_test::list_text;
using mmfw_test::wrapper_ptr;

constexpr uint32_t VIDEO = MMFW_MEDIA_VIDEO, RAW = mmfw_video_flags(1), H264 = mmfw_video_flags(2);

// Fills in the arguments that the tests do not vary. Without caps the element has no caps text of
// its own, and backend matters just for the tests on GL and Vulkan memory.
wrapper_ptr make(int role, int id, uint32_t flags, const char* factory, const char* name, const char* caps = nullptr,
                 int backend = 1)
{
    // Static, so the pointer stays valid for as long as an element might keep it.
    static uint8_t record[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    return wrapper_ptr(mmfw_element_create(nullptr, role, id, flags, 1, factory, name, caps, 0, nullptr, nullptr,
                                           record, 0, backend));
}

// The name matters: the transfer test expects it as the first part of the new element's name.
wrapper_ptr test_source() { return make(MMFW_ROLE_CAPTURE, 0, RAW, "videotestsrc", "video_source_capture"); }

TEST(links, caps_tests_on_real_elements)
{
    wrapper_ptr src = test_source();
    wrapper_ptr x264 = make(MMFW_ROLE_ENCODER, MMFW_ENC_X264, H264, "x264enc", "video_encoder");
    wrapper_ptr audio = make(MMFW_ROLE_CAPTURE, 0, mmfw_audio_flags(1), "audiotestsrc", "audio_source_capture");
    ASSERT_TRUE(src && x264 && audio);
    // The answers are 1 for yes, 0 for no and -1 for a question that cannot be answered, such as a
    // null element. Asking for GL memory turns the first pair's 1 into a 0.
    EXPECT_EQ(mmfw_element_can_link(src.get(), x264.get(), nullptr, nullptr), 1);
    EXPECT_EQ(mmfw_element_can_link(audio.get(), x264.get(), nullptr, nullptr), 0);
    EXPECT_EQ(mmfw_element_can_link(src.get(), x264.get(), nullptr, "memory:GLMemory"), 0);
    EXPECT_EQ(mmfw_element_can_link(nullptr, x264.get(), nullptr, nullptr), -1);
    // A caps text of its own decides for the upstream side.
    wrapper_ptr rgb = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "capsfilter", "video/x-raw, format=(string)RGB");
    // The pads of a capsfilter accept anything, so by its pads alone this pair would link. The RGB
    // in the caps text makes the answer 0.
    EXPECT_EQ(mmfw_element_can_link(rgb.get(), x264.get(), nullptr, nullptr), 0);

    wrapper_ptr any = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "capsfilter", "ANY");
    wrapper_ptr queue = make(MMFW_ROLE_LIVE_QUEUE, 0, RAW, "queue", "video_live_queue");
    EXPECT_EQ(mmfw_element_caps_is_any(any.get(), 1), 1);
    EXPECT_EQ(mmfw_element_caps_is_any(queue.get(), 0), 1);
    EXPECT_EQ(mmfw_element_caps_is_any(x264.get(), 0), 0);
    EXPECT_EQ(mmfw_element_caps_is_any(nullptr, 0), -1);

    // The second argument picks the pad: 0 is the sink, which takes raw video, and 1 the source,
    // which gives H.264. MMFW_FOURCC_NONE leaves the format open.
    EXPECT_EQ(mmfw_element_accepts_format(x264.get(), 0, "video/x-raw", netfourcc("I420")), 1);
    EXPECT_EQ(mmfw_element_accepts_format(x264.get(), 0, "video/x-raw", netfourcc("RGB ")), 0);
    EXPECT_EQ(mmfw_element_accepts_format(x264.get(), 0, "video/x-raw", MMFW_FOURCC_NONE), 1);
    EXPECT_EQ(mmfw_element_accepts_format(x264.get(), 1, "video/x-h264", MMFW_FOURCC_NONE), 1);
    // A caps text that breaks off cannot be parsed. That gives -1, so a caller can tell it from a
    // format that is refused.
    EXPECT_EQ(mmfw_element_accepts_format(x264.get(), 0, "video/x-raw, width=(int)", MMFW_FOURCC_NONE), -1);
    wrapper_ptr tee = make(MMFW_ROLE_TEE, 0, RAW, "tee", "video_tee");
    EXPECT_EQ(mmfw_element_accepts_format(tee.get(), 1, "video/x-raw", MMFW_FOURCC_NONE), -1); // no static pad
}

TEST(links, gl_transfers_where_software_and_gl_meet)
{
    wrapper_ptr src = test_source();
    wrapper_ptr gl(mmfw_video_color_convert_create(RAW, nullptr, nullptr, MMFW_VAPI_GL, 1));
    wrapper_ptr x264 = make(MMFW_ROLE_ENCODER, MMFW_ENC_X264, H264, "x264enc", "video_encoder");
    ASSERT_TRUE(src && gl && x264);
    wrapper_ptr up(mmfw_memory_transfer_create(src.get(), gl.get()));
    ASSERT_TRUE(up);
    EXPECT_STREQ(up->factory, "glupload");
    EXPECT_EQ(up->element_id, MMFW_GL_UPLOAD);
    // The name begins with that of the upstream element, so it shows where the transfer sits.
    EXPECT_STREQ(up->name, "video_source_capture/video_glupload/branch_1");
    EXPECT_EQ(list_text(up.get()), "qos=false");
    wrapper_ptr down(mmfw_memory_transfer_create(gl.get(), x264.get()));
    ASSERT_TRUE(down);
    EXPECT_STREQ(down->factory, "gldownload");
    EXPECT_EQ(down->element_id, MMFW_GL_DOWNLOAD);
    // The transfer takes its backend from the GL side, although the encoder after it has another
    // one.
    EXPECT_EQ(down->backend, MMFW_VAPI_GL);
    // Elements that link as they are get nothing in between.
    EXPECT_EQ(mmfw_memory_transfer_create(src.get(), x264.get()), nullptr);
    // Nor does an audio branch.
    wrapper_ptr audio = make(MMFW_ROLE_CAPTURE, 0, mmfw_audio_flags(1), "audiotestsrc", "audio_source_capture");
    EXPECT_EQ(mmfw_memory_transfer_create(audio.get(), gl.get()), nullptr);
}

TEST(links, vulkan_rules_come_first)
{
    // Vulkan up, GL down: the Vulkan download wins. The caps of the two
    // stand-ins never meet, so a transfer is due.
    wrapper_ptr vk = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "video_vk", "video/x-raw(memory:VulkanImage)",
                          MMFW_VAPI_VULKAN);
    wrapper_ptr gl(mmfw_video_color_convert_create(RAW, nullptr, nullptr, MMFW_VAPI_GL, 1));
    ASSERT_TRUE(vk && gl);
    wrapper_ptr t(mmfw_memory_transfer_create(vk.get(), gl.get()));
    ASSERT_TRUE(t);
    // Both rules could apply to this pair. A single element comes back, and it is the one that
    // leaves Vulkan memory.
    EXPECT_EQ(t->element_id, MMFW_VULKAN_DOWNLOAD);
    EXPECT_STREQ(t->name, "video_vk/video_vulkandownload/branch_1");
}

TEST(links, merging_like_neighbours)
{
    wrapper_ptr size = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "video_scale/caps",
                            "video/x-raw, width=(int)1280, height=(int)720");
    wrapper_ptr gl = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "video_color_convert/caps",
                          "video/x-raw(memory:GLMemory), format=(string)NV12, width=(int)640");
    ASSERT_TRUE(size && gl);
    wrapper_ptr merged(mmfw_element_merge(size.get(), gl.get()));
    ASSERT_TRUE(merged);
    EXPECT_STREQ(merged->name, "video_scale/caps");
    // The downstream caps win and the upstream ones fill the gaps: width 640 and the GL memory
    // come from the second element, height 720 from the first. The name, though, is the upstream
    // one.
    EXPECT_STREQ(merged->caps, "video/x-raw(memory:GLMemory), format=(string)NV12, width=(int)640, height=(int)720");
    // Reads the caps back from the GStreamer element, since the wrapper's text could be right
    // while the filter itself was never set.
    GstCaps* set = nullptr;
    g_object_get(merged->element, "caps", &set, nullptr);
    gchar* text = gst_caps_to_string(set);
    EXPECT_STREQ(text, merged->caps);
    g_free(text);
    gst_caps_unref(set);

    wrapper_ptr bad = make(MMFW_ROLE_CAPSFILTER, 0, RAW, "capsfilter", "c", "video/x-raw");
    // Written straight into the wrapper after a valid creation, so that the merge itself meets the
    // broken text. It must then return null and not fall back on one of the two sides.
    snprintf(bad->caps, sizeof bad->caps, "video/x-raw, width=(int)");
    EXPECT_EQ(mmfw_element_merge(size.get(), bad.get()), nullptr);

    wrapper_ptr q1 = make(MMFW_ROLE_LIVE_QUEUE, 0, RAW, "queue", "video_live_queue");
    wrapper_ptr q2 = make(MMFW_ROLE_LIVE_QUEUE, 0, RAW, "queue", "video_live_queue/2");
    ASSERT_EQ(mmfw_element_add_property(q1.get(), 0, mmfw_property_uint("max-size-buffers", 3)), 0);
    ASSERT_EQ(mmfw_element_add_property(q1.get(), 0, mmfw_property_bool("flush-on-eos", 1)), 0);
    ASSERT_EQ(mmfw_element_add_property(q2.get(), 0, mmfw_property_uint("max-size-buffers", 1)), 0);
    wrapper_ptr q(mmfw_element_merge(q1.get(), q2.get()));
    ASSERT_TRUE(q);
    EXPECT_STREQ(q->name, "video_live_queue");
    EXPECT_EQ(q->caps[0], '\0');
    // A property set on both queues appears once, with the downstream value: max-size-buffers is
    // 1, not 3. The one that just the upstream queue has, flush-on-eos, is kept and comes first.
    // The others were not set here; a live queue has them from its creation.
    EXPECT_EQ(list_text(q.get()),
              "flush-on-eos=true, max-size-bytes=0, max-size-time=0, leaky=1, silent=true, max-size-buffers=1");
}

// videotestsrc ! jpegenc ! matroskamux ! matroskaparse ! matroskademux ! queue ! appsink, the demuxer's
// pad linked from its pad-added callback.
TEST(links, muxer_and_demuxer_pads)
{
    // Declared first and so destroyed last, after the wrappers of the elements it contains.
    wrapper_ptr pipe(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    wrapper_ptr src = test_source();
    const uint32_t jpeg = mmfw_video_flags(7), mkv = mmfw_muxed_flags(3);
    wrapper_ptr enc = make(MMFW_ROLE_ENCODER, MMFW_ENC_JPEG, jpeg, "jpegenc", "video_encoder");
    wrapper_ptr mux = make(MMFW_ROLE_MUXER, 0, mkv, "matroskamux", "muxer");
    wrapper_ptr demux = make(MMFW_ROLE_DEMUXER, 0, mkv, "matroskademux", "demuxer");
    wrapper_ptr queue = make(MMFW_ROLE_LIVE_QUEUE, 0, jpeg, "queue", "video_live_queue");
    wrapper_ptr sink(mmfw_element_create_generic(MMFW_ROLE_APPSINK, jpeg, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(pipe && src && enc && mux && demux && queue && sink);
    // The source ends the stream after 5 frames, which gives the exact count checked at the end.
    g_object_set(src->element, "num-buffers", 5, nullptr);
    mmfw_element* demux_chain[2];
    // The Matroska demuxer needs a parser ahead of it. The chain lists both in stream order, with
    // the demuxer itself last.
    ASSERT_EQ(mmfw_element_chain(demux.get(), demux_chain, 2), 2u);
    EXPECT_STREQ(demux_chain[0]->factory, "matroskaparse");
    // All elements go into the pipeline before any are linked, because GStreamer refuses links
    // between elements without a common parent.
    for (mmfw_element* w : {src.get(), enc.get(), mux.get(), demux_chain[0], demux.get(), queue.get(), sink.get()})
        ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), w), 0) << w->name;
    // The leaky live queue would drop frames a fast source pushes; here every
    // frame must arrive.
    g_object_set(queue->element, "leaky", 0, nullptr);
    ASSERT_EQ(mmfw_element_link(src.get(), enc.get()), 0);
    ASSERT_EQ(mmfw_element_link(enc.get(), mux.get()), 0);
    // Finds an existing pad by name and does not request one, so it succeeds only if the link
    // above created "video_0". The reference it returns is released below.
    GstPad* mux_sink = gst_element_get_static_pad(mux->element, "video_0");
    ASSERT_NE(mux_sink, nullptr) << "the muxer's request pad";
    EXPECT_TRUE(gst_pad_is_linked(mux_sink));
    gst_object_unref(mux_sink);
    ASSERT_EQ(mmfw_element_link(mux.get(), demux_chain[0]), 0);
    ASSERT_EQ(mmfw_element_link(demux_chain[0], demux.get()), 0);
    ASSERT_EQ(mmfw_element_link(queue.get(), sink.get()), 0);
    // No pad yet, and none compatible: the demuxer link waits for pad-added.
    EXPECT_EQ(mmfw_element_link(demux.get(), queue.get()), -1);

    // Passed to the callback as a number in pad_added_context. The count is atomic because
    // pad-added fires on a streaming thread while the test's thread reads it.
    struct context {
        mmfw_element* queue;
        std::atomic<int> linked{0};
    } ctx{queue.get()};
    // Captures nothing, so it converts to a plain function pointer; its state arrives through
    // c[0]. The link that failed above succeeds here, as the demuxer now has its pad.
    demux->pad_added = [](mmfw_element* w, const char*, uint64_t* c) {
        auto* x = reinterpret_cast<context*>(c[0]);
        if (mmfw_element_link(w, x->queue) == 0)
            ++x->linked;
    };
    // Callback and context are both in place before the signal is connected and the pipeline
    // starts.
    demux->pad_added_context[0] = reinterpret_cast<uint64_t>(&ctx);
    demux->pad_added_handler =
        g_signal_connect(demux->element, "pad-added", G_CALLBACK(mmfw_element_on_pad_added), demux.get());

    // The change may finish asynchronously, so anything but an outright failure is accepted.
    ASSERT_NE(gst_element_set_state(pipe->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int frames = 0;
    // Null comes at the end of the stream or after 10 seconds without a frame, so a stuck pipeline
    // cannot hang the test. The check for end of stream below tells the two apart.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink->element), 10 * GST_SECOND)) {
        ++frames;
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink->element)));
    EXPECT_EQ(ctx.linked.load(), 1);
    EXPECT_EQ(frames, 5);
    // Stops the streaming threads before ctx and the wrappers go out of scope, as the callback
    // points to them.
    EXPECT_EQ(mmfw_element_stop(pipe.get()), 0);
}

} // namespace
