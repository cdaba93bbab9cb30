/*
 * Tests the wrappers that mmfw puts around GStreamer elements, from creation through adding,
 * linking and stopping to release. A wrapper is created with its property lists and any
 * companions, such as caps filters, parsers or queues, and the lists take effect when it is added
 * to a pipeline wrapper. Linking comes after adding. wrapper_ptr owns each wrapper, and an
 * element_watch counts living elements where a test is about leaks. Most checks compare names,
 * property texts or return codes, with -1 for a refused call.
 */
#include <gst/base/gstbasesrc.h>
#include <gst/video/colorbalance.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "element_watch.h"
#include "gst_fixture.h"
#include "mmfw_builders.h"
#include "mmfw_element.h"
#include "mmfw_link.h"

namespace {

using mmfw_test::list_text;
using mmfw_test::property_text;
using mmfw_test::wrapper_ptr;

constexpr uint32_t VIDEO = MMFW_MEDIA_VIDEO;

std::vector<std::string> chain_names(mmfw_element* w)
{
    mmfw_element* chain[16];
    // The returned count is not trusted to stay within the array, so the loop below is bounded by
    // both the count and 16.
    size_t n = mmfw_element_chain(w, chain, 16);
    std::vector<std::string> out;
    for (size_t i = 0; i < n && i < 16; ++i)
        out.push_back(chain[i]->name);
    return out;
}

// Creates a wrapper from its role alone, with no factory or name given; the tests then see names
// such as "video_tee" filled in. The result is empty when creation fails, which the failure tests
// compare with nullptr.
wrapper_ptr generic(int role, uint32_t flags, const char* caps = nullptr)
{
    return wrapper_ptr(mmfw_element_create_generic(role, flags, 1, nullptr, caps, nullptr, nullptr, 1, 1));
}

TEST(element, companions_are_placed_by_position)
{
    // An all-zero codec record is enough here, since the test looks at the companions and not at
    // the encoder's settings.
    uint8_t record[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    wrapper_ptr enc(mmfw_element_create(nullptr, MMFW_ROLE_ENCODER, MMFW_ENC_X264, mmfw_video_flags(2), 1,
                                        "x264enc", "video_encoder", nullptr, 0, nullptr, nullptr, record, 0, 1));
    ASSERT_TRUE(enc);
    // The chain is in the order of data flow. An encoder's companions follow it, while the decoder
    // below has its parser in front, because it needs parsed input.
    EXPECT_EQ(chain_names(enc.get()), (std::vector<std::string>{"video_encoder", "video_encoder/caps",
                                                                 "video_encoder/parser",
                                                                 "video_encoder/parser/caps"}));
    wrapper_ptr dec(mmfw_element_create(nullptr, MMFW_ROLE_DECODER, MMFW_DEC_AV_H264, mmfw_video_flags(2), 1,
                                        "avdec_h264", "video_decoder", nullptr, 0, nullptr, nullptr, record, 0, 1));
    ASSERT_TRUE(dec);
    EXPECT_EQ(chain_names(dec.get()), (std::vector<std::string>{"video_decoder/parser", "video_decoder"}));
    // first and next run over the companions, whereas mmfw_element_chain also includes the element
    // itself. Each companion points back to its owner.
    for (mmfw_element* c = dec->first; c; c = c->next)
        EXPECT_EQ(c->holder, dec.get());
}

TEST(element, tee_gets_two_live_queues)
{
    wrapper_ptr tee = generic(MMFW_ROLE_TEE, VIDEO);
    ASSERT_TRUE(tee);
    EXPECT_EQ(chain_names(tee.get()),
              (std::vector<std::string>{"video_tee", "video_tee/video_live_queue/branch_1",
                                        "video_tee/video_live_queue/branch_2"}));
    // One buffer at most, no limit on bytes or time, and leaky=1, which drops new buffers when the
    // queue is full: a slow branch cannot stall the other. max-size-buffers stands last because
    // setting a property again moves it to the end of the list; a plain live queue has it first,
    // with 0.
    for (mmfw_element* q = tee->first; q; q = q->next)
        EXPECT_EQ(list_text(q), "max-size-bytes=0, max-size-time=0, leaky=1, silent=true, max-size-buffers=1");
}

TEST(element, pipewire_capture_is_live_before_it_is_added)
{
    // The second backend is the control: with everything else equal, the source must not be live.
    // videotestsrc serves for both, as it is a GstBaseSrc and needs no device.
    for (int backend : {MMFW_VAPI_PIPEWIRE, MMFW_VAPI_D3D11}) {
        wrapper_ptr src(mmfw_element_create(nullptr, MMFW_ROLE_CAPTURE, 0, VIDEO, 1, "videotestsrc",
                                            "video_source_capture", nullptr, 0, nullptr, nullptr, nullptr, 0, backend));
        ASSERT_TRUE(src);
        EXPECT_EQ(gst_base_src_is_live(GST_BASE_SRC(src->element)), backend == MMFW_VAPI_PIPEWIRE) << backend;
    }
}

TEST(element, property_lists)
{
    wrapper_ptr q = generic(MMFW_ROLE_LIVE_QUEUE, VIDEO);
    ASSERT_TRUE(q);
    EXPECT_EQ(mmfw_element_add_property(q.get(), 0, mmfw_property_bool("qos", 1)), 0);
    // Setting the same name twice leaves one entry with the later value, so the list ends in
    // qos=false and holds no qos=true.
    EXPECT_EQ(mmfw_element_add_property(q.get(), 0, mmfw_property_bool("qos", 0)), 0);
    EXPECT_EQ(list_text(q.get()),
              "max-size-buffers=0, max-size-bytes=0, max-size-time=0, leaky=1, silent=true, qos=false");
    // The lists are numbered 0 to 2, so 3 and -1 are both refused. A successful add takes over the
    // property, but a refused one does not, so the same object can be offered twice and must be
    // freed here.
    mmfw_property* kept = mmfw_property_int("x", 1);
    EXPECT_EQ(mmfw_element_add_property(q.get(), 3, kept), -1);
    EXPECT_EQ(mmfw_element_add_property(q.get(), -1, kept), -1);
    mmfw_property_free(&kept); // still the caller's
}

TEST(element, roles_without_a_preset_and_misused_pipelines_fail)
{
    // The watch must exist before the first creation, and the count is compared with a starting
    // value, so elements alive from elsewhere do not matter.
    mmfw_test::element_watch watch;
    int before = watch.alive();
    // Role 7 has no configure step, whatever its element.
    EXPECT_EQ(mmfw_element_create(nullptr, MMFW_ROLE_TIMESTAMP, 0, VIDEO, 1, "identity", "video_timestamp", nullptr, 0,
                                  nullptr, nullptr, nullptr, 0, 1),
              nullptr);
    // A transform id without a row fails after its capsfilter companion was
    // made; an unparsable capsfilter fails in its own preset.
    EXPECT_EQ(mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, 0x800F, VIDEO, 1, "videobalance", "t", "video/x-raw",
                                  0, nullptr, nullptr, nullptr, 0, 1),
              nullptr);
    EXPECT_EQ(generic(MMFW_ROLE_CAPSFILTER, VIDEO, "video/x-raw, width=(int)"), nullptr);
    EXPECT_EQ(generic(MMFW_ROLE_APPSRC, VIDEO, "not caps, ,"), nullptr);
    EXPECT_EQ(watch.alive(), before) << "a failed creation left an element behind";

    // Both pipelines get the same GStreamer name, which is allowed because they share no parent.
    wrapper_ptr a = generic(MMFW_ROLE_PIPELINE, 0), b = generic(MMFW_ROLE_PIPELINE, 0);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(GST_OBJECT_NAME(a->element), "pipeline");
    EXPECT_TRUE(GST_IS_PIPELINE(a->element));
    // Three kinds of misuse: a pipeline put into a pipeline, a target that is no pipeline, and no
    // target at all.
    EXPECT_EQ(mmfw_pipeline_add_element(a.get(), b.get()), -1);
    wrapper_ptr q = generic(MMFW_ROLE_LIVE_QUEUE, VIDEO);
    EXPECT_EQ(mmfw_pipeline_add_element(q.get(), a.get()), -1);
    EXPECT_EQ(mmfw_pipeline_add_element(nullptr, q.get()), -1);
}

TEST(element, destroying_releases_elements_whether_added_or_not)
{
    mmfw_test::element_watch watch;
    int before = watch.alive();
    {
        wrapper_ptr loose = generic(MMFW_ROLE_TEE, VIDEO); // with two companions, never added
        wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
        wrapper_ptr q = generic(MMFW_ROLE_LIVE_QUEUE, VIDEO);
        ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), q.get()), 0);
        // Five elements: the tee with its two queues, the pipeline and the single queue. Those of
        // the tee count although they were never added to anything.
        EXPECT_EQ(watch.alive(), before + 5);
        pipe.reset(); // the pipeline first: the queue's wrapper keeps its bin until it goes
        // Still five, since the queue's wrapper holds a reference to its bin. The pipeline goes
        // when that wrapper is destroyed at the end of the block.
        EXPECT_EQ(watch.alive(), before + 5);
    }
    EXPECT_EQ(watch.alive(), before);
}

