// "libyuv" in a harness: pass-through, caps negotiation, the method from
// the property and from tags, zero-copy output, and failures.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gst/video/videodirection.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gst_plugins_fixture.h"
#include "tests/libyuv_frame.h"

namespace {

// Owns one GstHarness around a "libyuv" element and tears it down at the end of the scope, so
// pointers got from h or element() end there too. It remembers the input caps and a running
// timestamp, which lets a test push a frame in one call and repeat the format by passing no caps.
struct harness {
    explicit harness(const char* launch_properties = nullptr)
    {
        // Comes before the harness is made, because the harness looks "libyuv" up by its factory
        // name.
        gst_with_builtin_plugins();
        h = launch_properties ? gst_harness_new_parse((std::string("libyuv ") + launch_properties).c_str())
                              : gst_harness_new("libyuv");
    }
    ~harness()
    {
        if (h)
            gst_harness_teardown(h);
    }
    GstElement* element() const
    {
        // With launch properties h->element is a bin around the element, otherwise it is the
        // element itself. Looking it up by factory name works for both.
        GstElement* e = gst_harness_find_element(h, "libyuv");
        gst_object_unref(e); // the harness keeps it
        return e;
    }

    // Sets the input caps and pushes one frame whose bytes are filled by fill
    // (byte index -> value), or 0x80 everywhere.
    GstFlowReturn push_frame(const char* caps, guint8 (*fill)(size_t) = nullptr)
    {
        // The first call has to name the caps, unless the test has filled current itself. Null or
        // an unchanged text sends no new caps, so such a frame arrives without a renegotiation.
        if (caps && caps != current) {
            gst_harness_set_src_caps_str(h, caps);
            current = caps;
        }
        GstVideoInfo info;
        GstCaps* c = gst_caps_from_string(current.c_str());
        EXPECT_TRUE(gst_video_info_from_caps(&info, c));
        gst_caps_unref(c);
        // The size follows from the caps, row padding included. For I420 at 8 x 4 it is 32 luma
        // bytes and twice 4 * 2 chroma bytes, 48 in all.
        GstBuffer* b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstMapInfo map;
        gst_buffer_map(b, &map, GST_MAP_WRITE);
        for (size_t i = 0; i < map.size; ++i)
            map.data[i] = fill ? fill(i) : 0x80;
        gst_buffer_unmap(b, &map);
        GST_BUFFER_PTS(b) = pts;
        pts += GST_SECOND / 30;
        // The push takes over the buffer's reference, so b must not be touched or released
        // afterwards.
        return gst_harness_push(h, b);
    }

    // Reads the caps that arrived at the harness's own sink pad, that is, what the element
    // negotiated for its output. Before any caps have arrived the result is an empty info with
    // width and height 0.
    GstVideoInfo output_info() const
    {
        GstVideoInfo info;
        gst_video_info_init(&info);
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        if (caps) {
            gst_video_info_from_caps(&info, caps);
            gst_caps_unref(caps);
        }
        return info;
    }

