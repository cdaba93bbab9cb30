// Frame stamps for the mirror benchmarks: the capture time written into the
// picture as black and white blocks where a test source leaves it, read back
// from the decoded picture where a drawing sink takes it.
//
// A stamp is 56 bits in two rows of 28 blocks of 32 by 32 pixels from the
// top left corner: the capture time in microseconds of the monotonic clock
// (48 bits, most significant first) and a check byte. Blocks survive the
// encoder at mirror bit rates, a crop at the bottom and a scale that keeps
// the aspect ratio (the reader is told the source width).
//
// The hooks watch every element added to any bin of the process (a signal
// emission hook), so the product's pipelines are watched without reaching
// into them:
//   - a videotestsrc stamps each frame as it leaves;
//   - an appsink (the provider's) notes the time from capture to it of each
//     encoded sample whose time stamp a stamped frame had;
//   - on a captured screen, each step of a frame through the provider is
//     noted by its time stamp: the grab (ximagesrc, whose frame carries the
//     painted time), the live-rate element's output, the encoder's input
//     and output and the appsink; stage_medians() gives the medians from
//     the painting to each step;
//   - an appsrc that pushes video (the consumer's) notes when each time
//     stamp left it (the frame came whole out of the network);
//   - an avdec_h264 notes when each time stamp entered it (the frame was
//     received whole);
//   - a ximagesink reads the stamp of each frame that reaches it (decoded)
//     and reports it once drawn, as the line
//       frame <captured us> <received us> <decoded us> <drawn us> <pushed us>
//     (received and pushed are 0 where the decoder's input or an appsrc
//     was not seen);
//   - every frame that reaches a ximagesink is counted, stamps or not.
//
// Counting only the pictures that arrive (count_only, set before the
// consumer is built): each video buffer leaving an appsrc is a whole
// access unit as the network delivered it to the consumer; it is counted
// there and dropped, so nothing is decoded or drawn, and the video sinks
// change state without waiting for a first frame. A viewer then costs its
// receiving alone, as one on a machine of its own would look to the sender.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace framestamp {

constexpr int BLOCK = 32;
constexpr int PER_ROW = 28;
constexpr int BITS = 56;

inline uint8_t check_of(uint64_t us)
{
    uint8_t c = 0x5A;
    for (int i = 0; i < 6; ++i)
        c ^= static_cast<uint8_t>(us >> (8 * i));
    return c;
}

inline uint64_t bits_of(uint64_t us) { return ((us & 0xFFFFFFFFFFFFull) << 8) | check_of(us & 0xFFFFFFFFFFFFull); }

// Writes the stamp into an I420 frame (luma 235 or 16, neutral chroma) or
// a 32-bit RGB one, as a desktop's screen comes (white or black). False
// for another format or a frame too small.
inline bool write(GstVideoFrame* f, uint64_t us)
{
    const GstVideoFormat format = GST_VIDEO_FRAME_FORMAT(f);
    const bool rgb32 = GST_VIDEO_FORMAT_INFO_IS_RGB(f->info.finfo) && GST_VIDEO_FRAME_N_PLANES(f) == 1 &&
                       GST_VIDEO_FRAME_COMP_PSTRIDE(f, 0) == 4;
    if ((format != GST_VIDEO_FORMAT_I420 && !rgb32) || GST_VIDEO_FRAME_WIDTH(f) < PER_ROW * BLOCK ||
        GST_VIDEO_FRAME_HEIGHT(f) < 2 * BLOCK)
        return false;
    const uint64_t v = bits_of(us);
    for (int bit = 0; bit < BITS; ++bit) {
        const bool one = (v >> (BITS - 1 - bit)) & 1;
        const int x0 = (bit % PER_ROW) * BLOCK, y0 = (bit / PER_ROW) * BLOCK;
        if (rgb32) {
            auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(f, 0);
            for (int y = y0; y < y0 + BLOCK; ++y)
                std::memset(data + y * stride + x0 * 4, one ? 0xFF : 0x00, BLOCK * 4);
            continue;
        }
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(f, plane));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(f, plane);
            const uint8_t value = plane == 0 ? (one ? 235 : 16) : 128;
            for (int y = y0 >> shift; y < (y0 + BLOCK) >> shift; ++y)
                std::memset(data + y * stride + (x0 >> shift), value, BLOCK >> shift);
        }
    }
    return true;
}