TEST(element, the_three_lists_are_applied_on_adding)
{
    wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
    wrapper_ptr q = generic(MMFW_ROLE_LIVE_QUEUE, VIDEO);
    ASSERT_TRUE(pipe && q);
    // Different offsets on the two pads, so that a list applied to the wrong pad would show.
    ASSERT_EQ(mmfw_element_add_property(q.get(), MMFW_LIST_SRC_PAD, mmfw_property_int64("offset", 1000)), 0);
    ASSERT_EQ(mmfw_element_add_property(q.get(), MMFW_LIST_SINK_PAD, mmfw_property_int64("offset", 2000)), 0);
    // A property the element lacks is skipped quietly.
    ASSERT_EQ(mmfw_element_add_property(q.get(), 0, mmfw_property_uint64("max-bytes", 0)), 0);
    // Properties wait in the wrapper's lists until the element is added, so the queue still has
    // GStreamer's default here.
    EXPECT_EQ(property_text(G_OBJECT(q->element), "leaky"), "no"); // nothing applied yet
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), q.get()), 0);
    EXPECT_EQ(q->bin, GST_BIN(pipe->element));
    // The list holds the number 1; GStreamer reads it back as the enumeration's name, "upstream".
    EXPECT_EQ(property_text(G_OBJECT(q->element), "leaky"), "upstream");
    EXPECT_EQ(property_text(G_OBJECT(q->element), "max-size-buffers"), "0");
    GstPad* src = gst_element_get_static_pad(q->element, "src");
    GstPad* sink = gst_element_get_static_pad(q->element, "sink");
    EXPECT_EQ(gst_pad_get_offset(src), 1000);
    EXPECT_EQ(gst_pad_get_offset(sink), 2000);
    gst_object_unref(src);
    gst_object_unref(sink);
    // An element can have one parent, so the second add is refused even though the pipeline is the
    // same.
    EXPECT_EQ(mmfw_pipeline_add_element(pipe.get(), q.get()), -1); // already in a bin
}