    GstHarness* h = nullptr;
    // Caps text of the latest input. A test that sets the source caps on the harness directly must
    // copy the text here before it calls push_frame(nullptr), which sizes its buffer from it.
    std::string current;
    GstClockTime pts = 0;
};

void set_direction(GstElement* e, const char* nick)
{
    // Takes the enum value as text, such as "90r", the way a launch line does. The tests call it
    // before the first frame, so that the first output size already allows for the turn.
    gst_util_set_object_arg(G_OBJECT(e), "video-direction", nick);
}

TEST(LibyuvElement, SameCapsPassThrough)
{
    harness t;
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420, width=64, height=36");
    gst_harness_set_src_caps_str(t.h, "video/x-raw, format=I420, width=64, height=36, framerate=30/1");
    t.current = "video/x-raw, format=I420, width=64, height=36, framerate=30/1";
    // 64 * 36 * 3 / 2 = 3456 bytes, a whole I420 frame. The strides of 64 and 32 are multiples of
    // 4, so the rows have no padding.
    GstBuffer* in = gst_buffer_new_allocate(nullptr, 64 * 36 * 3 / 2, nullptr);
    // The push consumes one reference. The second keeps the buffer alive, so its address cannot be
    // reused and equal pointers below really mean the same buffer.
    gst_buffer_ref(in);
    ASSERT_EQ(gst_harness_push(t.h, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(t.h);
    EXPECT_EQ(out, in);
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(t.element())));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST(LibyuvElement, NegotiationTable)
{
    // One negotiation: the input caps, what downstream allows, the direction, and the format, size
    // and pixel aspect ratio (PAR) that must come out.
    struct row {
        const char* what;
        const char* input;
        const char* downstream;
        const char* direction;
        const char* format;
        int width, height, par_n, par_d;
    };
    const char* hd_i420 = "video/x-raw, format=I420, width=1280, height=720, pixel-aspect-ratio=1/1, framerate=30/1";
    // The display shape must survive, so a side or the PAR left free makes up for the rest.
    // 1280x720 is 16:9; at 1280x360 the pixels alone give 32:9, so the PAR becomes 1/2, and at
    // 640x640 it becomes 16/9. After a quarter turn the shape is 9:16: height 360 gives 202.5,
    // rounded to width 203, and 480x640 needs (9/16) / (3/4) = 3/4.
    const row rows[] = {
        {"input format wins at loss 0", hd_i420, "video/x-raw, format={ BGRx, I420 }", "identity", "I420", 1280, 720,
         1, 1},
        {"equal loss keeps the first", "video/x-raw, format=BGRx, width=1280, height=720, framerate=30/1",
         "video/x-raw, format={ I420, NV12 }", "identity", "I420", 1280, 720, 1, 1},
        {"height and PAR fixed", hd_i420, "video/x-raw, format=I420, height=360, pixel-aspect-ratio=1/1", "identity",
         "I420", 640, 360, 1, 1},
        {"height fixed, PAR free", hd_i420, "video/x-raw, format=I420, height=360", "identity", "I420", 1280, 360, 1,
         2},
        {"width and PAR fixed", hd_i420, "video/x-raw, format=I420, width=640, pixel-aspect-ratio=1/1", "identity",
         "I420", 640, 360, 1, 1},
        {"width fixed, PAR free", hd_i420, "video/x-raw, format=I420, width=640", "identity", "I420", 640, 720, 2, 1},
        {"both sides fixed, PAR free", hd_i420, "video/x-raw, format=I420, width=640, height=640", "identity", "I420",
         640, 640, 16, 9},
        {"turning with a free size", hd_i420, "video/x-raw, format=I420", "90r", "I420", 720, 1280, 1, 1},
        {"turning to a fixed height", hd_i420, "video/x-raw, format=I420, height=360, pixel-aspect-ratio=1/1",
         "90l", "I420", 203, 360, 1, 1},
        {"turning to a fixed size", hd_i420, "video/x-raw, format=I420, width=480, height=640", "ul-lr", "I420", 480,
         640, 3, 4},
        {"half turn keeps the size", hd_i420, "video/x-raw, format=NV12", "180", "NV12", 1280, 720, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new element for each row, so no caps or direction carry over from the row before.
        harness t;
        set_direction(t.element(), r.direction);
        gst_harness_set_sink_caps_str(t.h, r.downstream);
        // Pushing a frame forces the negotiation to finish. Its content does not matter here, and
        // the pulled buffer is released unread.
        ASSERT_EQ(t.push_frame(r.input), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(t.h);
        ASSERT_NE(out, nullptr);
        gst_buffer_unref(out);
        GstVideoInfo info = t.output_info();
        EXPECT_STREQ(GST_VIDEO_INFO_NAME(&info), r.format);
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), r.width);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), r.height);
        EXPECT_EQ(GST_VIDEO_INFO_PAR_N(&info), r.par_n);
        EXPECT_EQ(GST_VIDEO_INFO_PAR_D(&info), r.par_d);
    }
}