// Reads a stamp from a frame whose first component is light where the
// blocks are white (YUV luma, or any grey in RGB), scaled from a source
// source_width wide. 0 when none is there or its check fails.
inline uint64_t read(const GstVideoFrame* f, int source_width)
{
    const double scale = static_cast<double>(GST_VIDEO_FRAME_WIDTH(f)) / source_width;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(f, 0));
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(f, 0), step = GST_VIDEO_FRAME_COMP_PSTRIDE(f, 0);
    uint64_t v = 0;
    for (int bit = 0; bit < BITS; ++bit) {
        const int x = static_cast<int>(((bit % PER_ROW) * BLOCK + BLOCK / 2) * scale);
        const int y = static_cast<int>(((bit / PER_ROW) * BLOCK + BLOCK / 2) * scale);
        if (x >= GST_VIDEO_FRAME_WIDTH(f) || y >= GST_VIDEO_FRAME_HEIGHT(f))
            return 0;
        v = (v << 1) | (data[y * stride + x * step] >= 128 ? 1 : 0);
    }
    const uint64_t us = v >> 8;
    return us && check_of(us) == static_cast<uint8_t>(v & 0xFF) ? us : 0;
}

// What the hooks report through; set before install().
struct watch {
    std::function<void(const std::string&)> emit;
    int source_width = 1920;
    std::mutex lock;
    std::map<uint64_t, uint64_t> received; // time stamp -> decoder input (us)
    std::map<uint64_t, uint64_t> captured; // time stamp -> stamp written (us)
    std::vector<uint64_t> encoded;         // capture to the provider's appsink (us), per frame
    uint64_t first_encoded = 0;            // when the first encoded video sample reached an appsink (us)
    bool aligned = false;                  // the appsink's time stamps are the captures' plus offset
    uint64_t offset = 0;
    std::vector<GstElement*> encoders;     // every x264enc and avdec_h264 seen (references)
    std::vector<GstElement*> decoders;
    std::map<uint64_t, uint64_t> pushed;   // time stamp -> out of the consumer's appsrc (us)
    std::vector<uint64_t> queued;          // buffers left in that appsrc as each video frame left it
    // A screen's frame through the provider, by its time stamp (us): painted
    // (read from the grabbed picture), grabbed, passed by the live-rate
    // element, into and out of the encoder, into the appsink.
    struct steps {
        uint64_t painted = 0, grabbed = 0, passed = 0, to_encoder = 0, encoded = 0, to_appsink = 0;
    };
    std::map<uint64_t, steps> provider_steps;
    std::vector<steps> provider_done; // frames that reached the appsink since the last stage_medians()
    uint64_t grabs = 0;                // frames out of ximagesrc since the last stage_medians()
    // Video frames since the last stage_medians() at each step, whether or
    // not their stamp was read: into the live-rate element, out of it, into
    // the encoder, out of it, out of a consumer's appsrc.
    enum step_count { INTO_LIVE_RATE, PASSED, INTO_ENCODER, ENCODED, OUT_OF_APPSRC, STEP_COUNTS };
    uint64_t counts[STEP_COUNTS] = {};
    // Per sink: the frame inside it.
    struct pending {
        uint64_t captured = 0, received = 0, decoded = 0, pushed = 0;
    };
    std::map<GstPad*, pending> inside;
    // Every frame that reached a ximagesink, stamped or not.
    std::atomic<uint64_t> to_sink{0};
    // Counting only: the video access units out of appsrcs, dropped there.
    std::atomic<bool> count_only{false};
    std::atomic<uint64_t> to_consumer{0};
    // The first of each step of a start (us, 0 before): an x264enc, an
    // avdec_h264 and a ximagesink added to a bin, a frame out of a video
    // source (ximagesrc, videotestsrc), a buffer into the decoder and out
    // of it, a frame into the sink; the buffers into decoders so far and by
    // the first frame into a sink.
    uint64_t encoder_added = 0, decoder_added = 0, sink_added = 0, first_capture = 0, first_input = 0,
             first_decoded = 0, first_to_sink = 0;
    uint64_t inputs = 0, inputs_by_sink = 0;
};

