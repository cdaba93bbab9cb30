// Consumers: pipeline building, pushes with flow control and rate advice,
// bus reports, stop and destruction.
#include "mmfw_consumer.h"

#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "mmfw_builders.h"
#include "mmfw_bus.h"
#include "mmfw_catalogue.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_init.h"
#include "mmfw_link.h"
#include "mmfw_names.h"
#include "mmfw_preset_util.h"
#include "mmfw_provider.h"
#include "mmfw_provider_chains.h"
#include "mmfw_steps.h"
#include "platform/wayland_display.h"
#include "runtime/netmem.h"
#include "runtime/netstep.h"
#include "runtime/nettime.h"

namespace {

// The least delay, in ns, for the sinks' ts-offset and for the queue thresholds: 66 ms, just under
// four frames at 60/1.
constexpr int64_t MIN_LATENCY = 66000000;
constexpr uint64_t DEFAULT_INTERVAL = 16666666; // ns per frame at 60/1
constexpr uint32_t LOWEST_RATE = 6;
constexpr uint64_t HOLD_MS = 3000;

bool value_set(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

// A configured rate the thresholds and the ceiling may use: both values
// set and a frame interval of at least 1 ns.
bool rate_usable(const uint32_t* rate)
{
    // The last test keeps the frame interval 10^9 x D / N from truncating to 0: N = 2000000000
    // with D = 1 would be half a nanosecond. The product fits 64 bits, because D is below 2^32.
    return rate && value_set(rate[0]) && value_set(rate[1]) && 1000000000ull * rate[1] >= rate[0];
}

// Computes nanoseconds x e / f in 128 bits and saturates, so a huge latency gives a huge level and
// not a small wrapped one. f must not be 0. 66000000 x 1 / 16666666 gives 3.
uint64_t scaled(uint64_t nanoseconds, uint64_t e, uint64_t f)
{
    unsigned __int128 v = static_cast<unsigned __int128>(nanoseconds) * e / f;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Runs fn on the consumer behind a handle. Callbacks from the bus and from element signals carry
// the handle and not the pointer, so a late call is resolved through the table rather than through
// an address it kept.
template <typename Fn>
int with_consumer(uint64_t handle, Fn fn)
{
    return nethandle_use<mmfw_consumer>(mmfw_pipeline_table(), handle, -1, fn);
}


void emit_bare_error() { mmfw_event_emit(MMFW_EVENT_ERROR, nullptr, 0, 0, 0); }

// The input's appsrc with the consumer's properties.
mmfw_element* input_appsrc(uint32_t flags, const char* caps, int format, uint64_t max_buffers)
{
    mmfw_element* src = mmfw_element_create_generic(MMFW_ROLE_APPSRC, flags, 1, nullptr, caps, nullptr, nullptr, 0, 0);
    if (src && !(mmfw_put(src, mmfw_property_bool("is-live", 1)) && mmfw_put(src, mmfw_property_int("stream-type", 0)) &&
                 mmfw_put(src, mmfw_property_uint64("max-bytes", 0)) &&
                 mmfw_put(src, mmfw_property_uint64("max-time", 0)) &&
                 mmfw_put(src, mmfw_property_int64("max-latency", -1)) &&
                 mmfw_put(src, mmfw_property_uint64("max-buffers", max_buffers)) &&
                 mmfw_put(src, mmfw_property_int("format", format))))
        mmfw_element_destroy(&src);
    return src;
}

// A decoder of the descriptor (copied into a full codec record).
mmfw_element* decoder(uint32_t flags, const uint8_t* descriptor, bool video)
{
    uint8_t audio[MMFW_CODEC_AUDIO_RECORD_SIZE] = {};
    uint8_t vid[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    uint8_t* record = video ? vid : audio;
    std::memcpy(record, descriptor, video ? MMFW_CODEC_VIDEO_SIZE : MMFW_CODEC_AUDIO_RECORD_SIZE);
    int id = video ? mmfw_video_codec_impl_id(flags, record) : mmfw_audio_codec_impl_id(flags, record);
    const char* factory = mmfw_codec_factory_name(MMFW_ROLE_DECODER, id, flags, record);
    return mmfw_element_create(nullptr, MMFW_ROLE_DECODER, id, flags, 1, factory,
                               video ? "video_decoder" : "audio_decoder", nullptr, MMFW_POSITION_NONE, nullptr,
                               video ? nullptr : audio, video ? vid : nullptr, 0,
                               mmfw_codec_read<int32_t>(record, MMFW_CODEC_API));
}

bool has_features(int32_t features, int32_t required)
{
    // The unset marker is tested first, since its bits could pass for features. A required mask of
    // 0 is met by any word that is set.
    return features != MMFW_FEATURES_UNSET && (features & required) == required;
}

bool is_memory_kind(int v) { return mmfw_memory_feature(v) != nullptr; }

// Prefers a memory kind, tried in the order of MMFW_MEMORY_KINDS and not of the store; it must be
// stored, accepted by the decoder and have the required features. Then come stored0 and stored1 if
// they are not memory kinds. If nothing fits, stored0 is used anyway. With a memory kind in
// stored0 that the decoder refuses and a plain one with the features in stored1, the answer is
// stored1.
int choose_backend(mmfw_element* dec, int stored0, int stored1, int32_t required)
{
    auto fits = [required](int b) { return has_features(mmfw_store_get_video_features(static_cast<uint32_t>(b)), required) || required == 0; };
    for (int kind : MMFW_MEMORY_KINDS) {
        if (kind != stored0 && kind != stored1)
            continue;
        char text[128];
        std::snprintf(text, sizeof text, "video/x-raw(memory:%s)", mmfw_memory_feature(kind));
        if (mmfw_element_accepts_format(dec, 1, text, MMFW_FOURCC_NONE) == 1 && fits(kind))
            return kind;
    }
    if (!is_memory_kind(stored0) && fits(stored0))
        return stored0;
    if (!is_memory_kind(stored1) && fits(stored1))
        return stored1;
    return stored0;
}

// The overlay a sink draws through: itself, or the first child of a bin.
GstVideoOverlay* overlay_of(GstElement* sink, bool* owned)
{
    *owned = false;
    if (GST_IS_VIDEO_OVERLAY(sink))
        return GST_VIDEO_OVERLAY(sink);
    // The lookup in a bin returns a new reference, which the caller must drop when owned is set; a
    // sink that is itself the overlay is only borrowed.
    if (GST_IS_BIN(sink))
        if (GstElement* child = gst_bin_get_by_interface(GST_BIN(sink), GST_TYPE_VIDEO_OVERLAY)) {
            *owned = true;
            return GST_VIDEO_OVERLAY(child);
        }
    return nullptr;
}

// Builds the video path: appsrc (left out for a muxed stream, which the demuxer feeds), decoder,
// converter, reform, balance, flip, sink. The elements are not created in that order, because the
// sink's factory and features decide about the flip, and the converter can be judged only when the
// elements after the decoder are known. An early return leaves what was built in the branch, to be
// torn down with the consumer.
int video_branch(mmfw_consumer* c)
{
    const mmfw_consumer_config& cfg = c->config;
    const uint32_t flags = cfg.flags & (MMFW_MEDIA_VIDEO | 0xFF0000u);
    const bool muxed = mmfw_flags_muxed(cfg.flags);
    mmfw_branch_builder chain(c->branches[MMFW_BRANCH_VIDEO]);
    const int kind = mmfw_store_get_backend("frmwrk.vid.cons.pipe", 0);
    if (kind == 0)
        return netresult_failed;
    c->sink_kind = kind;
    const int32_t sink_features = mmfw_store_get_video_features(static_cast<uint32_t>(kind));
    const bool rotates = has_features(sink_features, 0x04);
    if (!muxed) {
        const uint32_t codec = mmfw_flags_video_codec(flags);
        const char* type = codec == MMFW_VIDEO_JPEG ? "image" : "video";
        const char* name = mmfw_media_subtype_name(flags);
        if (!name)
            return netresult_failed;
        char caps[MMFW_TEXT_SIZE];
        int n = std::snprintf(caps, sizeof caps, "%s/%s", type, name);
        const netvideo_mode& m = cfg.video_format;
        const uint32_t rate[2] = {m.rate_num, m.rate_den};
        // A framerate of 0/1 declares a variable rate, and the configured rate is only the upper
        // bound. For 1280 x 720 at 30/1 the group ends in max-framerate=(fraction)30/1. If one
        // value is unset the whole group is left out.
        if (value_set(m.width) && value_set(m.height) && rate_usable(rate))
            n += std::snprintf(caps + n, sizeof caps - n,
                               ", width=%u, height=%u, framerate=(fraction)0/1, max-framerate=(fraction)%u/%u",
                               m.width, m.height, m.rate_num, m.rate_den);
        const uint32_t fourcc = mmfw_codec_read<uint32_t>(cfg.video_codec, MMFW_CODEC_IN_FOURCC);
        // The peer sends whole access units: named, the parser passes each
        // on at once instead of holding it until the next start code.
        if (fourcc == netfourcc("H264") || fourcc == netfourcc("H265"))
            std::snprintf(caps + n, sizeof caps - n, ", stream-format=(string)byte-stream, alignment=(string)au");
        c->video.appsrc = chain.add(input_appsrc(flags, caps, 2, c->video.max_buffers));
        if (!c->video.appsrc)
            return netresult_failed;
    }
    mmfw_element* dec = chain.add(decoder(flags, cfg.video_codec, true));
    if (!dec)
        return netresult_failed;
    c->video_decoder = dec;
    if (dec->backend == 17) {
        dec->format_changed = &mmfw_consumer_on_format_changed;
        dec->format_changed_context[0] = c->handle;
        dec->format_changed_handler =
            g_signal_connect(dec->element, "format-changed", G_CALLBACK(mmfw_element_on_format_changed), dec);
    }
    const int stored0 = mmfw_store_get_backend("frmwrk.vid.cons.proc", 0);
    const int stored1 = mmfw_store_get_backend("frmwrk.vid.cons.proc", 1);
    if (stored0 == 0 || stored1 == 0)
        return netresult_failed;
    const int backend = choose_backend(dec, stored0, stored1, rotates ? 0 : 0x40);
    c->backend = backend;
    // The reform element exists only on GL, and the balance element only behind a reform. Code
    // that uses either must expect a null pointer.
    if ((cfg.display_flags & MMFW_DISPLAY_REFORM) && backend == MMFW_VAPI_GL) {
        c->reform = chain.add(mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, MMFW_VIDEO_REFORM, flags, 1,
                                                  mmfw_transform_factory_name(MMFW_VIDEO_REFORM, backend),
                                                  "video_reform", nullptr, MMFW_POSITION_NONE, nullptr, nullptr,
                                                  nullptr, 0, backend));
        if (c->reform && (cfg.display_flags & MMFW_DISPLAY_BALANCE))
            c->balance = chain.add(mmfw_element_create(
                nullptr, MMFW_ROLE_TRANSFORM, MMFW_VIDEO_COLOR_BALANCE, flags, 1,
                mmfw_transform_factory_name(MMFW_VIDEO_COLOR_BALANCE, backend), "video_color_balance", nullptr,
                MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0, backend));
        if (chain.failed)
            return netresult_failed;
    }
    mmfw_element* sink = chain.add(mmfw_video_sink_create(kind));
    if (!sink)
        return netresult_failed;
    c->video_sink = sink;
    if (netstep_enabled()) {
        mmfw_mark_first_buffer(sink->element, "sink.first_video");
        mmfw_mark_first_drawn(sink->element, "sink.first_drawn");
    }
    const char* factory = sink->factory;
    if ((cfg.display_flags & MMFW_DISPLAY_REFORM) && (std::strcmp(factory, "d3d11videosink") == 0 || c->reform) &&
        !mmfw_put(sink, mmfw_property_bool("force-aspect-ratio", 0)))
        return netresult_failed;
    if (rotates) {
        if (std::strcmp(factory, "glimagesinkelement") == 0 || std::strcmp(factory, "d3d11videosink") == 0 ||
            std::strcmp(factory, "waylandsink") == 0 || std::strcmp(factory, "gtkwaylandsink") == 0) {
            if (!mmfw_put(sink, mmfw_property_int("rotate-method", 8)))
                return netresult_failed;
        } else if (std::strcmp(factory, "vaapisink") == 0 && !mmfw_put(sink, mmfw_property_int("rotation", 360))) {
            return netresult_failed;
        }
    } else if (has_features(mmfw_store_get_video_features(static_cast<uint32_t>(backend)), 0x40)) {
        c->flip = chain.insert_before(sink, mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, MMFW_VIDEO_FLIP, flags, 1,
                                                                mmfw_transform_factory_name(MMFW_VIDEO_FLIP, backend),
                                                                "video_flip", nullptr, MMFW_POSITION_NONE, nullptr,
                                                                nullptr, nullptr, 0, backend));
        if (!c->flip)
            return netresult_failed;
    }
    bool owned = false;
    if (GstVideoOverlay* overlay = overlay_of(sink->element, &owned)) {
        if (std::strncmp(factory, "fakesink", 8) != 0)
            mmfw_video_sink_set_output(GST_ELEMENT(overlay), kind, cfg.window, cfg.rect);
        if (owned)
            gst_object_unref(overlay);
        // The sink shows a buffer this much after its time stamp, which leaves room for late
        // arrivals. A configured 40 ms is raised to 66 ms; 120 ms stays.
        const int64_t offset = std::max<int64_t>(cfg.video_latency, MIN_LATENCY);
        // enable-last-sample replaces the preset's 0 because mmfw_consumer_push_frames reads the
        // sink's last sample; without it no lag is measured and no rate is advised.
        if (!mmfw_put(sink, mmfw_property_bool("sync", 1)) || !mmfw_put(sink, mmfw_property_int64("ts-offset", offset)) ||
            !mmfw_put(sink, mmfw_property_bool("enable-last-sample", 1)))
            return netresult_failed;
    } else if (GST_IS_BIN(sink->element) && !GST_IS_VIDEO_OVERLAY(sink->element) &&
               std::strncmp(factory, "fakesink", 8) != 0 && std::strcmp(factory, "autovideosink") != 0) {
        return netresult_failed; // a bin that draws through no overlay
    }
    // Post-processing right after the decoder where the chain cannot take
    // the decoder's output as it is.
    bool convert = backend == MMFW_VAPI_GL || backend == MMFW_VAPI_VULKAN || backend == MMFW_VAPI_D3D11 ||
                   (backend == MMFW_VAPI_LIBYUV && kind == 2) || kind == 19 || kind == 25 || kind == 26;
    // Each element is checked directly against the decoder's output. One that cannot link (0) is
    // enough to add the converter, and the rest are then skipped; a negative answer is an error.
    for (mmfw_element* next : {c->reform, c->flip, c->balance, sink}) {
        if (convert || !next)
            continue;
        int can = mmfw_element_can_link(dec, next, nullptr, nullptr);
        if (can < 0)
            return netresult_failed;
        convert = can == 0;
    }
    // Done last so that it lands directly behind the decoder, ahead of the elements added since.
    if (convert && !chain.insert_after(dec, mmfw_video_color_convert_create(flags, nullptr, "postproc", backend, 1)))
        return netresult_failed;
    return chain.failed ? netresult_failed : netresult_ok;
}

int audio_branch(mmfw_consumer* c)
{
    const mmfw_consumer_config& cfg = c->config;
    const uint32_t flags = cfg.flags & (MMFW_MEDIA_AUDIO | 0xFF00u);
    const uint32_t codec = mmfw_flags_audio_codec(flags);
    mmfw_branch_builder chain(c->branches[MMFW_BRANCH_AUDIO]);
    const char* name = mmfw_media_subtype_name(flags);
    if (!name)
        return netresult_failed;
    if (!mmfw_flags_muxed(cfg.flags)) {
        char caps[128];
        std::snprintf(caps, sizeof caps, "audio/%s", name);
        const bool with_caps = codec == 1 || codec == 4 || codec == 5 || codec == 6;
        c->audio.appsrc = chain.add(input_appsrc(flags, with_caps ? caps : nullptr, 3, c->audio.max_buffers));
        if (!c->audio.appsrc)
            return netresult_failed;
    }
    if (codec == MMFW_AUDIO_OPUS) {
        char caps[128];
        std::snprintf(caps, sizeof caps, "audio/%s, channel-mapping-family=0", name);
        if (!chain.add(mmfw_element_create_generic(MMFW_ROLE_CAPSFILTER, flags, 1, nullptr, caps, nullptr, nullptr, 0,
                                                   0)))
            return netresult_failed;
    }
    mmfw_element* dec = chain.add(decoder(flags, cfg.audio_codec, false));
    if (!dec)
        return netresult_failed;
    c->audio_decoder = dec;
    const int kind = mmfw_store_get_backend("frmwrk.aud.cons.pipe", 0);
    if (kind == 0)
        return netresult_failed;
    mmfw_element* sink = chain.add(mmfw_audio_sink_create(kind, flags, 1, "audio_preview_sink"));
    if (!sink || !mmfw_put(sink, mmfw_property_bool("sync", 1)) ||
        !mmfw_put(sink, mmfw_property_int64("ts-offset", std::max<int64_t>(cfg.audio_latency, MIN_LATENCY))))
        return netresult_failed;
    c->audio_sink = sink;
    // Sinks of kinds 2 and 3 get the converters without a check; for others they are added only
    // when the decoder cannot link to the sink.
    bool convert = kind == 2 || kind == 3;
    if (!convert) {
        int can = mmfw_element_can_link(dec, sink, nullptr, nullptr);
        if (can < 0)
            return netresult_failed;
        convert = can == 0;
    }
    if (convert) {
        // Both go directly before the sink, so the second lands behind the first: decoder,
        // convert, resample, sink.
        chain.insert_before(sink, mmfw_audio_convert_create(flags, "postproc_convert", 1));
        chain.insert_before(sink, mmfw_audio_resample_create(flags, "postproc_resample", 1));
    }
    return chain.failed ? netresult_failed : netresult_ok;
}

// Builds the head of a muxed stream, appsrc and demuxer. The demuxer's output pads appear only
// once it has seen the stream, so the video and audio branches stay unconnected here and are
// joined later by mmfw_consumer_on_pad_added.
int muxed_input(mmfw_consumer* c)
{
    const uint32_t f = c->config.flags;
    const uint32_t flags = f & (MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | MMFW_MEDIA_MUXED | 0xFF000000u);
    mmfw_branch_builder chain(c->branches[MMFW_BRANCH_MUXED]);
    mmfw_element* src = chain.add(input_appsrc(flags, nullptr, 2, std::max(c->audio.max_buffers, c->video.max_buffers)));
    if (!src)
        return netresult_failed;
    // A stream with audio is pushed through the audio input, and only one without it through the
    // video input. The other input has no appsrc, so mmfw_consumer_push_frames refuses frames for
    // it.
    c->muxed_appsrc = src;
    (mmfw_flags_audio(f) ? c->audio : c->video).appsrc = src;
    mmfw_element* demuxer = chain.add(mmfw_element_create_generic(MMFW_ROLE_DEMUXER, flags, 1, "demuxer", nullptr,
                                                                  nullptr, nullptr, 0, 0));
    if (!demuxer)
        return netresult_failed;
    demuxer->pad_added = &mmfw_consumer_on_pad_added;
    demuxer->pad_added_context[0] = c->handle;
    demuxer->pad_added_handler =
        g_signal_connect(demuxer->element, "pad-added", G_CALLBACK(mmfw_element_on_pad_added), demuxer);
    return netresult_ok;
}

uint64_t now_ms() { return nettime_mono_ms(); }

// The pipeline's running time; -1 while it has no clock.
int64_t running_time(mmfw_consumer* c)
{
    GstElement* pipeline = c->pipeline->element;
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock)
        return -1;
    // An unset base time, or one not yet reached, gives 0 and not -1, so the schedule still treats
    // the clock as present.
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    return GST_CLOCK_TIME_IS_VALID(now) && GST_CLOCK_TIME_IS_VALID(base) && now > base
               ? static_cast<int64_t>(now - base)
               : 0;
}

// The first released frame arms the evaluations, one second ahead. The exchange works only while
// next_eval is 0, so later releases change nothing and mmfw_consumer_push_frames moves the time
// on. The context holds the input's address itself, so the input must outlive the frames still
// queued.
void on_release(mmfw_element*, mmfw_frame*, uint64_t* context)
{
    auto* input = reinterpret_cast<mmfw_consumer_input*>(context[0]);
    uint64_t expected = 0;
    input->next_eval.compare_exchange_strong(expected, now_ms() + 1000);
}

uint64_t appsrc_level(mmfw_element* appsrc)
{
    guint64 level = 0;
    g_object_get(appsrc->element, "current-level-buffers", &level, nullptr);
    return level;
}

void advise(mmfw_consumer* c, mmfw_consumer_input* in, uint32_t rate)
{
    in->advised = rate;
    mmfw_event_rate event{};
    event.side = MMFW_SIDE_CONSUMER;
    event.name = c->config.video_name;
    event.rate_num = rate;
    event.rate_den = 1;
    mmfw_event_emit(MMFW_EVENT_RATE, &event, sizeof event, 0, 0);
}

void hold_and_reset(mmfw_consumer_input* in, uint64_t now)
{
    in->hold_until = now + HOLD_MS;
    in->growth_sum = in->consumed_sum = 0;
    in->evaluations = 0;
}

// One evaluation of the video input's flow (once a second).
void evaluate(mmfw_consumer* c, mmfw_consumer_input* in, uint64_t level, uint64_t pushed, uint64_t now)
{
    ++in->evaluations;
    // The unsigned difference wraps and the cast restores the sign: from 10 down to 4 buffers
    // gives -6.
    const int64_t growth = static_cast<int64_t>(level - in->last_level);
    in->growth_sum += growth;
    // What left the queue is what came in minus what stayed: 60 pushed with the queue 10 longer
    // means 50 consumed.
    in->consumed_sum += static_cast<int64_t>(pushed - in->last_pushed) - growth;
    const uint32_t rate[2] = {c->config.video_format.rate_num, c->config.video_format.rate_den};
    const int64_t ceiling = rate_usable(rate) ? rate[0] : 60;
    const int64_t average = in->consumed_sum / static_cast<int64_t>(in->evaluations);
    auto clamp = [&](int64_t r) { return static_cast<uint32_t>(r < LOWEST_RATE ? LOWEST_RATE : std::min(r, ceiling)); };
    int64_t advice = -1;
    // The queue is short and the hold is over, so a raise is tried: by 4 over the last advice, or
    // to the measured average if that is higher. An advised 20 becomes 30 with an average of 30,
    // and 24 with an average of 18. Without earlier advice the average plus 4 is used.
    if (level < in->resume_level && now >= in->hold_until) {
        advice = clamp(in->advised ? std::max<int64_t>(in->advised + 4, average) : average + 4);
        hold_and_reset(in, now);
    } else if (level >= in->nominal_level && in->latency_avg >= in->latency_threshold) {
        // The queue and the measured lag are both too high, so the advice falls to what is really
        // consumed: 30 with an average of 24 becomes 24. If the average is not below the last
        // advice, the old advice is sent again and neither the hold nor the sums are touched.
        uint32_t r = clamp(average);
        if (!in->advised || r < in->advised) {
            hold_and_reset(in, now);
            advice = r;
        } else {
            advice = in->advised;
        }
    }
    // Comes last so that it overrides both cases above: a queue this long gets the lowest rate
    // whatever the hold says.
    if (level >= in->critical_level) {
        advice = LOWEST_RATE;
        hold_and_reset(in, now);
    }
    if (advice >= 0)
        advise(c, in, static_cast<uint32_t>(advice));
}

// Differences and sums of time stamps that come from a peer, held inside
// the range: a stamp near either end of it must give a far-off schedule, not
// an overflow. The lowest value stays free for MMFW_ANCHOR_UNSET.
int64_t held(int64_t value, bool overflowed, bool upward)
{
    if (overflowed)
        return upward ? INT64_MAX : MMFW_ANCHOR_UNSET + 1;
    return std::max(value, MMFW_ANCHOR_UNSET + 1);
}

int64_t time_minus(int64_t a, int64_t b)
{
    int64_t r;
    const bool o = __builtin_sub_overflow(a, b, &r);
    // Subtracting a negative number can overflow only at the top and a positive one only at the
    // bottom, so the sign of b tells which end was passed.
    return held(r, o, b < 0);
}

int64_t time_plus(int64_t a, int64_t b)
{
    int64_t r;
    const bool o = __builtin_add_overflow(a, b, &r);
    return held(r, o, b > 0);
}

} // namespace