TEST(element, creation_from_a_descriptor_copies_its_properties_in_order)
{
    // The descriptor is filled through its ops table, as a source would do it. Caps on it become a
    // caps filter companion of the element.
    mmfw_test::source_handle h(MMFW_ROLE_CAPTURE, MMFW_SOURCE_TEST, mmfw_video_flags(1), 0, 1);
    const mmfw_source_ops& o = h.ops();
    ASSERT_EQ(o.set_factory_name(h.s, "videotestsrc"), 0);
    ASSERT_EQ(o.set_caps(h.s, "video/x-raw, format=(string)I420, width=(int)320, height=(int)240"), 0);
    ASSERT_EQ(o.set_property(h.s, mmfw_property_int("pattern", 1)), 0);
    ASSERT_EQ(o.set_property(h.s, mmfw_property_bool("is-live", 1)), 0);
    // pattern is set for the second time, so it moves behind is-live, and the copy must read
    // "is-live=true, pattern=18". Pattern 18 is videotestsrc's "ball".
    ASSERT_EQ(o.set_property(h.s, mmfw_property_int("pattern", 18)), 0);
    wrapper_ptr src(mmfw_element_create_from_source(&h.handle));
    ASSERT_TRUE(src);
    EXPECT_STREQ(src->name, "video_source_capture");
    EXPECT_EQ(src->role, MMFW_ROLE_CAPTURE);
    EXPECT_EQ(src->backend, 1);
    EXPECT_EQ(list_text(src.get()), "is-live=true, pattern=18");
    EXPECT_EQ(chain_names(src.get()), (std::vector<std::string>{"video_source_capture", "video_source_capture/caps"}));
    wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), src.get()), 0);
    EXPECT_EQ(property_text(G_OBJECT(src->element), "pattern"), "ball");

    // A replacement descriptor in the second slot wins.
    mmfw_test::source_handle other(MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL, mmfw_video_flags(1), 0, 1);
    // The descriptor now belongs to h. Clearing the slot in its old handle keeps it from being
    // released twice when both go out of scope.
    h.handle.slot[1] = other.s;
    other.handle.slot[0] = nullptr;
    wrapper_ptr app(mmfw_element_create_from_source(&h.handle));
    ASSERT_TRUE(app);
    EXPECT_STREQ(app->factory, "appsrc");
    EXPECT_EQ(mmfw_element_create_from_source(nullptr), nullptr);
}