inline watch& current()
{
    static watch w;
    return w;
}

inline uint64_t now_us() { return static_cast<uint64_t>(g_get_monotonic_time()); }

// Stamps the first time a probed pad passed a buffer in *context.
inline GstPadProbeReturn on_first_buffer(GstPad*, GstPadProbeInfo*, gpointer context)
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    auto* first = static_cast<uint64_t*>(context);
    if (!*first)
        *first = now_us();
    return GST_PAD_PROBE_OK;
}

inline GstPadProbeReturn on_source_frame(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    if (b && caps && gst_video_info_from_caps(&vi, caps)) {
        b = gst_buffer_make_writable(b);
        GST_PAD_PROBE_INFO_DATA(info) = b;
        GstVideoFrame f;
        const uint64_t now = now_us();
        if (gst_video_frame_map(&f, &vi, b, GST_MAP_WRITE)) {
            write(&f, now);
            gst_video_frame_unmap(&f);
        }
        if (GST_BUFFER_PTS_IS_VALID(b)) {
            watch& w = current();
            std::lock_guard<std::mutex> hold(w.lock);
            w.captured[GST_BUFFER_PTS(b)] = now;
            while (w.captured.size() > 300)
                w.captured.erase(w.captured.begin());
        }
    }
    if (caps)
        gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
}

inline GstPadProbeReturn on_decoder_input(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (b && GST_BUFFER_PTS_IS_VALID(b)) {
        watch& w = current();
        std::lock_guard<std::mutex> hold(w.lock);
        w.received[GST_BUFFER_PTS(b)] = now_us();
        if (!w.first_input)
            w.first_input = w.received[GST_BUFFER_PTS(b)];
        ++w.inputs;
        while (w.received.size() > 300)
            w.received.erase(w.received.begin());
    }
    return GST_PAD_PROBE_OK;
}

// The stamp in a buffer on a pad (read() of its picture, from a source
// source_width wide: 0 for the picture's own width); 0 when none is there.
inline uint64_t read_pad(GstPad* pad, GstBuffer* b, int source_width)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    uint64_t us = 0;
    if (b && caps && gst_video_info_from_caps(&vi, caps)) {
        GstVideoFrame f;
        if (gst_video_frame_map(&f, &vi, b, GST_MAP_READ)) {
            us = read(&f, source_width ? source_width : GST_VIDEO_INFO_WIDTH(&vi));
            gst_video_frame_unmap(&f);
        }
    }
    if (caps)
        gst_caps_unref(caps);
    return us;
}