// Turns a peer's time stamp into a pipeline time. The lead is the stamp minus the arrival, the
// anchor is the lead of the least delayed frame, and the result is the stamp minus the anchor. In
// ms: stamp 5000 arriving at 1000 sets the anchor to 4000 and goes out at 1000. Stamp 5033
// arriving at 1050 has a lead of 3983, keeps the anchor and gets 1033, so the sender's spacing
// survives a late arrival.
uint64_t mmfw_consumer_schedule(mmfw_consumer_timing* t, int64_t sent, int64_t now, uint64_t last)
{
    if (now >= 0) {
        const int64_t lead = time_minus(sent, now);
        // A second whose least late frame was still behind the schedule by
        // more than the slack: the peer's clock or the path is slower than
        // the anchor says, and stays so. The anchor follows it.
        if (t->window_end != MMFW_ANCHOR_UNSET && now >= t->window_end) {
            // The anchor moves down only to the best lead of a finished window, and only if that
            // is lower by more than the slack, so one late frame cannot shift the schedule.
            if (t->window_best != MMFW_ANCHOR_UNSET && t->window_best < time_minus(t->anchor, MMFW_SCHEDULE_SLACK))
                t->anchor = t->window_best;
            t->window_end = MMFW_ANCHOR_UNSET;
        }
        if (t->window_end == MMFW_ANCHOR_UNSET) {
            t->window_end = time_plus(now, MMFW_SCHEDULE_WINDOW);
            t->window_best = lead;
        }
        t->window_best = std::max(t->window_best, lead);
        // Upwards the anchor moves at once: a frame with a larger lead would otherwise be
        // scheduled later than it arrived.
        if (t->anchor == MMFW_ANCHOR_UNSET || lead > t->anchor)
            t->anchor = lead;
    } else if (t->anchor == MMFW_ANCHOR_UNSET) {
        t->anchor = sent;
    }
    const int64_t at = time_minus(sent, t->anchor);
    // A stamp before the anchor counts as 0, and the result never falls below last, so the times
    // handed out do not go backwards.
    return std::max<uint64_t>(at > 0 ? static_cast<uint64_t>(at) : 0, last);
}