// An RGB input's colorimetry reaches a YUV output as its primaries and
// transfer; the output keeps its own range and matrix.
TEST(LibyuvElement, ColorimetryTransfer)
{
    harness t;
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420");
    ASSERT_EQ(t.push_frame("video/x-raw, format=BGRx, width=64, height=36, colorimetry=sRGB, framerate=30/1"),
              GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(t.h));
    GstVideoInfo out = t.output_info();
    GstVideoColorimetry srgb;
    ASSERT_TRUE(gst_video_colorimetry_from_string(&srgb, "sRGB"));
    // Setting the format fills in GStreamer's default colorimetry for I420 at this size. Its
    // matrix and range are the expected ones, since the RGB matrix of sRGB cannot describe a YUV
    // picture.
    GstVideoInfo yuv;
    gst_video_info_set_format(&yuv, GST_VIDEO_FORMAT_I420, 64, 36);
    EXPECT_EQ(out.colorimetry.primaries, srgb.primaries);
    EXPECT_EQ(out.colorimetry.transfer, srgb.transfer);
    EXPECT_EQ(out.colorimetry.matrix, yuv.colorimetry.matrix);
    EXPECT_EQ(out.colorimetry.range, yuv.colorimetry.range);
}

TEST(LibyuvElement, OtherMemoryPassesTransformCapsUnchanged)
{
    harness t;
    GstCaps* gl = gst_caps_from_string("video/x-raw(memory:GLMemory), format=RGBA, width=64, height=36");
    GstBaseTransform* trans = GST_BASE_TRANSFORM(t.element());
    // Calls the class method directly, so no GL context and no frame are needed. GST_PAD_SINK says
    // that the caps given are the input's; the result is what the output side may then have, and
    // the caller owns it.
    GstCaps* out = GST_BASE_TRANSFORM_GET_CLASS(trans)->transform_caps(trans, GST_PAD_SINK, gl, nullptr);
    EXPECT_TRUE(gst_caps_is_equal(out, gl));
    gst_caps_unref(out);
    gst_caps_unref(gl);
}

// Luma 8 x 4, value = x + 10 y; chroma constant.
guint8 luma_ramp(size_t i) { return i < 32 ? guint8(i % 8 + 10 * (i / 8)) : 0x80; }

// Reads one byte of the first plane, which starts at offset 0. Pixel (3, 2) with stride 8 is byte
// 19, and luma_ramp puts 3 + 10 * 2 = 23 there.
int luma_at(GstBuffer* b, int x, int y, int stride = 8)
{
    guint8 v = 0;
    gst_buffer_extract(b, size_t(y) * size_t(stride) + size_t(x), &v, 1);
    return v;
}