// Whether a pad's current caps are video ("video/...").
inline bool is_video(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const GstStructure* kind = caps && gst_caps_get_size(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    const bool video = kind && g_str_has_prefix(gst_structure_get_name(kind), "video/");
    if (caps)
        gst_caps_unref(caps);
    return video;
}

// Keeps the last 300 entries of a map by time stamp.
template <typename T> void trim(std::map<uint64_t, T>& m)
{
    while (m.size() > 300)
        m.erase(m.begin());
}

// A grabbed screen frame: its painted time from the stamp in the picture.
inline GstPadProbeReturn on_grab(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    const uint64_t now = now_us();
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const uint64_t painted = read_pad(pad, b, 0);
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    ++w.grabs;
    if (painted && b && GST_BUFFER_PTS_IS_VALID(b)) {
        w.provider_steps[GST_BUFFER_PTS(b)] = {painted, now};
        trim(w.provider_steps);
    }
    return GST_PAD_PROBE_OK;
}

// A later step of a grabbed frame: the member of steps it sets; where the
// element moves time stamps on by a constant (x264enc by its least time
// stamp), the step before it, whose first frame is the step's first, and
// the offset found from them (under the watch's lock).
struct step_probe {
    uint64_t watch::steps::*member;
    watch::step_count count; // on_step counts it; STEP_COUNTS for the appsink's, which nothing counts
    uint64_t watch::steps::*before = nullptr;
    bool aligned = false;
    uint64_t offset = 0;
};

// The grabbed frame of a step's time stamp; end() where none is.
inline std::map<uint64_t, watch::steps>::iterator step_of(watch& w, step_probe& s, uint64_t pts)
{
    if (s.before && !s.aligned)
        for (const auto& [at, st] : w.provider_steps)
            if (st.*s.before) {
                s.offset = pts - at;
                s.aligned = true;
                break;
            }
    if (s.before && !s.aligned)
        return w.provider_steps.end();
    auto it = w.provider_steps.find(pts - s.offset);
    return it != w.provider_steps.end() && (!s.before || it->second.*s.before) ? it : w.provider_steps.end();
}

// A video frame at a counted step (the step's index in the pointer).
inline GstPadProbeReturn on_count(GstPad*, GstPadProbeInfo*, gpointer step)
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    ++w.counts[GPOINTER_TO_INT(step)];
    return GST_PAD_PROBE_OK;
}

inline GstPadProbeReturn on_step(GstPad*, GstPadProbeInfo* info, gpointer probe)
{
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    auto& s = *static_cast<step_probe*>(probe);
    on_count(nullptr, nullptr, GINT_TO_POINTER(s.count));
    if (!b || !GST_BUFFER_PTS_IS_VALID(b))
        return GST_PAD_PROBE_OK;
    const uint64_t now = now_us();
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    auto it = step_of(w, s, GST_BUFFER_PTS(b));
    if (it != w.provider_steps.end())
        it->second.*s.member = now;
    return GST_PAD_PROBE_OK;
}

// The encoded video sample in the provider's appsink (its first is the
// encoder's first output): its frame is done.
inline void step_to_appsink(watch& w, GstBuffer* b, uint64_t now)
{
    static step_probe appsink{&watch::steps::to_appsink, watch::STEP_COUNTS, &watch::steps::encoded};
    auto it = step_of(w, appsink, GST_BUFFER_PTS(b));
    if (it == w.provider_steps.end())
        return;
    it->second.to_appsink = now;
    w.provider_done.push_back(it->second);
    w.provider_steps.erase(w.provider_steps.begin(), std::next(it));
}

// The medians from the painting to each step of the frames through the
// provider since the last call, and the grabs meanwhile, as "<frames>
// <grabs> <grabbed> <passed> <into the encoder> <encoded> <appsink>" (us),
// then the median of the buffers left in a consumer's appsrc as its video
// frames left it, then the video frames at each counted step (into the
// live-rate element, passed, into the encoder, encoded, out of an appsrc);
// starts a new count.
inline std::string stage_medians()
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    std::string out = std::to_string(w.provider_done.size()) + " " + std::to_string(w.grabs);
    for (uint64_t watch::steps::*m : {&watch::steps::grabbed, &watch::steps::passed, &watch::steps::to_encoder,
                                      &watch::steps::encoded, &watch::steps::to_appsink}) {
        std::vector<uint64_t> v;
        for (const watch::steps& st : w.provider_done)
            if (st.*m >= st.painted)
                v.push_back(st.*m - st.painted);
        std::sort(v.begin(), v.end());
        out += " " + std::to_string(v.empty() ? 0 : v[v.size() / 2]);
    }
    std::sort(w.queued.begin(), w.queued.end());
    out += " " + std::to_string(w.queued.empty() ? 0 : w.queued[w.queued.size() / 2]);
    for (uint64_t& n : w.counts) {
        out += " " + std::to_string(n);
        n = 0;
    }
    w.provider_done.clear();
    w.grabs = 0;
    w.queued.clear();
    return out;
}