void mmfw_consumer_on_bus(mmfw_bus_thread*, const mmfw_bus_message* message, uint64_t* context)
{
    with_consumer(context[0], [&](mmfw_consumer* c) { return mmfw_event_on_bus(&c->events, message); });
}

// Sets the queue levels from the latency. At 60/1 and the floor of 66 ms, an interval of 16666666
// ns gives a nominal level of 3 buffers, resume 45, critical 51 and a maximum of 63. Audio, with
// no rate, gives 3, 38, 43 and 53 at the same floor. The gap between resume and maximum keeps a
// full queue closed until it has drained some way.
void mmfw_consumer_thresholds(mmfw_consumer_input* in, int64_t latency, const uint32_t* rate)
{
    const uint64_t l = static_cast<uint64_t>(std::max<int64_t>(latency, MIN_LATENCY));
    uint64_t e = 1, f = 20000000; // audio buffers count as 20 ms
    if (rate) {
        // Frames of 10^9 x D / N ns: with D = 1 this is 10^9 / N.
        const uint64_t interval = rate_usable(rate) ? 1000000000ull * rate[1] / rate[0] : 0;
        f = interval ? interval : DEFAULT_INTERVAL;
    }
    in->latency_threshold = l + 200000000;
    in->nominal_level = scaled(l, e, f);
    in->resume_level = scaled(l + 700000000, e, f);
    in->critical_level = scaled(l + 800000000, e, f);
    in->max_buffers = scaled(l + 1000000000, e, f);
}

