// Frames in through an appsrc and out through an appsink: flow control,
// buffer flags, tags and metas, releases, and what the appsink hands on.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_frame.h"
#include "mmfw_link.h"
#include "runtime/netmedia.h"

namespace {

using mmfw_test::wait_for;
using mmfw_test::wrapper_ptr;

constexpr uint32_t RAW = mmfw_video_flags(MMFW_VIDEO_RAW);
constexpr uint32_t H264 = mmfw_video_flags(MMFW_VIDEO_H264);
constexpr uint64_t MS = GST_MSECOND;

// Counts releases; each release context is {tag, this}.
struct release_log {
    // Raised after the vectors are filled, so a test that has waited for a count can read that
    // many entries. Releases may come on the streaming thread, hence the atomic and the lock.
    std::atomic<int> count{0};
    std::mutex lock;
    std::vector<uint64_t> tags;
    std::vector<const uint8_t*> data;
    std::vector<uint8_t> first_bytes; // the released bytes' first, read during the call

    // context holds the two words given to push: the tag and the address of the log. The first
    // byte is read here because the chunk's memory need not outlast the call, so a chunk released
    // into this log must have at least one byte.
    static void on_release(mmfw_element*, mmfw_frame* frame, uint64_t* context)
    {
        auto* self = reinterpret_cast<release_log*>(context[1]);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->tags.push_back(context[0]);
            self->data.push_back(frame->data);
            self->first_bytes.push_back(frame->data[0]);
        }
        ++self->count;
    }
    // Returns a copy taken under the lock, so the caller can sort or compare it while releases go
    // on.
    std::vector<uint64_t> seen()
    {
        std::lock_guard<std::mutex> hold(lock);
        return tags;
    }
};

// appsrc ! appsink in a pipeline wrapper, left in NULL until a test plays
// it, with a release log and a chunk of bytes to push. The appsink keeps
// the last buffer it handed out, so tests that wait for releases use a
// fakesink that lets every buffer go once drawn.
struct exchange {
    release_log releases; // first: outlives the wrappers whose buffers report here
    // Pushes without the copy flag hand out this very memory. It must not be changed or resized
    // while such a chunk is in flight, and it is declared before the wrappers so that it is
    // destroyed after them.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(100, 0x5A);
    wrapper_ptr pipe, src, sink;