TEST(element, request_pads_are_released)
{
    wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
    wrapper_ptr tee = generic(MMFW_ROLE_TEE, VIDEO);
    ASSERT_TRUE(pipe && tee);
    mmfw_element* chain[3];
    ASSERT_EQ(mmfw_element_chain(tee.get(), chain, 3), 3u);
    // Adding the tee does not bring its queues along, so each member of the chain is added
    // separately, and before linking, because elements must share a bin to be linked.
    for (mmfw_element* w : chain)
        ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), w), 0);
    // A tee has no source pads of its own: each link requests a new one, src_0 and then src_1.
    ASSERT_EQ(mmfw_element_link(chain[0], chain[1]), 0);
    ASSERT_EQ(mmfw_element_link(chain[0], chain[2]), 0);
    EXPECT_EQ(tee->element->numsrcpads, 2);
    GstPad* first = gst_element_get_static_pad(tee->element, "src_0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mmfw_pad_is_request(first), 1);
    EXPECT_TRUE(gst_pad_is_linked(first)); // the second link left the first alone
    gst_object_unref(first);
    // Releasing a request pad also unlinks its peer. The queue's sink pad is a static pad, so it
    // stays on its element, merely unlinked.
    mmfw_element_release_request_pads(tee.get(), gst_element_iterate_src_pads(tee->element));
    EXPECT_EQ(tee->element->numsrcpads, 0);
    GstPad* queue_sink = gst_element_get_static_pad(chain[1]->element, "sink");
    EXPECT_EQ(mmfw_pad_is_request(queue_sink), 0);
    EXPECT_FALSE(gst_pad_is_linked(queue_sink));
    gst_object_unref(queue_sink);
}

TEST(element, stop_ends_an_asynchronous_change)
{
    wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
    wrapper_ptr src = generic(MMFW_ROLE_APPSRC, VIDEO, "video/x-raw");
    wrapper_ptr sink = generic(MMFW_ROLE_APPSINK, VIDEO);
    ASSERT_TRUE(pipe && src && sink);
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), src.get()), 0);
    ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), sink.get()), 0);
    ASSERT_EQ(mmfw_element_link(src.get(), sink.get()), 0);
    // The numbers are GStreamer's states: 1 is NULL and 2 is READY.
    EXPECT_EQ(mmfw_element_get_state(pipe.get()), 1);
    // The sink waits for a first buffer that never comes: the change to
    // PLAYING stays asynchronous.
    ASSERT_EQ(gst_element_set_state(pipe->element, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);
    // The state reached so far is reported, not the one asked for: the pipeline is held at READY
    // while its sink waits for data on the way to PAUSED.
    EXPECT_EQ(mmfw_element_get_state(pipe.get()), 2);
    // Stopping must not wait for the pending change to complete, since no buffer will ever come.
    EXPECT_EQ(mmfw_element_stop(pipe.get()), 0);
    EXPECT_EQ(mmfw_element_get_state(pipe.get()), 1);
    EXPECT_EQ(mmfw_element_stop(pipe.get()), 0); // already NULL
    EXPECT_EQ(mmfw_element_get_state(nullptr), 0);
    EXPECT_EQ(mmfw_element_stop(nullptr), -1);
}