// Works in a fixed order: handle, config, thresholds, pipeline, bus, branches. The handle must be
// stored early because the callbacks set up on the way carry it, and the thresholds must be there
// before the appsrcs are given max_buffers.
uint64_t mmfw_consumer_create(const mmfw_consumer_config* config)
{
    if (!config)
        return 0;
    if (mmfw_flags_video(config->flags))
        netstep_mark("consumer.create");
    const uint32_t f = config->flags;
    // Invalid flags answer 0, the failure every caller tests for.
    if (f == 0 || (!mmfw_flags_audio(f) && !mmfw_flags_video(f)) ||
        (mmfw_flags_audio(f) && (mmfw_flags_audio_codec(f) < 1 || mmfw_flags_audio_codec(f) > 6)) ||
        (mmfw_flags_video(f) && (mmfw_flags_video_codec(f) < 1 || mmfw_flags_video_codec(f) > 8)) ||
        (mmfw_flags_muxed(f) && (mmfw_flags_container(f) < 1 || mmfw_flags_container(f) > 7)))
        return 0;
    void* data = nullptr;
    uint64_t handle = nethandle_create(mmfw_pipeline_table(), sizeof(mmfw_consumer), &mmfw_consumer_destroy, &data);
    if (!handle)
        return 0;
    // Constructed inside memory that came from the handle table, which is why
    // mmfw_consumer_destroy calls the destructor by hand and does not free.
    auto* c = new (data) mmfw_consumer();
    c->handle = handle;
    c->state.store(MMFW_PIPELINE_CREATED);
    c->config = *config;
    netxid_from_str(&c->signal_name, MMFW_PIPELINE_SIGNAL);
    for (mmfw_consumer_input* in : {&c->audio, &c->video}) {
        in->base = MMFW_FRAME_NO_TIME;
        // The first frame an input takes must be a key frame, since only a key frame clears
        // wait_key.
        in->wait_key.store(1);
    }
    mmfw_consumer_thresholds(&c->audio, config->audio_latency, nullptr);
    const uint32_t rate[2] = {config->video_format.rate_num, config->video_format.rate_den};
    mmfw_consumer_thresholds(&c->video, config->video_latency, rate);
    c->events.side = MMFW_SIDE_CONSUMER;
    c->events.flags = f;
    c->events.audio_name = config->audio_name;
    c->events.video_name = config->video_name;
    char name[64];
    std::snprintf(name, sizeof name, "consumer_pipeline_%08X", f);
    c->pipeline = mmfw_element_create(nullptr, MMFW_ROLE_PIPELINE, 0, f, 1, name, name, nullptr, MMFW_POSITION_NONE,
                                      nullptr, nullptr, nullptr, 0, 0);
    const uint64_t context[2] = {handle, 0};
    if (!c->pipeline || !(c->bus = mmfw_bus_thread_start(c->pipeline, &mmfw_consumer_on_bus, context)) ||
        mmfw_consumer_build_branches(c) != 0) {
        // Nothing of a failed consumer outlives the call: its pipeline and
        // bus thread are gone when the caller hears of the failure.
        nethandle_release(mmfw_pipeline_table(), handle);
        nethandle_wait_gone(mmfw_pipeline_table(), handle);
        return 0;
    }
    if (mmfw_flags_video(f))
        netstep_mark("consumer.built");
    return handle;
}