    // With fake_sink the sink wrapper stays null, so pull() and log.attach() need the other
    // variant.
    explicit exchange(uint32_t flags = H264, bool fake_sink = false)
    {
        pipe.reset(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
        src.reset(mmfw_element_create_generic(MMFW_ROLE_APPSRC, flags, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
        EXPECT_TRUE(pipe && src);
        EXPECT_EQ(mmfw_pipeline_add_element(pipe.get(), src.get()), 0);
        if (fake_sink) {
            GstElement* fake = gst_element_factory_make("fakesink", nullptr);
            // Without a last sample the sink drops its reference once a buffer is drawn, which is
            // what triggers the release. With sync off, buffers are drawn at once instead of
            // waiting for their time on the clock.
            g_object_set(fake, "enable-last-sample", FALSE, "sync", FALSE, nullptr);
            gst_bin_add(GST_BIN(pipe->element), fake);
            EXPECT_TRUE(gst_element_link(src->element, fake));
            return;
        }
        sink.reset(mmfw_element_create_generic(MMFW_ROLE_APPSINK, flags, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
        EXPECT_TRUE(sink);
        EXPECT_EQ(mmfw_pipeline_add_element(pipe.get(), sink.get()), 0);
        EXPECT_EQ(mmfw_element_link(src.get(), sink.get()), 0);
    }
    // Runs before the members are destroyed, so chunks still queued are flushed and released while
    // the log and the bytes exist. A test may already have stopped the pipeline itself, so the
    // stop can come twice.
    ~exchange() { mmfw_element_stop(pipe.get()); }

    GstAppSrc* appsrc() const { return GST_APP_SRC(src->element); }
    // Any result but failure will do, since a pipeline with a sink usually answers that the change
    // goes on asynchronously. The assertion ends this function and not the calling test.
    void play() const
    {
        ASSERT_NE(gst_element_set_state(pipe->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }

    // Returns the push result unchanged. The timestamp counts when flags has MMFW_FRAME_TIMESTAMP,
    // and the other two times are always given as absent.
    int push(uint64_t tag, uint32_t flags = 0, uint64_t timestamp = 0, uint32_t orientation = 0, int copy = 0,
             uint32_t fourcc = MMFW_FOURCC_NONE, const uint32_t* size = nullptr)
    {
        mmfw_frame chunk{timestamp, MMFW_FRAME_NO_TIME, MMFW_FRAME_NO_TIME, flags, orientation, bytes.data(),
                         bytes.size(), nullptr};
        // This array and the chunk are gone when push returns, while most releases come later. The
        // tags can therefore arrive intact only if mmfw_appsrc_push keeps its own copy of both
        // words.
        const uint64_t context[2] = {tag, reinterpret_cast<uint64_t>(&releases)};
        return mmfw_appsrc_push(src.get(), copy, &chunk, fourcc, size, release_log::on_release, context);
    }

    // The next sample the appsink holds (a reference), null after 10 s.
    GstSample* pull() const { return gst_app_sink_try_pull_sample(GST_APP_SINK(sink->element), 10 * GST_SECOND); }
};

// A full queue answers 1 and takes nothing, by whichever maximum is reached
// first; every chunk it did take is released exactly once, here when the
// never-started pipeline is torn down.
TEST(appsrc_push, full_by_bytes_buffers_or_time)
{
    // Each limit is reached by the third chunk, so the fourth is refused. Three chunks of 100
    // bytes make 300 bytes, and the stamps 0, 10 and 20 ms span the 20 ms of max-time.
    struct row {
        const char* name;
        const char* property;
        guint64 value;
    } rows[] = {
        {"bytes", "max-bytes", 300},
        {"buffers", "max-buffers", 3},
        {"time", "max-time", 20 * MS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A live source in PAUSED has started (its queue measures time) but
        // does not stream, so whatever it takes stays queued.
        auto x = std::make_unique<exchange>();
        // Zero lifts the default byte limit, so that the row's own limit is the one reached. The
        // row's property is set afterwards because in the first row it is max-bytes itself.
        g_object_set(x->src->element, "max-bytes", guint64{0}, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
        g_object_set(x->src->element, r.property, r.value, nullptr);
        ASSERT_EQ(gst_element_set_state(x->pipe->element, GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
        int refused_at = -1;
        // The loop ends at the first refusal, so refused_at is also the number of chunks taken.
        // Six tries leave room to notice a limit that acts too late.
        for (int i = 0; i < 6 && refused_at < 0; ++i)
            if (x->push(i, MMFW_FRAME_TIMESTAMP, i * 10 * MS) == MMFW_PUSH_FULL)
                refused_at = i;
        EXPECT_EQ(refused_at, 3);
        EXPECT_EQ(gst_app_src_get_current_level_buffers(x->appsrc()), 3u);
        EXPECT_EQ(x->src->pushed.load(), 3u);
        EXPECT_EQ(x->releases.count.load(), 0);
        mmfw_element_stop(x->pipe.get()); // the queue is flushed
        const std::vector<uint64_t> tags = x->releases.seen();
        // Tag 3 is missing because a refused chunk stays with the caller, and the flush releases
        // the others in the order they were queued.
        EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1, 2}));
    }

    // Both limits are zero and the pipeline is never started, so the eight chunks pile up in the
    // queue. They are released when unlimited is destroyed.
    exchange unlimited;
    g_object_set(unlimited.src->element, "max-bytes", guint64{0}, "max-buffers", guint64{0}, nullptr);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(unlimited.push(i), MMFW_PUSH_OK);
}

// Data is wanted from creation: a chunk pushed before the pipeline runs
// waits in the queue and arrives. After enough-data the push answers 1 and
// keeps the chunk (no release) until need-data.
TEST(appsrc_push, need_data_mode_takes_early_chunks_and_refuses_after_enough)
{
    exchange x(H264, true);
    ASSERT_EQ(x.src->appsrc_mode, MMFW_APPSRC_WAIT_NEED_DATA);
    EXPECT_EQ(x.push(1), MMFW_PUSH_OK);
    x.play();
    EXPECT_TRUE(wait_for([&] { return x.releases.count.load() == 1; }));

    // Called by hand, with the wrapper as user data, instead of filling the queue until GStreamer
    // reports it. That way the refusal does not depend on sizes.
    mmfw_appsrc_on_enough_data(x.appsrc(), x.src.get());
    EXPECT_EQ(x.push(2), MMFW_PUSH_FULL);
    mmfw_appsrc_on_need_data(x.appsrc(), 4096, x.src.get());
    EXPECT_EQ(x.push(3), MMFW_PUSH_OK);
    EXPECT_TRUE(wait_for([&] { return x.releases.count.load() == 2; }));
    // Tag 2 never shows up: MMFW_PUSH_FULL leaves the chunk with the caller and must not call the
    // release function.
    EXPECT_EQ(x.releases.seen(), (std::vector<uint64_t>{1, 3}));
}

// One buffer in flight: a second push before the first is released answers
// 1 and keeps its chunk; after the release the next goes through.
TEST(appsrc_push, one_buffer_mode)
{
    exchange x(H264, true);
    // Set before the first push, so that chunk 1 is already counted. As the pipeline is not
    // playing yet, chunk 1 cannot be released before the second push is refused.
    x.src->appsrc_mode = MMFW_APPSRC_ONE_IN_FLIGHT;
    EXPECT_EQ(x.push(1), MMFW_PUSH_OK);
    EXPECT_EQ(x.src->in_flight.load(), 1u);
    EXPECT_EQ(x.push(2), MMFW_PUSH_FULL);
    x.play();
    ASSERT_TRUE(wait_for([&] { return x.releases.count.load() == 1; }));
    // Read right after the release was seen, so in_flight has to drop before the release function
    // is called. The next push depends on the same order, or it would be refused.
    EXPECT_EQ(x.src->in_flight.load(), 0u);
    EXPECT_EQ(x.push(3), MMFW_PUSH_OK);
    EXPECT_TRUE(wait_for([&] { return x.releases.count.load() == 2; }));
    EXPECT_EQ(x.releases.seen(), (std::vector<uint64_t>{1, 3}));
}

// Chunk flags become buffer flags and times; a muxed stream's buffers carry
// neither. A warm-up chunk takes the discontinuity every source gives its
// first buffer.
TEST(appsrc_push, flags_and_times)
{
    // A chunk without the key flag becomes a delta unit, and a key frame gets RESYNC instead. The
    // muxed row sets the three chunk flags and still expects no watched flag and no time.
    struct row {
        const char* name;
        uint32_t media;
        uint32_t chunk_flags;
        GstBufferFlags expected;
        bool has_pts;
    } rows[] = {
        {"key frame with time (10)", H264, MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP, GST_BUFFER_FLAG_RESYNC, true},
        {"delta without time (0)", H264, 0, GST_BUFFER_FLAG_DELTA_UNIT, false},
        {"discontinuity", H264, MMFW_FRAME_DISCONT,
         GstBufferFlags(GST_BUFFER_FLAG_DISCONT | GST_BUFFER_FLAG_DELTA_UNIT), false},
        {"muxed", mmfw_muxed_flags(3), MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP | MMFW_FRAME_DISCONT,
         GstBufferFlags(0), false},
    };
    // Compares these three flags and ignores others that GStreamer may set on the buffer by
    // itself.
    const GstBufferFlags watched =
        GstBufferFlags(GST_BUFFER_FLAG_RESYNC | GST_BUFFER_FLAG_DELTA_UNIT | GST_BUFFER_FLAG_DISCONT);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        exchange x(r.media);
        x.play();
        ASSERT_EQ(x.push(0), MMFW_PUSH_OK);
        // The same 42 ms is passed in each row, so a row without the timestamp flag shows that the
        // value is ignored.
        ASSERT_EQ(x.push(1, r.chunk_flags, 42 * MS), MMFW_PUSH_OK);
        GstSample* warm = x.pull();
        GstSample* sample = x.pull();
        ASSERT_TRUE(warm && sample);
        GstBuffer* b = gst_sample_get_buffer(sample);
        EXPECT_EQ(GST_BUFFER_FLAGS(b) & watched, unsigned(r.expected));
        EXPECT_EQ(GST_BUFFER_PTS(b), r.has_pts ? 42 * MS : GST_CLOCK_TIME_NONE);
        EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(b));
        EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(b));
        gst_sample_unref(warm);
        gst_sample_unref(sample);
    }
}

// What reaches the appsink's pad, in order: orientation tags and buffers.
struct pad_log {
    std::mutex lock;
    std::vector<std::string> items;

    // Runs on the thread that carries the data, hence the lock. Events other than orientation
    // tags, such as caps or segment, leave item empty and are not logged, so the tests can count
    // on tags and buffers alone.
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer user)
    {
        auto* self = static_cast<pad_log*>(user);
        std::string item;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            item = "buffer";
        } else if (GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info); e && GST_EVENT_TYPE(e) == GST_EVENT_TAG) {
            GstTagList* tags = nullptr;
            gst_event_parse_tag(e, &tags);
            gchar* text = nullptr;
            // On a match text is a new string that has to be freed. Otherwise it stays null, which
            // g_free accepts. The tag list belongs to the event and is not freed here.
            if (gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &text))
                item = std::string("tag ") + text;
            g_free(text);
        }
        if (!item.empty()) {
            std::lock_guard<std::mutex> hold(self->lock);
            self->items.push_back(item);
        }
        return GST_PAD_PROBE_OK;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(lock);
        return items.size();
    }
};

TEST(appsrc_push, orientation_tag_goes_before_its_buffer)
{
    exchange x;
    pad_log log;
    GstPad* pad = gst_element_get_static_pad(x.sink->element, "sink");
    // Added before the pipeline plays, so that the first tag and buffer are seen too.
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      pad_log::probe, &log, nullptr);
    gst_object_unref(pad);
    x.play();
    // Orientation 2 gives rotate-90 and 4 gives rotate-270, while 0 and 7 send no tag. Four
    // buffers and two tags make the six items waited for.
    for (uint32_t orientation : {2u, 0u, 4u, 7u})
        ASSERT_EQ(x.push(orientation, 0, 0, orientation), MMFW_PUSH_OK);
    ASSERT_TRUE(wait_for([&] { return log.size() == 6; }));
    EXPECT_EQ(log.items, (std::vector<std::string>{"tag rotate-90", "buffer", "buffer", "tag rotate-270", "buffer",
                                                    "buffer"}));
}