// A video buffer leaving the consumer's appsrc: the frame came whole, and
// the buffers still queued behind it there (a standing queue).
inline GstPadProbeReturn on_pushed(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!b || !is_video(pad))
        return GST_PAD_PROBE_OK;
    if (current().count_only.load()) {
        current().to_consumer.fetch_add(1, std::memory_order_relaxed);
        return GST_PAD_PROBE_DROP;
    }
    if (!GST_BUFFER_PTS_IS_VALID(b))
        return GST_PAD_PROBE_OK;
    const uint64_t now = now_us();
    guint64 level = 0;
    if (GstElement* appsrc = gst_pad_get_parent_element(pad)) {
        g_object_get(appsrc, "current-level-buffers", &level, nullptr);
        gst_object_unref(appsrc);
    }
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    w.pushed[GST_BUFFER_PTS(b)] = now;
    trim(w.pushed);
    w.queued.push_back(level);
    ++w.counts[watch::OUT_OF_APPSRC];
    return GST_PAD_PROBE_OK;
}

// An encoded sample reaching the provider's appsink, matched to its stamped
// capture by time stamp.
inline GstPadProbeReturn on_encoded(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    // The provider's audio comes out of an appsink of its own, often first.
    if (b && is_video(pad) && GST_BUFFER_PTS_IS_VALID(b)) {
        const uint64_t now = now_us();
        watch& w = current();
        std::lock_guard<std::mutex> hold(w.lock);
        if (!w.first_encoded)
            w.first_encoded = now;
        step_to_appsink(w, b, now);
        // The provider's chain shifts time stamps by a constant: its first
        // sample is the first frame captured.
        if (!w.aligned && !w.captured.empty()) {
            w.offset = GST_BUFFER_PTS(b) - w.captured.begin()->first;
            w.aligned = true;
        }
        auto it = w.captured.find(GST_BUFFER_PTS(b) - w.offset);
        if (it != w.captured.end())
            w.encoded.push_back(now - it->second);
    }
    return GST_PAD_PROBE_OK;
}

// The median capture to appsink time of the frames so far (us) and their
// count, as "<count> <median>".
inline std::string encoded_median()
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    std::vector<uint64_t> v = w.encoded;
    std::sort(v.begin(), v.end());
    return std::to_string(v.size()) + " " + std::to_string(v.empty() ? 0 : v[v.size() / 2]);
}

// The frame is done with once the push into the sink returns.
inline GstPadProbeReturn on_sink_idle(GstPad* pad, GstPadProbeInfo*, gpointer)
{
    const uint64_t drawn = now_us();
    watch& w = current();
    watch::pending p;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        auto it = w.inside.find(pad);
        if (it == w.inside.end() || !it->second.captured)
            return GST_PAD_PROBE_OK;
        p = it->second;
        it->second = {};
    }
    w.emit("frame " + std::to_string(p.captured) + " " + std::to_string(p.received) + " " +
           std::to_string(p.decoded) + " " + std::to_string(drawn) + " " + std::to_string(p.pushed));
    return GST_PAD_PROBE_OK;
}