// The index k is at once the kind and the place of a branch: 0 audio, 1 video, 2 muxed. The wanted
// branches are created first, then filled, then assembled and linked as a whole.
int mmfw_consumer_build_branches(mmfw_consumer* c)
{
    const uint32_t f = c->config.flags;
    const bool kinds[3] = {mmfw_flags_audio(f), mmfw_flags_video(f), mmfw_flags_muxed(f)};
    for (int k = 0; k < 3; ++k)
        if (kinds[k] && !(c->branches[k] = mmfw_branch_create(k)))
            return netresult_failed;
    if ((kinds[2] && muxed_input(c) != 0) || (kinds[1] && video_branch(c) != 0) || (kinds[0] && audio_branch(c) != 0))
        return netresult_failed;
    mmfw_assembly a{};
    a.side = MMFW_ASSEMBLE_CONSUMER;
    a.pipeline = c->pipeline;
    for (int k = 0; k < 3; ++k)
        a.branches[k] = c->branches[k];
    mmfw_element** remembered[] = {&c->audio_sink, &c->audio_decoder, &c->audio.appsrc, &c->reform,
                                   &c->video_sink, &c->balance,       &c->flip,         &c->video_decoder,
                                   &c->video.appsrc, &c->muxed_appsrc};
    size_t i = 0;
    for (mmfw_element** slot : remembered)
        a.remembered[i++] = slot;
    if (mmfw_branches_assemble(&a) != 0 || mmfw_branches_link(&a) != 0)
        return netresult_failed;
    mmfw_element* parts[MMFW_EVENT_SLOTS] = {c->audio.appsrc, c->video.appsrc, c->audio_decoder,
                                             c->video_decoder, c->audio_sink, c->video_sink};
    std::memcpy(c->events.parts, parts, sizeof parts);
    return netresult_ok;
}