// With "auto" the image-orientation tag decides; with a fixed direction
// tags are ignored.
TEST(LibyuvElement, MethodByPropertyAndTag)
{
    const char* caps = "video/x-raw, format=I420, width=8, height=4, framerate=30/1";
    // One case: the property, an optional tag, the expected output size, and a function giving the
    // input luma that must land on output pixel (x, y). Since luma_ramp gives the tens digit to
    // the row and the units digit to the column, a value names its input pixel.
    struct row {
        const char* direction;
        const char* tag;
        int width, height;             // of the output
        int (*expected)(int x, int y); // luma of the output pixel
    };
    // For "rotate-90" output pixel (0, 0) must be 0 + 10 * 3 = 30, the input's bottom left corner,
    // as a clockwise turn brings it to the top left. For "flip-rotate-90" it is 7 + 30 = 37, the
    // bottom right corner. The row with "180" and a "rotate-90" tag stays 8 x 4, which shows that
    // the tag had no say.
    const row rows[] = {
        {"auto", "flip-rotate-180", 8, 4, [](int x, int y) { return x + 10 * (3 - y); }}, // vertical flip
        {"180", "rotate-90", 8, 4, [](int x, int y) { return (7 - x) + 10 * (3 - y); }},
        {"auto", "rotate-0", 8, 4, [](int x, int y) { return x + 10 * y; }},
        {"horiz", nullptr, 8, 4, [](int x, int y) { return (7 - x) + 10 * y; }},
        // Quarter turns clockwise, by the tag and by the property alike.
        {"auto", "rotate-90", 4, 8, [](int x, int y) { return y + 10 * (3 - x); }},
        {"90r", nullptr, 4, 8, [](int x, int y) { return y + 10 * (3 - x); }},
        // Mirrored, then a quarter turn clockwise (GStreamer's reading of the tag).
        {"auto", "flip-rotate-90", 4, 8, [](int x, int y) { return (7 - y) + 10 * (3 - x); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.direction) + " " + (r.tag ? r.tag : "no tag"));
        harness t;
        set_direction(t.element(), r.direction);
        gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420");
        // The caps are sent by hand here, ahead of the tag, because sticky events travel in the
        // order stream-start, caps, segment, tags. push_frame would send them too late for that.
        gst_harness_set_src_caps_str(t.h, caps);
        t.current = caps;
        // The tag arrives after the input caps. A quarter turn then swaps the output's sides, so
        // the 4 x 8 rows also check that the new size is negotiated before the first frame goes
        // out.
        if (r.tag)
            gst_harness_push_event(t.h, gst_event_new_tag(gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, r.tag, nullptr)));
        ASSERT_EQ(t.push_frame(nullptr, luma_ramp), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(t.h);
        ASSERT_NE(out, nullptr);
        GstVideoInfo info = t.output_info();
        ASSERT_EQ(GST_VIDEO_INFO_WIDTH(&info), r.width);
        ASSERT_EQ(GST_VIDEO_INFO_HEIGHT(&info), r.height);
        // The size was asserted above, so these loops stay inside the frame. The stride comes from
        // the negotiated info, as a turned frame has rows of 4 bytes, not 8.
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                EXPECT_EQ(luma_at(out, x, y, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)), r.expected(x, y))
                    << x << "," << y;
        gst_buffer_unref(out);
    }
}

// "video-direction" is GStreamer's video-direction interface: an
// application that knows only the interface turns the picture.
TEST(LibyuvElement, DirectionIsTheVideoDirectionInterface)
{
    harness t;
    ASSERT_TRUE(GST_IS_VIDEO_DIRECTION(t.element()));
    // Peeking does not load the interface type. It gives a result here because an element
    // implementing the interface already exists.
    GParamSpec* of_interface =
        g_object_interface_find_property(g_type_default_interface_peek(GST_TYPE_VIDEO_DIRECTION), "video-direction");
    ASSERT_NE(of_interface, nullptr);
    // GObject resolves an overridden property to the interface's own spec. Equal pointers
    // therefore show an override; a separate property that merely shared the name would have a
    // spec of its own.
    EXPECT_EQ(g_object_class_find_property(G_OBJECT_GET_CLASS(t.element()), "video-direction"), of_interface);

    GstVideoDirection* direction = GST_VIDEO_DIRECTION(t.element());
    g_object_set(direction, "video-direction", GST_VIDEO_ORIENTATION_90L, nullptr);
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420");
    ASSERT_EQ(t.push_frame("video/x-raw, format=I420, width=8, height=4, framerate=30/1", luma_ramp), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(t.h);
    ASSERT_NE(out, nullptr);
    const GstVideoInfo info = t.output_info();
    ASSERT_EQ(GST_VIDEO_INFO_WIDTH(&info), 4);
    ASSERT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 8);
    // Output pixel (0, 0) must be 7, the input's top right corner.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) // a quarter turn counter-clockwise
            EXPECT_EQ(luma_at(out, x, y, GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)), (7 - y) + 10 * x) << x << "," << y;
    gst_buffer_unref(out);
}