// A fresh videobalance wrapper, used both for the colour balance calls and as an element without a
// render rectangle or a frame rate limit.
wrapper_ptr video_balance()
{
    return wrapper_ptr(mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, MMFW_VIDEO_COLOR_BALANCE, VIDEO, 1,
                                           "videobalance", "video_color_balance", nullptr, 0, nullptr, nullptr,
                                           nullptr, 0, 1));
}

TEST(element, colour_balance_rescales_and_clamps)
{
    wrapper_ptr vb = video_balance();
    ASSERT_TRUE(vb);
    mmfw_balance_value got{};
    ASSERT_EQ(mmfw_element_color_balance_get(vb.get(), "HUE", &got), 0);
    EXPECT_EQ(got.minimum, -1000);
    EXPECT_EQ(got.maximum, 1000);
    EXPECT_EQ(got.value, 0);
    // The caller's range is mapped onto the channel's -1000 to 1000. For -10 to 10 and value 5: (5
    // + 10) / 20 = 0.75 of the way, so -1000 + 0.75 * 2000 = 500. A reversed range works alike: 25
    // in 100 to 0 is also 0.75 of the way. Values outside the range are clamped. In the last row
    // the width of the range does not fit in an int64_t.
    struct {
        int64_t min, max, value, expected;
    } cases[] = {
        {0, 100, 50, 0},        {0, 100, 100, 1000},   {0, 100, 0, -1000},
        {0, 100, 200, 1000},    {0, 100, -50, -1000},  {-10, 10, 5, 500},
        {100, 0, 25, 500},      {INT64_MIN, INT64_MAX, INT64_MAX, 1000},
    };
    for (const auto& c : cases) {
        mmfw_balance_value in{0, c.min, c.max, c.value};
        ASSERT_EQ(mmfw_element_color_balance_set(vb.get(), "HUE", &in), 0) << c.min << ".." << c.max << " " << c.value;
        ASSERT_EQ(mmfw_element_color_balance_get(vb.get(), "HUE", &got), 0);
        EXPECT_EQ(got.value, c.expected) << c.min << ".." << c.max << " " << c.value;
    }
    // An empty range would divide by zero: refused, the value kept.
    mmfw_balance_value empty{0, 50, 50, 50};
    EXPECT_EQ(mmfw_element_color_balance_set(vb.get(), "HUE", &empty), -1);
    ASSERT_EQ(mmfw_element_color_balance_get(vb.get(), "HUE", &got), 0);
    // 1000 is what the last row of the table set, so the refused call changed nothing.
    EXPECT_EQ(got.value, 1000);
    // No matching channel: set fails, get answers 0 with nothing read.
    mmfw_balance_value half{0, 0, 100, 50};
    EXPECT_EQ(mmfw_element_color_balance_set(vb.get(), "GAMMA", &half), -1);
    EXPECT_EQ(mmfw_element_color_balance_get(vb.get(), "GAMMA", &got), 0);
    // INT64_MIN marks a value that was not read. The return code alone cannot tell, since get
    // answers 0 here as it does for a channel that exists.
    EXPECT_EQ(got.value, INT64_MIN);
    // Roles without colour balance.
    uint8_t record[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    wrapper_ptr enc(mmfw_element_create(nullptr, MMFW_ROLE_ENCODER, MMFW_ENC_VP8, mmfw_video_flags(4), 1, "vp8enc",
                                        "video_encoder", nullptr, 0, nullptr, nullptr, record, 0, 1));
    ASSERT_TRUE(enc);
    // Filled with other numbers first, so that the reset of the fields by a failed get is visible.
    got = {1, 2, 3, 4};
    EXPECT_EQ(mmfw_element_color_balance_get(enc.get(), "HUE", &got), -1);
    EXPECT_EQ(got.caller, INT64_MIN);
    EXPECT_EQ(got.value, INT64_MIN);
    EXPECT_EQ(mmfw_element_color_balance_set(enc.get(), "HUE", &half), -1);
}

// Only an overlay that takes the rectangle answers 0: ximagesink has the
// overlay interface but no render rectangle; xvimagesink has one (it keeps
// the rectangle until it has a window, so no X server is needed here).
TEST(element, render_rectangle_answers_whether_the_sink_took_it)
{
    const int32_t rect[4] = {10, 20, 320, 240};
    // -1 for both width and height asks for the whole window. A width of 0, as in the next
    // rectangle, is no valid size and is refused by both sinks.
    const int32_t whole[4] = {0, 0, -1, -1};
    const int32_t no_width[4] = {0, 0, 0, 240};
    // rect and whole are the return codes expected for the rectangles of the same names.
    struct row {
        int backend;
        const char* factory;
        int rect, whole;
    } rows[] = {
        {MMFW_VAPI_XIMAGE, "ximagesink", -1, -1},
        {10, "xvimagesink", 0, 0},
    };
    for (const row& r : rows) {
        wrapper_ptr sink(mmfw_video_sink_create(r.backend));
        ASSERT_TRUE(sink) << r.factory;
        ASSERT_STREQ(sink->factory, r.factory);
        EXPECT_EQ(mmfw_element_set_render_rectangle(sink.get(), rect), r.rect) << r.factory;
        EXPECT_EQ(mmfw_element_set_render_rectangle(sink.get(), whole), r.whole) << r.factory;
        EXPECT_EQ(mmfw_element_set_render_rectangle(sink.get(), no_width), -1) << r.factory;
        // Inside a bin: the first overlay in it answers.
        wrapper_ptr pipe = generic(MMFW_ROLE_PIPELINE, 0);
        // The sink moves into a pipeline, and the same question is then put to the pipeline
        // wrapper, which has to find the overlay inside its bin.
        ASSERT_EQ(mmfw_pipeline_add_element(pipe.get(), sink.get()), 0);
        EXPECT_EQ(mmfw_element_set_render_rectangle(pipe.get(), rect), r.rect) << r.factory << " in a bin";
    }
    wrapper_ptr vb = video_balance();
    EXPECT_EQ(mmfw_element_set_render_rectangle(vb.get(), rect), -1);
    const uint32_t rate[2] = {30, 1};
    EXPECT_EQ(mmfw_element_set_max_framerate(vb.get(), rate), -1);
}

TEST(element, pad_added_callback_sees_the_current_pad)
{
    wrapper_ptr demux(mmfw_element_create(nullptr, MMFW_ROLE_DEMUXER, 0, mmfw_muxed_flags(5), 1, "oggdemux",
                                          "demuxer", nullptr, 0, nullptr, nullptr, nullptr, 0, 0));
    ASSERT_TRUE(demux);
    struct seen {
        std::string name;
        bool had_pad;
    } s{};
    // The callback captures nothing, as it is stored as a plain function pointer; it reaches the
    // local result through the address kept in the first context word.
    demux->pad_added = [](mmfw_element* w, const char* name, uint64_t* context) {
        auto* out = reinterpret_cast<seen*>(context[0]);
        out->name = name;
        out->had_pad = w->current_pad != nullptr;
    };
    demux->pad_added_context[0] = reinterpret_cast<uint64_t>(&s);
    GstPad* pad = gst_pad_new("src_7", GST_PAD_SRC);
    // The handler is called directly, with the arguments GStreamer's pad-added signal would pass,
    // so no stream has to be demuxed. The pad is never added to the demuxer and stays the test's
    // to release.
    mmfw_element_on_pad_added(demux->element, pad, demux.get());
    EXPECT_EQ(s.name, "src_7");
    EXPECT_TRUE(s.had_pad);
    // current_pad is set for the duration of the callback and cleared afterwards, so a callback
    // must not count on finding it there later.
    EXPECT_EQ(demux->current_pad, nullptr);
    gst_object_unref(pad);
    EXPECT_EQ(mmfw_element_on_format_changed(nullptr, 1, 2, 3, 4, 5, 6, demux.get()), 0);
}

} // namespace