// Sends a list of frames one by one, dropping what cannot be used. A drop sets discont_next, which
// marks the next frame as a discontinuity, which in turn makes the input wait for a key frame: one
// lost frame costs everything up to the next key. Dropped frames do not fail the call; a missing
// time stamp or a negative push result ends it, with the earlier frames already handled.
int mmfw_consumer_push_frames(mmfw_consumer* c, int media, const mmfw_frame* first)
{
    if (!c || !c->pipeline || (media != 0 && media != 1))
        return netresult_failed;
    mmfw_consumer_input* in = media == 0 ? &c->audio : &c->video;
    if (!in->appsrc || mmfw_element_get_state(in->appsrc) != 4)
        return netresult_failed;
    const uint64_t release_context[2] = {reinterpret_cast<uintptr_t>(in), 0};
    if (media == 1)
        netstep_mark_first("consumer.first_video", c->handle);
    for (const mmfw_frame* f = first; f; f = f->next) {
        mmfw_frame copy = *f;
        copy.next = nullptr;
        if (in->discont_next.load())
            copy.flags |= MMFW_FRAME_DISCONT;
        if (!(copy.flags & MMFW_FRAME_TIMESTAMP)) {
            in->discont_next.store(1);
            return netresult_failed;
        }
        // A frame stamped before the base starts a new timeline: it waits
        // for a key frame like any discontinuity and is then rebased.
        if (in->base != MMFW_FRAME_NO_TIME && copy.timestamp < in->base) {
            copy.flags |= MMFW_FRAME_DISCONT;
            in->rebase.store(1);
        }
        // The discontinuity is handled before the key flag, so a key frame that is itself marked
        // as one still passes.
        if (copy.flags & MMFW_FRAME_DISCONT)
            in->wait_key.store(1);
        if (copy.flags & MMFW_FRAME_KEY)
            in->wait_key.store(0);
        uint64_t level = appsrc_level(in->appsrc);
        // A full queue reopens only below the resume level, not at the first free place: with the
        // 60/1 numbers its limit is 63 and it opens again below 45.
        if (in->queue_full.load() && level < in->resume_level)
            in->queue_full.store(0);
        if (in->wait_key.load() || in->queue_full.load()) {
            in->discont_next.store(1);
            continue;
        }
        // A restarted timeline is scheduled afresh from its first frame,
        // which goes out at its arrival and never before the last one sent.
        if (in->base == MMFW_FRAME_NO_TIME)
            in->base = copy.timestamp;
        // The request may stem from an earlier frame that was dropped; it is carried out by the
        // first frame to get this far. last_pts is not reset, which is what holds the new timeline
        // behind the old one.
        if (in->rebase.exchange(0)) {
            in->base = copy.timestamp;
            in->timing = mmfw_consumer_timing{};
        }
        level = appsrc_level(in->appsrc);
        const uint64_t pushed = in->appsrc->pushed.load();
        copy.timestamp = mmfw_consumer_schedule(&in->timing, static_cast<int64_t>(copy.timestamp), running_time(c),
                                                in->last_pts);
        int r = mmfw_appsrc_push(in->appsrc, 1, &copy, MMFW_FOURCC_NONE, nullptr, &on_release, release_context);
        if (r < 0) {
            in->discont_next.store(1);
            return r;
        }
        if (r > 0) {
            in->queue_full.store(1);
            in->discont_next.store(1);
        } else {
            in->discont_next.store(0);
            in->last_pts = copy.timestamp;
        }
        if (media != 1 || !c->video_sink)
            continue;
        bool measured = false;
        GstSample* sample = nullptr;
        // Not every sink has the property, and reading one that does not exist would raise a
        // GObject warning.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(c->video_sink->element), "last-sample"))
            g_object_get(c->video_sink->element, "last-sample", &sample, nullptr);
        if (sample) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
                const uint64_t lag = copy.timestamp - GST_BUFFER_PTS(buffer);
                // Halves the distance to the new value each time: 100 ms followed by a lag of 200
                // ms gives 150 ms. 0 stands for no measurement yet.
                in->latency_avg = in->latency_avg == 0 ? lag : (lag + in->latency_avg) / 2;
                measured = true;
            }
            gst_sample_unref(sample);
        }
        const uint64_t now = now_ms();
        const uint64_t next = in->next_eval.load();
        // Needs a lag measured for this frame and a clock armed by on_release; 0 means that no
        // frame was released yet.
        if (measured && next && now >= next) {
            evaluate(c, in, level, pushed, now);
            in->last_pushed = pushed;
            in->last_level = level;
            in->next_eval.store(now + 1000);
        }
    }
    return netresult_ok;
}