TEST(LibyuvElement, CustomMethodLeavesTheMethod)
{
    harness t;
    // A direction other than the default goes in first. Otherwise a "custom" that reset the method
    // could not be told from one that left it alone.
    set_direction(t.element(), "90l");
    set_direction(t.element(), "custom");
    // No orientation has the value -1, so a read that never filled the variable fails the
    // comparison.
    gint method = -1;
    g_object_get(t.element(), "video-direction", &method, nullptr);
    EXPECT_EQ(method, GST_VIDEO_ORIENTATION_90L);
}

// Zero-copy output: one buffer out at a time; frames that come while it is
// held are dropped.
TEST(LibyuvElement, OptOutDropsWhileHeld)
{
    harness t("opt-out=true");
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420");
    const char* caps = "video/x-raw, format=BGRx, width=64, height=36, framerate=30/1";
    ASSERT_EQ(t.push_frame(caps), GST_FLOW_OK);
    GstBuffer* held = gst_harness_pull(t.h);
    ASSERT_NE(held, nullptr);
    // The drop is not an error: upstream sees GST_FLOW_OK and goes on sending.
    EXPECT_EQ(t.push_frame(nullptr), GST_FLOW_OK);
    // try_pull returns at once when nothing is queued, whereas pull would wait for a buffer.
    EXPECT_EQ(gst_harness_try_pull(t.h), nullptr);
    // Releasing the held buffer is what lets the next frame out.
    gst_buffer_unref(held);
    EXPECT_EQ(t.push_frame(nullptr), GST_FLOW_OK);
    GstBuffer* next = gst_harness_pull(t.h);
    EXPECT_NE(next, nullptr);
    if (next)
        gst_buffer_unref(next);
}

// A zero-copy buffer keeps its work memory after renegotiation and after
// the element is gone (ASan checks the reads).
TEST(LibyuvElement, HeldBufferOutlivesRenegotiationAndElement)
{
    // On the heap, so that the harness and its element can be destroyed in the middle of the test
    // while the pulled buffers live on.
    auto* t = new harness("opt-out=true");
    gst_harness_set_sink_caps_str(t->h, "video/x-raw, format=I420");
    ASSERT_EQ(t->push_frame("video/x-raw, format=BGRx, width=64, height=36, framerate=30/1"), GST_FLOW_OK);
    GstBuffer* held = gst_harness_pull(t->h);
    ASSERT_NE(held, nullptr);
    // The smaller input renegotiates. This frame must come out although held has not been
    // released: a buffer from before the renegotiation does not block the new one.
    ASSERT_EQ(t->push_frame("video/x-raw, format=BGRx, width=32, height=18, framerate=30/1"), GST_FLOW_OK);
    GstBuffer* second = gst_harness_pull(t->h);
    ASSERT_NE(second, nullptr);
    const GstVideoInfo renegotiated = t->output_info();
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&renegotiated), 32);
    delete t;

    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(held, &map, GST_MAP_READ));
    // Still the first frame's 3456 bytes. The renegotiated 32 x 18 size must not show in it.
    EXPECT_EQ(map.size, 64u * 36 * 3 / 2);
    // Summing touches each byte of the memory, and the grey input cannot give an all-zero picture.
    unsigned sum = 0;
    for (size_t i = 0; i < map.size; ++i)
        sum += map.data[i];
    EXPECT_GT(sum, 0u);
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);
    gst_buffer_unref(second);
}