// Raw frames carry a video meta with their tight layout (chroma rounded up
// for odd sizes); a chunk too small for its frame is refused untouched.
TEST(appsrc_push, raw_frames_get_a_video_meta)
{
    // In I420 at 7x5 the luma plane takes 35 bytes, and each chroma plane is rounded up to 4x3 =
    // 12. The planes start at 0, 35 and 47 and the frame takes 59 bytes. I422 at 4x2 has chroma
    // planes of 2x2, so they start at 8 and 12.
    struct row {
        const char* name;
        uint32_t fourcc;
        uint32_t width, height;
        size_t bytes;
        GstVideoFormat format;
        std::vector<gsize> offsets;
        std::vector<gint> strides;
    } rows[] = {
        {"NV12 1280x720", netfourcc("NV12"), 1280, 720, 1280 * 720 * 3 / 2, GST_VIDEO_FORMAT_NV12, {0, 1280 * 720}, {1280, 1280}},
        {"I420 7x5", netfourcc("I420"), 7, 5, 59, GST_VIDEO_FORMAT_I420, {0, 35, 47}, {7, 4, 4}},
        {"I422 as Y42B", netfourcc("I422"), 4, 2, 16, GST_VIDEO_FORMAT_Y42B, {0, 8, 12}, {4, 2, 2}},
        {"BGRx 3x2", netfourcc("BGRx"), 3, 2, 24, GST_VIDEO_FORMAT_BGRx, {0}, {12}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        exchange x(RAW);
        x.play();
        const uint32_t fourcc = r.fourcc, size[2] = {r.width, r.height};
        // One byte short of the frame. The push answers MMFW_PUSH_FAILED without a release, so the
        // chunk is still the caller's and the bytes can be reassigned at once.
        x.bytes.assign(r.bytes - 1, 1);
        EXPECT_EQ(x.push(9, 0, 0, 0, 0, fourcc, size), MMFW_PUSH_FAILED);
        EXPECT_EQ(x.releases.count.load(), 0);
        x.bytes.assign(r.bytes, 1);
        ASSERT_EQ(x.push(1, 0, 0, 0, 0, fourcc, size), MMFW_PUSH_OK);
        GstSample* sample = x.pull();
        ASSERT_TRUE(sample);
        GstVideoMeta* meta = gst_buffer_get_video_meta(gst_sample_get_buffer(sample));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->format, r.format);
        EXPECT_EQ(meta->width, r.width);
        EXPECT_EQ(meta->height, r.height);
        ASSERT_EQ(meta->n_planes, r.offsets.size());
        for (size_t i = 0; i < r.offsets.size(); ++i) {
            EXPECT_EQ(meta->offset[i], r.offsets[i]) << "plane " << i;
            EXPECT_EQ(meta->stride[i], r.strides[i]) << "plane " << i;
        }
        gst_sample_unref(sample);
    }

    // The layout needs both the fourcc and the size. With either one absent the bytes are still
    // taken and delivered, just without a meta.
    exchange x(RAW);
    x.play();
    const uint32_t size[2] = {4, 4};
    ASSERT_EQ(x.push(1, 0, 0, 0, 0, MMFW_FOURCC_NONE, size), MMFW_PUSH_OK);
    ASSERT_EQ(x.push(2, 0, 0, 0, 0, netfourcc("I420"), nullptr), MMFW_PUSH_OK);
    for (int i = 0; i < 2; ++i) {
        GstSample* sample = x.pull();
        ASSERT_TRUE(sample);
        EXPECT_FALSE(gst_buffer_get_video_meta(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
}

// Every wrapped chunk is released once: also when GStreamer refuses the
// buffer, and with the copy flag from the private copy, which the caller's
// later writes do not reach.
TEST(appsrc_push, every_wrapped_chunk_is_released_once)
{
    exchange x(H264, true);
    x.play();
    ASSERT_EQ(x.push(1, 0, 0, 0, /*copy*/ 1), MMFW_PUSH_OK);
    // May run before the sink has drawn the chunk. The released data must still start with 0x5A at
    // another address, which shows that the copy was made during the push.
    std::fill(x.bytes.begin(), x.bytes.end(), 0x11);
    ASSERT_TRUE(wait_for([&] { return x.releases.count.load() == 1; }));
    EXPECT_NE(x.releases.data[0], x.bytes.data());
    EXPECT_EQ(x.releases.first_bytes[0], 0x5A);

    gst_app_src_end_of_stream(x.appsrc());
    // Here MMFW_PUSH_FAILED does come with a release, already made when push returns, because the
    // chunk had been wrapped and GStreamer dropped the buffer. A chunk refused before wrapping is
    // not released, so the result alone does not tell who owns it.
    EXPECT_EQ(x.push(2), MMFW_PUSH_FAILED);
    EXPECT_EQ(x.releases.count.load(), 2);
    EXPECT_EQ(x.releases.data[1], x.bytes.data());
    EXPECT_EQ(x.src->in_flight.load(), 0u);
    // pushed counts buffers that GStreamer accepted, so the failed one is not in it.
    EXPECT_EQ(x.src->pushed.load(), 1u);

    // Has data but a size of zero, which is refused before anything is wrapped.
    mmfw_frame empty{};
    empty.data = x.bytes.data();
    EXPECT_EQ(mmfw_appsrc_push(nullptr, 0, &empty, MMFW_FOURCC_NONE, nullptr, nullptr, nullptr), MMFW_PUSH_FAILED);
    EXPECT_EQ(mmfw_appsrc_push(x.src.get(), 0, &empty, MMFW_FOURCC_NONE, nullptr, nullptr, nullptr),
              MMFW_PUSH_FAILED);
    exchange other;
    EXPECT_EQ(mmfw_appsrc_push(other.sink.get(), 0, &empty, MMFW_FOURCC_NONE, nullptr, nullptr, nullptr),
              MMFW_PUSH_FAILED);
    EXPECT_EQ(x.releases.count.load(), 2);
}

// Pushes racing their releases on the streaming thread: every chunk taken
// is released once, none that was refused, and the in-flight count ends at
// zero, in either mode.
TEST(appsrc_push, releases_balance_pushes_while_streaming)
{
    for (uint32_t mode : {MMFW_APPSRC_WAIT_NEED_DATA, MMFW_APPSRC_ONE_IN_FLIGHT}) {
        SCOPED_TRACE(mode);
        exchange x(H264, true);
        x.src->appsrc_mode = mode;
        x.play();
        int taken = 0;
        // Refused chunks are not tried again, so how many are taken varies with timing. The checks
        // below therefore compare with taken and not with a fixed number.
        for (int i = 0; i < 500; ++i)
            taken += x.push(i) == MMFW_PUSH_OK;
        EXPECT_GT(taken, 0);
        ASSERT_TRUE(wait_for([&] { return x.releases.count.load() == taken; }));
        EXPECT_EQ(x.src->in_flight.load(), 0u);
        EXPECT_EQ(x.src->pushed.load(), static_cast<uint64_t>(taken));
        std::vector<uint64_t> tags = x.releases.seen();
        std::sort(tags.begin(), tags.end());
        // Releases are compared by tag. Once sorted, a chunk released twice would leave two equal
        // neighbours.
        EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()); // no chunk twice
    }
}

TEST(video_format_fourcc, table_both_ways)
{
    // 18 and 6 are plain GstVideoFormat numbers. The names differ between the two sides: I422
    // stands for Y42B and I444 for Y444. A format without an entry gives MMFW_FOURCC_NONE one way
    // and GST_VIDEO_FORMAT_UNKNOWN the other.
    EXPECT_EQ(mmfw_video_format_fourcc(18), netfourcc("I422"));
    EXPECT_EQ(mmfw_video_format_fourcc(6), MMFW_FOURCC_NONE);
    EXPECT_EQ(mmfw_video_format_fourcc(GST_VIDEO_FORMAT_NV61), netfourcc("NV61"));
    EXPECT_EQ(mmfw_fourcc_video_format(netfourcc("I444")), GST_VIDEO_FORMAT_Y444);
    EXPECT_EQ(mmfw_fourcc_video_format(netfourcc("YV16")), GST_VIDEO_FORMAT_UNKNOWN);
}

// What the appsink callbacks receive: copied out during the call.
struct sink_log {
    std::mutex lock;
    // Copies of the records. Their data pointers are not to be followed after the callback; the
    // bytes are kept in data at the same index.
    std::vector<mmfw_frame> chunks;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> sizes;
    struct caps_seen {
        uint32_t size[2];
        int32_t rate[2];
        uint32_t fourcc;
    };
    std::vector<caps_seen> caps;
    // calls counts caps callbacks and samples counts sample callbacks. Both are raised after the
    // entry is stored, so a test that waited for the count may read the entry.
    std::atomic<int> calls{0}, samples{0};

    static int on_sample(mmfw_element*, mmfw_frame* f, uint32_t size, uint64_t* context)
    {
        auto* self = reinterpret_cast<sink_log*>(context[0]);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->chunks.push_back(*f);
            self->data.emplace_back(f->data, f->data + f->size);
            self->sizes.push_back(size);
        }
        ++self->samples;
        return 0;
    }
    static int on_caps(mmfw_element*, const uint32_t size[2], const int32_t rate[2], uint32_t fourcc,
                       uint64_t* context)
    {
        auto* self = reinterpret_cast<sink_log*>(context[0]);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->caps.push_back({{size[0], size[1]}, {rate[0], rate[1]}, fourcc});
        }
        ++self->calls;
        return 0;
    }
    // Must be called before the pipeline plays, or early samples and caps could be missed. Both
    // callbacks get the same context, whose first word leads back to this log.
    void attach(mmfw_element* sink)
    {
        const uint64_t context[2] = {reinterpret_cast<uint64_t>(this), 0};
        ASSERT_EQ(mmfw_appsink_set_callbacks(sink, on_sample, context, on_caps, context), 0);
    }
};