int mmfw_consumer_stop(uint64_t handle)
{
    return with_consumer(handle, [](mmfw_consumer* c) {
        // The exchange lets one caller through; a second stop finds the state already set and
        // answers 0 without touching the pipeline.
        if (c->state.exchange(MMFW_PIPELINE_STOPPED) == MMFW_PIPELINE_STOPPED)
            return 0;
        c->events.stopped.store(1);
        if (!c->pipeline)
            return 0;
        if (c->config.display_flags & MMFW_DISPLAY_BALANCE) {
            mmfw_element* target = c->balance;
            if (!target && c->video_sink &&
                (std::strcmp(c->video_sink->factory, "xvimagesink") == 0 ||
                 std::strcmp(c->video_sink->factory, "v4l2sink") == 0))
                target = c->video_sink;
            if (target) {
                const mmfw_balance_value half{0, 0, 100, 50}, hue{0, -50, 50, 0};
                for (const char* channel : {"BRIGHTNESS", "CONTRAST", "SATURATION"})
                    mmfw_element_color_balance_set(target, channel, &half);
                mmfw_element_color_balance_set(target, "HUE", &hue);
            }
        }
        mmfw_element_stop(c->pipeline);
        return 0;
    });
}

// Joins a new demuxer pad to its branch, chosen by the pad's name, through a live queue made here.
// A pad that names neither kind, or a kind without a branch, is reported as an error event.
void mmfw_consumer_on_pad_added(mmfw_element* demuxer, const char* pad_name, uint64_t* context)
{
    with_consumer(context[0], [&](mmfw_consumer* c) {
        const int kind = std::strstr(pad_name, "video") ? MMFW_BRANCH_VIDEO
                         : std::strstr(pad_name, "audio") ? MMFW_BRANCH_AUDIO
                                                          : -1;
        mmfw_branch* b = kind >= 0 ? c->branches[kind] : nullptr;
        // The stream enters at the head of the branch: the parser where it
        // comes first (H.264), else what stands before it (the Opus caps
        // filter, already linked to its parser).
        mmfw_branch_node* parser = nullptr;
        mmfw_branch_node* sink = nullptr;
        for (mmfw_branch_node* n = b ? b->first : nullptr; n; n = n->next) {
            if (!parser && n->element->role == MMFW_ROLE_PARSER)
                parser = n;
            if (!sink && n->element->role == MMFW_ROLE_PREVIEW_SINK)
                sink = n;
        }
        if (parser)
            parser = b->first;
        if (!parser || !sink) {
            emit_bare_error();
            return 0;
        }
        mmfw_element* queue = mmfw_element_create_generic(MMFW_ROLE_LIVE_QUEUE, parser->element->flags, 1, nullptr,
                                                          nullptr, nullptr, nullptr, 0, 0);
        mmfw_branch_node* node = queue ? netmem_new<mmfw_branch_node>() : nullptr;
        if (!node) {
            mmfw_element_destroy(&queue);
            emit_bare_error();
            return 0;
        }
        // Becomes the new head of the branch list, so that the teardown, which is given the
        // branches, finds it too.
        node->element = queue;
        node->next = parser;
        node->prev = parser->prev;
        (parser->prev ? parser->prev->next : b->first) = node;
        parser->prev = node;
        // Elements must share a bin before they can be linked. The queue is connected to the
        // branch before the demuxer is connected to it, and it is started by hand because it joins
        // after the pipeline was set up.
        if (mmfw_pipeline_add_element(c->pipeline, queue) != 0 || mmfw_element_link(queue, parser->element) != 0 ||
            mmfw_element_link(demuxer, queue) != 0 ||
            gst_element_set_state(queue->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_set_state(sink->element->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            emit_bare_error();
        return 0;
    });
}

// Reports that the decoded size is not the configured one, and only when a reform was asked for.
int mmfw_consumer_on_format_changed(mmfw_element*, int* size, int*, uint64_t* context)
{
    return with_consumer(context[0], [&](mmfw_consumer* c) {
        const mmfw_consumer_config& cfg = c->config;
        if (!(cfg.display_flags & MMFW_DISPLAY_REFORM) ||
            (static_cast<uint32_t>(size[0]) == cfg.video_format.width &&
             static_cast<uint32_t>(size[1]) == cfg.video_format.height))
            return 0;
        mmfw_event_resized event{};
        event.side = MMFW_SIDE_CONSUMER;
        auto named = [](const netxid& n) {
            return std::any_of(std::begin(n.raw), std::end(n.raw), [](uint8_t b) { return b != 0; });
        };
        if (named(cfg.audio_name))
            event.name = cfg.audio_name;
        else if (named(cfg.video_name))
            event.name = cfg.video_name;
        event.audio_flags = cfg.audio_flags;
        event.video_flags = cfg.display_flags & ~MMFW_DISPLAY_REFORM;
        mmfw_event_emit(MMFW_EVENT_RESIZED, &event, sizeof event, 0, 0);
        return 0;
    });
}

void mmfw_consumer_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* c = static_cast<mmfw_consumer*>(data);
    if (!c)
        return;
    // The teardown comes first because frames still queued in an appsrc carry the address of an
    // input inside this object for their release callback.
    mmfw_pipeline_teardown(&c->pipeline, c->branches, &c->bus);
    c->~mmfw_consumer();
}