// A crop that leaves no picture, set while playing, leaves the element
// without a frame processor: the stream stops, and the application learns
// which element failed and why from element errors on the bus.
TEST(LibyuvElement, FlowErrorReachesTheBusAsAnElementError)
{
    harness t;
    GstBus* bus = gst_bus_new();
    // Set before the first frame, so that no message is missed. The element has no pipeline around
    // it to give it a bus.
    gst_element_set_bus(t.element(), bus);
    const char* caps = "video/x-raw, format=I420, width=8, height=4, framerate=30/1";
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420, width=8, height=4");
    // A good frame first: the stream is running with a working processor when the crop changes.
    ASSERT_EQ(t.push_frame(caps, luma_ramp), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(t.h));
    // Cropping 8 columns from a width of 8 leaves 0. The caps stay the same, so the failure has to
    // surface with the next frame.
    g_object_set(t.element(), "left", 8u, nullptr);
    EXPECT_EQ(t.push_frame(nullptr, luma_ramp), GST_FLOW_ERROR);

    // The processor that could not be built, then the frame it stopped.
    std::vector<std::string> texts;
    // Pops until no error is left and discards messages of other types. The loop's last clause
    // releases a message after its body has run, so m stays valid inside.
    for (GstMessage* m; (m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)); gst_message_unref(m)) {
        EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(t.element()));
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(m, &error, &debug);
        EXPECT_TRUE(g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION)) << error->message;
        ASSERT_NE(debug, nullptr);
        // GStreamer puts the path of the posting object in the debug text, which is how an
        // application can name the element.
        EXPECT_NE(std::string(debug).find(GST_OBJECT_NAME(t.element())), std::string::npos) << debug;
        texts.push_back(error->message);
        g_error_free(error);
        g_free(debug);
    }
    // The texts are in posting order: first the processor that failed to build, then the frame
    // refused for lack of it.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("frame processor"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "No frame processor for a frame that needs one");
    gst_element_set_bus(t.element(), nullptr);
    gst_object_unref(bus);
}

// A frame the processor cannot convert is dropped, never sent unwritten.
TEST(LibyuvElement, FailedConversionDropsTheFrame)
{
    harness t;
    // An output size unlike the input's rules out pass-through, so the frame has to go to the
    // processor.
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420, width=16, height=2");
    // The caps negotiate, but this width is more than the processor converts. The push still
    // returns GST_FLOW_OK, so one bad frame does not stop the stream.
    EXPECT_EQ(t.push_frame("video/x-raw, format=I420, width=32769, height=2, framerate=30/1"), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_try_pull(t.h), nullptr);
}

} // namespace

namespace {

// Pushes one BGRx frame through "libyuv ! I420 32x18 ! libyuv 90r" and
// returns the NV12 output; with lent buffers both elements share them and
// the first hands its frame to the second inside them.
std::vector<guint8> chain_output(guint8* buffer1, guint8* buffer2, guint64 bytes)
{
    gst_with_builtin_plugins();
    GstHarness* h = gst_harness_new_parse(
        "libyuv name=first opt-out=true ! video/x-raw, format=I420, width=32, height=18 ! "
        "libyuv name=second video-direction=90r");
    // Both elements get the same two buffers, before any caps are set. Null pointers with size 0
    // leave them to their own memory, which gives the reference run.
    for (const char* name : {"first", "second"}) {
        GstElement* e = gst_bin_get_by_name(GST_BIN(h->element), name);
        g_object_set(e, "buffer1", buffer1, "buffer2", buffer2, "size1", bytes, "size2", bytes, nullptr);
        gst_object_unref(e);
    }
    gst_harness_set_src_caps_str(h, "video/x-raw, format=BGRx, width=64, height=36, framerate=30/1");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12");
    GstBuffer* in = gst_buffer_new_allocate(nullptr, 64 * 36 * 4, nullptr);
    GstMapInfo map;
    gst_buffer_map(in, &map, GST_MAP_WRITE);
    // A row is 64 * 4 = 256 bytes, and 256 * 7 wraps to 0 in a byte, so i * 7 alone would make all
    // rows alike. Adding i / 256, the row number, tells them apart: byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < map.size; ++i)
        map.data[i] = guint8(i * 7 + i / 256);
    gst_buffer_unmap(in, &map);
    // Stays empty if the push fails, which the caller notices by the size.
    std::vector<guint8> bytes_out;
    if (gst_harness_push(h, in) == GST_FLOW_OK) {
        GstBuffer* out = gst_harness_pull(h);
        gst_buffer_map(out, &map, GST_MAP_READ);
        bytes_out.assign(map.data, map.data + map.size);
        gst_buffer_unmap(out, &map);
        gst_buffer_unref(out);
    }
    // Teardown comes before the return, so the elements are gone while the caller's lent buffers
    // still exist.
    gst_harness_teardown(h);
    return bytes_out;
}

// The picture of an NV12 frame 18 pixels wide and 32 high whose rows are
// padded to 20 bytes: the padding holds whatever the memory held before, so
// it is left out.
std::vector<guint8> nv12_18x32_picture(const std::vector<guint8>& frame)
{
    std::vector<guint8> out;
    // 32 luma rows, then 16 rows of 9 interleaved chroma pairs, which are also 18 bytes wide. The
    // size check makes a short frame give a shorter picture instead of a read past its end.
    for (size_t row = 0; row < 32 + 16 && (row + 1) * 20 <= frame.size(); ++row)
        out.insert(out.end(), frame.begin() + row * 20, frame.begin() + row * 20 + 18);
    return out;
}

TEST(LibyuvElement, LentBuffersCarryFramesBetweenElements)
{
    // 9216 bytes, the size of the BGRx input. The I420 frame handed over needs far less: 32 * 18 *
    // 3 / 2 = 864.
    const guint64 bytes = 64 * 36 * 4;
    // Zero-filled, so a non-zero byte after the run shows that an element wrote there.
    std::vector<guint8> a(bytes), b(bytes);
    const std::vector<guint8> shared = chain_output(a.data(), b.data(), bytes);
    const std::vector<guint8> own = chain_output(nullptr, nullptr, 0);
    ASSERT_EQ(shared.size(), size_t(20 * 32 + 20 * 16)); // NV12 18x32, rows padded to 4 bytes
    ASSERT_EQ(own.size(), shared.size());
    EXPECT_EQ(nv12_18x32_picture(shared), nv12_18x32_picture(own));
    // The first element's output went through one of the lent buffers.
    EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](guint8 v) { return v != 0; }) ||
                std::any_of(b.begin(), b.end(), [](guint8 v) { return v != 0; }));
}

} // namespace