inline GstPadProbeReturn on_sink_frame(GstPad* pad, GstPadProbeInfo* info, gpointer)
{
    const uint64_t decoded = now_us();
    if (current().to_sink.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard<std::mutex> hold(current().lock);
        current().first_to_sink = decoded;
        current().inputs_by_sink = current().inputs;
    }
    // Counting alone (no stamps asked for): nothing to read or report.
    if (!current().emit)
        return GST_PAD_PROBE_OK;
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    const uint64_t captured = read_pad(pad, b, current().source_width);
    if (!captured)
        return GST_PAD_PROBE_OK;
    GstPad* upstream = gst_pad_get_peer(pad);
    if (!upstream)
        return GST_PAD_PROBE_OK;
    watch& w = current();
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        auto r = GST_BUFFER_PTS_IS_VALID(b) ? w.received.find(GST_BUFFER_PTS(b)) : w.received.end();
        auto q = GST_BUFFER_PTS_IS_VALID(b) ? w.pushed.find(GST_BUFFER_PTS(b)) : w.pushed.end();
        first = w.inside.find(upstream) == w.inside.end();
        w.inside[upstream] = {captured, r == w.received.end() ? 0 : r->second, decoded,
                              q == w.pushed.end() ? 0 : q->second};
    }
    // The idle probe runs after every push on the pad from now on.
    if (first)
        gst_pad_add_probe(upstream, GST_PAD_PROBE_TYPE_IDLE, &on_sink_idle, nullptr, nullptr);
    gst_object_unref(upstream);
    return GST_PAD_PROBE_OK;
}

inline void probe(GstElement* e, const char* pad_name, GstPadProbeCallback fn, gpointer data = nullptr)
{
    if (GstPad* pad = gst_element_get_static_pad(e, pad_name)) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, fn, data, nullptr);
        gst_object_unref(pad);
    }
}

inline void keep(std::vector<GstElement*>& list, GstElement* e)
{
    std::lock_guard<std::mutex> hold(current().lock);
    list.push_back(GST_ELEMENT(gst_object_ref(e)));
}

// Drops the references the hooks keep.
inline void release()
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    for (auto* list : {&w.encoders, &w.decoders}) {
        for (GstElement* e : *list)
            gst_object_unref(e);
        list->clear();
    }
}

inline gboolean on_element_added(GSignalInvocationHint*, guint n, const GValue* params, gpointer)
{
    if (n < 2)
        return TRUE;
    auto* e = GST_ELEMENT(g_value_get_object(&params[1]));
    GstElementFactory* factory = e ? gst_element_get_factory(e) : nullptr;
    const char* name = factory ? GST_OBJECT_NAME(factory) : "";
    {
        watch& w = current();
        std::lock_guard<std::mutex> hold(w.lock);
        uint64_t* first = std::strcmp(name, "x264enc") == 0      ? &w.encoder_added
                          : std::strcmp(name, "avdec_h264") == 0 ? &w.decoder_added
                          : std::strcmp(name, "ximagesink") == 0 ? &w.sink_added
                                                                 : nullptr;
        if (first && !*first)
            *first = now_us();
    }
    if (std::strcmp(name, "videotestsrc") == 0 || std::strcmp(name, "ximagesrc") == 0)
        probe(e, "src", &on_first_buffer, &current().first_capture);
    // The steps of a grabbed frame through the provider, each probe told
    // the member it sets.
    static step_probe passed{&watch::steps::passed, watch::PASSED},
        to_encoder{&watch::steps::to_encoder, watch::INTO_ENCODER},
        encoded{&watch::steps::encoded, watch::ENCODED, &watch::steps::to_encoder};
    if (std::strcmp(name, "videotestsrc") == 0) {
        probe(e, "src", &on_source_frame);
    } else if (std::strcmp(name, "ximagesrc") == 0) {
        probe(e, "src", &on_grab);
    } else if (std::strcmp(name, "liverate") == 0) {
        probe(e, "sink", &on_count, GINT_TO_POINTER(watch::INTO_LIVE_RATE));
        probe(e, "src", &on_step, &passed);
    } else if (std::strcmp(name, "appsrc") == 0) {
        probe(e, "src", &on_pushed);
    } else if (std::strcmp(name, "avdec_h264") == 0) {
        probe(e, "src", &on_first_buffer, &current().first_decoded);
        probe(e, "sink", &on_decoder_input);
        keep(current().decoders, e);
    } else if (std::strcmp(name, "ximagesink") == 0) {
        probe(e, "sink", &on_sink_frame);
        // No frame will come to preroll it.
        if (current().count_only.load())
            g_object_set(e, "async", FALSE, nullptr);
    } else if (std::strcmp(name, "appsink") == 0) {
        probe(e, "sink", &on_encoded);
    } else if (std::strcmp(name, "x264enc") == 0) {
        probe(e, "sink", &on_step, &to_encoder);
        probe(e, "src", &on_step, &encoded);
        keep(current().encoders, e);
    }
    return TRUE;
}