TEST(appsink, chunks_carry_time_flags_orientation_and_bytes)
{
    exchange x;
    sink_log log;
    log.attach(x.sink.get());
    // The buffers pushed below carry no orientation of their own; the chunk's value comes from
    // this field of the sink wrapper.
    x.sink->orientation = 3;
    x.play();
    x.bytes = {1, 2, 3, 4, 5};
    ASSERT_EQ(x.push(1, MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP, 5 * MS), MMFW_PUSH_OK);
    ASSERT_EQ(x.push(2, 0), MMFW_PUSH_OK);
    ASSERT_TRUE(wait_for([&] { return log.samples.load() == 2; }));
    ASSERT_EQ(log.chunks.size(), 2u);
    const mmfw_frame& key = log.chunks[0];
    EXPECT_EQ(key.timestamp, 5 * MS);
    EXPECT_EQ(key.time2, MMFW_FRAME_NO_TIME);
    EXPECT_EQ(key.time3, MMFW_FRAME_NO_TIME);
    // The first buffer from a source also carries the discontinuity flag, so it is masked out. The
    // second chunk is expected to have no flags at all.
    EXPECT_EQ(key.flags & ~MMFW_FRAME_DISCONT, MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP);
    EXPECT_EQ(key.orientation, 3u);
    EXPECT_EQ(key.size, 5u);
    EXPECT_EQ(key.next, nullptr);
    // The size passed to the callback covers the record and its bytes: 56 for mmfw_frame (five
    // 8-byte fields besides data, or six in all, and two 4-byte ones) plus the 5 pushed.
    EXPECT_EQ(log.sizes[0], 5u + 56u);
    EXPECT_EQ(log.data[0], (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    const mmfw_frame& delta = log.chunks[1];
    EXPECT_EQ(delta.timestamp, MMFW_FRAME_NO_TIME);
    EXPECT_EQ(delta.flags, 0u);
    EXPECT_EQ(mmfw_appsink_set_callbacks(x.src.get(), nullptr, nullptr, nullptr, nullptr), -1);
}

// Caps as the caps callback reports them: "max-framerate" wins over
// "framerate"; missing fields give zeros and 'NONE'.
TEST(appsink, caps_callback)
{
    // A width without a height gives 0 for both, as in the RGB row, whose three-letter name is
    // padded with a space. Compressed caps without a format field keep their size and give
    // MMFW_FOURCC_NONE.
    struct row {
        const char* caps;
        uint32_t width, height;
        int32_t num, den;
        uint32_t fourcc;
    } rows[] = {
        {"video/x-raw,format=NV12,width=64,height=48,framerate=30/1,max-framerate=60/1", 64, 48, 60, 1,
         netfourcc("NV12")},
        {"video/x-raw,format=I420,width=7,height=5,framerate=25/2", 7, 5, 25, 2, netfourcc("I420")},
        {"video/x-raw,format=RGB,width=8", 0, 0, 0, 0, netfourcc("RGB ")},
        {"video/x-h264,width=8,height=6", 8, 6, 0, 0, MMFW_FOURCC_NONE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.caps);
        exchange x;
        sink_log log;
        log.attach(x.sink.get());
        GstCaps* caps = gst_caps_from_string(r.caps);
        // Caps set on the source travel ahead of the first buffer, so the sample reaching the sink
        // carries them. The source keeps its own reference, so the local one is dropped.
        gst_app_src_set_caps(x.appsrc(), caps);
        gst_caps_unref(caps);
        x.play();
        ASSERT_EQ(x.push(1), MMFW_PUSH_OK);
        ASSERT_TRUE(wait_for([&] { return log.calls.load() == 1; }));
        const auto& c = log.caps[0];
        EXPECT_EQ(c.size[0], r.width);
        EXPECT_EQ(c.size[1], r.height);
        EXPECT_EQ(c.rate[0], r.num);
        EXPECT_EQ(c.rate[1], r.den);
        EXPECT_EQ(c.fourcc, r.fourcc);
    }
}

// Memory whose allocator cannot map it.
GstMemory* unmappable_memory(gsize size)
{
    // Static, since a GType name can be registered just once per process. The single allocator
    // made from it below is kept for as long as the process runs.
    static GType type = [] {
        auto class_init = [](gpointer klass, gpointer) {
            GST_ALLOCATOR_CLASS(klass)->free = [](GstAllocator*, GstMemory* memory) { g_free(memory); };
        };
        auto init = [](GTypeInstance* instance, gpointer) {
            auto* a = GST_ALLOCATOR(instance);
            a->mem_type = "unmappable";
            // Returning null makes gst_memory_map fail, and with it the mapping of a buffer that
            // holds this memory.
            a->mem_map = [](GstMemory*, gsize, GstMapFlags) -> gpointer { return nullptr; };
            a->mem_unmap = [](GstMemory*) {};
            GST_OBJECT_FLAG_SET(a, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
        };
        return g_type_register_static_simple(GST_TYPE_ALLOCATOR, "MmfwTestUnmappable", sizeof(GstAllocatorClass),
                                             class_init, sizeof(GstAllocator), init, GTypeFlags(0));
    }();
    static auto* allocator = GST_ALLOCATOR(g_object_new(type, nullptr));
    auto* memory = g_new0(GstMemory, 1);
    // The arguments after the parent are the full size, alignment, offset and used size. The
    // struct comes from g_new0, which is why the class frees it with g_free.
    gst_memory_init(memory, GstMemoryFlags(0), allocator, nullptr, size, 0, 0, size);
    return memory;
}

TEST(appsink, unmappable_sample_reaches_only_the_caps_callback)
{
    exchange x;
    sink_log log;
    log.attach(x.sink.get());
    GstCaps* caps = gst_caps_from_string("video/x-h264,width=8,height=6");
    gst_app_src_set_caps(x.appsrc(), caps);
    gst_caps_unref(caps);
    x.play();
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, unmappable_memory(16));
    // Goes past mmfw_appsrc_push, which wraps plain bytes and could not carry this memory. appsrc
    // takes over the buffer, so it is not unreferenced here.
    ASSERT_EQ(gst_app_src_push_buffer(x.appsrc(), buffer), GST_FLOW_OK);
    ASSERT_TRUE(wait_for([&] { return log.calls.load() == 1; }));
    EXPECT_EQ(log.samples.load(), 0);
    EXPECT_EQ(log.caps[0].size[0], 8u);
}

} // namespace