namespace {

// A crop set while playing leaves the caps as they are; the next frame is
// cropped all the same (and scaled back to the negotiated size).
TEST(LibyuvElement, CropWhilePlayingTakesEffect)
{
    harness t;
    const char* caps = "video/x-raw, format=I420, width=8, height=4, framerate=30/1";
    // The output size is fixed, so a crop cannot change the negotiated caps and has to take effect
    // without a caps event.
    gst_harness_set_sink_caps_str(t.h, "video/x-raw, format=I420, width=8, height=4");
    ASSERT_EQ(t.push_frame(caps, luma_ramp), GST_FLOW_OK);
    GstBuffer* first = gst_harness_pull(t.h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(luma_at(first, 0, 0), 0);
    gst_buffer_unref(first);

    // Leaves columns 2 to 7, a 6 x 4 picture that is scaled back to 8 x 4.
    g_object_set(t.element(), "left", 2u, nullptr);
    ASSERT_EQ(t.push_frame(nullptr, luma_ramp), GST_FLOW_OK);
    GstBuffer* cropped = gst_harness_pull(t.h);
    ASSERT_NE(cropped, nullptr);
    const mmfw_size size = {8, 4};
    // The expected picture comes from a processor run directly with the same crop, so the test
    // does not depend on the exact values the scaler produces.
    processor_ptr p = make_processor(netfourcc("I420"), netfourcc("I420"), size, size, {2, 0, 0, 0});
    test_frame in(netfourcc("I420"), size), want(netfourcc("I420"), size);
    for (size_t i = 0; i < in.mem.size(); ++i)
        in.mem.data()[i] = luma_ramp(i);
    ASSERT_EQ(mmfw_libyuv_processing(p.get(), 0, 0, 0, in.desc, want.desc), 0);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(cropped, &map, GST_MAP_READ));
    // The sizes must match before the comparison, which reads map.size bytes from both.
    ASSERT_EQ(map.size, want.mem.size());
    EXPECT_EQ(std::memcmp(map.data, want.mem.data(), map.size), 0);
    gst_buffer_unmap(cropped, &map);
    gst_buffer_unref(cropped);
}

} // namespace