// Installs the hooks (GStreamer initialised first); once per process.
inline void install()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    gst_init(nullptr, nullptr);
    g_type_class_ref(GST_TYPE_BIN);
    g_signal_add_emission_hook(g_signal_lookup("element-added", GST_TYPE_BIN), 0, &on_element_added, nullptr,
                               nullptr);
}

// The playing encoder's (decoder's) writable properties that differ from
// their defaults, as a launch description's "name=value" words (enums and
// flags as numbers); the encoder's first: its input's width and height.
inline std::string properties(bool encoder)
{
    watch& w = current();
    std::lock_guard<std::mutex> hold(w.lock);
    GstElement* e = nullptr;
    for (GstElement* candidate : encoder ? w.encoders : w.decoders) {
        GstState state = GST_STATE_NULL;
        gst_element_get_state(candidate, &state, nullptr, 0);
        if (state == GST_STATE_PLAYING)
            e = candidate;
    }
    if (!e)
        return "";
    std::string text;
    if (encoder) {
        GstPad* pad = gst_element_get_static_pad(e, "sink");
        GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
        GstVideoInfo vi;
        if (caps && gst_video_info_from_caps(&vi, caps)) {
            text.append(" ").append(std::to_string(GST_VIDEO_INFO_WIDTH(&vi)));
            text.append(" ").append(std::to_string(GST_VIDEO_INFO_HEIGHT(&vi)));
        }
        if (caps)
            gst_caps_unref(caps);
        if (pad)
            gst_object_unref(pad);
    }
    guint n = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
    for (guint i = 0; i < n; ++i) {
        GParamSpec* s = specs[i];
        if (!(s->flags & G_PARAM_WRITABLE) || !(s->flags & G_PARAM_READABLE) || (s->flags & G_PARAM_CONSTRUCT_ONLY) ||
            std::strcmp(s->name, "name") == 0 || std::strcmp(s->name, "parent") == 0)
            continue;
        GValue v = G_VALUE_INIT;
        g_value_init(&v, s->value_type);
        g_object_get_property(G_OBJECT(e), s->name, &v);
        if (g_param_value_defaults(s, &v)) {
            g_value_unset(&v);
            continue;
        }
        if (G_VALUE_HOLDS_ENUM(&v)) {
            text += std::string(" ") + s->name + "=" + std::to_string(g_value_get_enum(&v));
        } else if (G_VALUE_HOLDS_FLAGS(&v)) {
            text += std::string(" ") + s->name + "=" + std::to_string(g_value_get_flags(&v));
        } else if (gchar* t = gst_value_serialize(&v)) {
            text += std::string(" ") + s->name + "=" + t;
            g_free(t);
        }
        g_value_unset(&v);
    }
    g_free(specs);
    return text;
}

// The user and system time of this process in milliseconds (/proc).
inline unsigned long long cpu_ms()
{
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f)
        return 0;
    char buf[1024] = {};
    const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = 0;
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    const char* p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return 0;
    return (ut + st) * 1000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
}

} // namespace framestamp
