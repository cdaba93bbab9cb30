#include "mmfw_frame.h"

#include <gst/video/video.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mmfw_libyuv.h"
#include "video_format_fourcc.h"
#include "runtime/netmem.h"

namespace {

// What a pushed buffer carries to its release: one per wrapped chunk.
struct alignas(64) push_record {
    int32_t copy;           // 1 when frame.data is a private copy
    mmfw_frame frame;       // the caller's chunk (data redirected to the copy)
    mmfw_element* appsrc;
    mmfw_release_fn release;
    uint64_t context[2];    // the caller's release context, zero when none
};

const char* const orientation_texts[] = {"rotate-0", "rotate-90", "rotate-180", "rotate-270"};

// A 64-byte-aligned private copy of size bytes; only the padding after them
// is zeroed, the rest is written once by the copy. Freed with std::free.
uint8_t* copy_block(const uint8_t* bytes, uint64_t size)
{
    constexpr uint64_t align = 64;
    if (size > SIZE_MAX - align)
        return nullptr;
    const size_t rounded = (size + align - 1) & ~(align - 1);
    auto* block = static_cast<uint8_t*>(std::aligned_alloc(align, rounded));
    if (block) {
        std::memcpy(block, bytes, size);
        std::memset(block + size, 0, rounded - size);
    }
    return block;
}

// True when a maximum of the appsrc's queue is set and its level reached it:
// bytes first, then buffers, then time.
bool queue_full(GstAppSrc* src)
{
    guint64 max = gst_app_src_get_max_bytes(src);
    if (max && gst_app_src_get_current_level_bytes(src) >= max)
        return true;
    max = gst_app_src_get_max_buffers(src);
    if (max && gst_app_src_get_current_level_buffers(src) >= max)
        return true;
    max = gst_app_src_get_max_time(src);
    return max && gst_app_src_get_current_level_time(src) >= max;
}

// The video meta of a raw frame: its format and tight plane layout, with
// offsets from the start of the chunk. False when the chunk describes no
// raw frame (no FourCC, no size, a format outside the table).
struct raw_layout {
    GstVideoFormat format;
    uint32_t width, height;
    int32_t planes;
    gsize offsets[GST_VIDEO_MAX_PLANES];
    gint strides[GST_VIDEO_MAX_PLANES];
    uint64_t bytes;
};

bool describe_raw(uint32_t fourcc, const uint32_t* size, raw_layout* out)
{
    if (fourcc == MMFW_FOURCC_NONE || !size || size[0] == 0 || size[1] == 0 || size[0] == ~0u || size[1] == ~0u)
        return false;
    out->format = mmfw_fourcc_video_format(fourcc);
    if (out->format == GST_VIDEO_FORMAT_UNKNOWN)
        return false;
    const mmfw_size s{size[0], size[1]};
    mmfw_libyuv_plane planes[4];
    if (mmfw_libyuv_get_planes(fourcc, &s, nullptr, planes, &out->planes) != 0)
        return false;
    out->width = size[0];
    out->height = size[1];
    for (int i = 0; i < GST_VIDEO_MAX_PLANES; ++i) {
        out->offsets[i] = i < out->planes ? reinterpret_cast<uintptr_t>(planes[i].data) : 0;
        out->strides[i] = i < out->planes ? planes[i].stride : 0;
    }
    out->bytes = mmfw_libyuv_build_output_buffer_size(fourcc, &s);
    return out->bytes != 0;
}

GstEvent* orientation_tag(uint32_t orientation)
{
    GstTagList* tags = gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, mmfw_orientation_tag(orientation), nullptr);
    return gst_event_new_tag(tags);
}

} // namespace

void mmfw_appsrc_buffer_release(gpointer data)
{
    auto* r = static_cast<push_record*>(data);
    if (r->appsrc)
        r->appsrc->in_flight.fetch_sub(1);
    if (r->release)
        r->release(r->appsrc, &r->frame, r->context);
    if (r->copy) {
        std::free(r->frame.data);
    }
    netmem_delete(&r);
}

GstVideoFormat mmfw_fourcc_video_format(uint32_t fourcc)
{
    // The element layer's one rule, read backwards over GStreamer's raw formats.
    if (fourcc == MMFW_FOURCC_NONE)
        return GST_VIDEO_FORMAT_UNKNOWN;
    guint count = 0;
    const GstVideoFormat* formats = gst_video_formats_raw(&count);
    for (guint i = 0; i < count; ++i)
        if (mmfw_video_format_to_fourcc(formats[i]) == fourcc)
            return formats[i];
    return GST_VIDEO_FORMAT_UNKNOWN;
}

uint32_t mmfw_video_format_fourcc(int format)
{
    return mmfw_video_format_to_fourcc(static_cast<GstVideoFormat>(format));
}

const char* mmfw_orientation_tag(uint32_t orientation)
{
    return orientation >= 1 && orientation <= 4 ? orientation_texts[orientation - 1] : nullptr;
}

uint32_t mmfw_orientation_from_tag(const char* text)
{
    for (uint32_t i = 0; text && i < 4; ++i)
        if (std::strcmp(text, orientation_texts[i]) == 0)
            return i + 1;
    return 0;
}

int mmfw_appsrc_push(mmfw_element* appsrc, int copy, const mmfw_frame* frame, uint32_t fourcc,
                     const uint32_t* size, mmfw_release_fn release, const uint64_t* context)
{
    if (!appsrc || !appsrc->element || !GST_IS_APP_SRC(appsrc->element) || !frame || !frame->data ||
        frame->size == 0)
        return MMFW_PUSH_FAILED;
    raw_layout raw{};
    const bool is_raw = describe_raw(fourcc, size, &raw);
    // A meta promising more bytes than the chunk holds would have readers
    // run past its end.
    if (is_raw && raw.bytes > frame->size)
        return MMFW_PUSH_FAILED;

    // A chunk the appsrc does not take stays the caller's: it answers "full"
    // and gets no release, so the caller can hold it, retry or count a drop.
    GstAppSrc* src = GST_APP_SRC(appsrc->element);
    if ((appsrc->appsrc_mode & MMFW_APPSRC_WAIT_NEED_DATA) && appsrc->data_wanted.load() == 0)
        return MMFW_PUSH_FULL;
    if ((appsrc->appsrc_mode & MMFW_APPSRC_ONE_IN_FLIGHT) && appsrc->in_flight.load() != 0)
        return MMFW_PUSH_FULL;
    if (queue_full(src))
        return MMFW_PUSH_FULL;

    auto* r = netmem_new<push_record>();
    if (!r)
        return MMFW_PUSH_FAILED;
    r->frame = *frame;
    r->frame.next = nullptr;
    r->release = release;
    if (context)
        std::memcpy(r->context, context, sizeof r->context);
    if (copy) {
        r->frame.data = copy_block(frame->data, frame->size);
        if (!r->frame.data) {
            netmem_delete(&r);
            return MMFW_PUSH_FAILED;
        }
        r->copy = 1;
    }
    // Counted before the buffer exists: its release may come on another
    // thread before the push returns, and a refused buffer is released too.
    if (appsrc->appsrc_mode & MMFW_APPSRC_ONE_IN_FLIGHT) {
        uint64_t none = 0;
        if (!appsrc->in_flight.compare_exchange_strong(none, 1)) {
            r->release = nullptr;
            mmfw_appsrc_buffer_release(r);
            return MMFW_PUSH_FULL;
        }
    } else {
        appsrc->in_flight.fetch_add(1);
    }
    r->appsrc = appsrc;
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, r->frame.data, frame->size, 0,
                                                    frame->size, r, mmfw_appsrc_buffer_release);
    if (!buffer) {
        r->release = nullptr;
        mmfw_appsrc_buffer_release(r);
        return MMFW_PUSH_FAILED;
    }

    // Buffers of a muxed stream carry neither flags nor times.
    GST_BUFFER_FLAGS(buffer) = 0;
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    if (!mmfw_flags_muxed(appsrc->flags)) {
        if (frame->flags & MMFW_FRAME_DISCONT)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        GST_BUFFER_FLAG_SET(buffer,
                            (frame->flags & MMFW_FRAME_KEY) ? GST_BUFFER_FLAG_RESYNC : GST_BUFFER_FLAG_DELTA_UNIT);
        if (frame->flags & MMFW_FRAME_TIMESTAMP)
            GST_BUFFER_PTS(buffer) = frame->timestamp;
    }

    if (mmfw_orientation_tag(frame->orientation))
        gst_element_send_event(appsrc->element, orientation_tag(frame->orientation));
    if (is_raw)
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, raw.format, raw.width, raw.height,
                                       static_cast<guint>(raw.planes), raw.offsets, raw.strides);

    if (gst_app_src_push_buffer(src, buffer) != GST_FLOW_OK)
        return MMFW_PUSH_FAILED;
    appsrc->pushed.fetch_add(1);
    return MMFW_PUSH_OK;
}

void mmfw_appsrc_on_need_data(GstAppSrc*, guint, gpointer wrapper)
{
    auto* w = static_cast<mmfw_element*>(wrapper);
    if (w->appsrc_mode & MMFW_APPSRC_WAIT_NEED_DATA)
        w->data_wanted.store(1);
}

void mmfw_appsrc_on_enough_data(GstAppSrc*, gpointer wrapper)
{
    auto* w = static_cast<mmfw_element*>(wrapper);
    if (w->appsrc_mode & MMFW_APPSRC_WAIT_NEED_DATA)
        w->data_wanted.store(0);
}

int mmfw_appsink_set_callbacks(mmfw_element* appsink, mmfw_sample_fn sample, const uint64_t* sample_context,
                               mmfw_caps_fn caps, const uint64_t* caps_context)
{
    if (!appsink || !appsink->element || !GST_IS_APP_SINK(appsink->element))
        return netresult_failed;
    appsink->on_sample = sample;
    appsink->on_caps = caps;
    if (sample_context)
        std::memcpy(appsink->sample_context, sample_context, sizeof appsink->sample_context);
    if (caps_context)
        std::memcpy(appsink->caps_context, caps_context, sizeof appsink->caps_context);
    appsink->appsink_callbacks = {};
    appsink->appsink_callbacks.new_sample = mmfw_appsink_on_new_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink->element), &appsink->appsink_callbacks, appsink, nullptr);
    return netresult_ok;
}

namespace {

void report_sample(mmfw_element* w, GstBuffer* buffer)
{
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    mmfw_frame chunk{};
    chunk.timestamp = MMFW_FRAME_NO_TIME;
    chunk.time2 = MMFW_FRAME_NO_TIME;
    chunk.time3 = MMFW_FRAME_NO_TIME;
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        chunk.flags |= MMFW_FRAME_KEY;
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT))
        chunk.flags |= MMFW_FRAME_DISCONT;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        chunk.timestamp = GST_BUFFER_PTS(buffer);
        chunk.flags |= MMFW_FRAME_TIMESTAMP;
    }
    chunk.orientation = w->orientation;
    chunk.data = map.data;
    chunk.size = map.size;
    w->on_sample(w, &chunk, static_cast<uint32_t>(map.size + sizeof(mmfw_frame)), w->sample_context);
    gst_buffer_unmap(buffer, &map);
}

void report_caps(mmfw_element* w, GstCaps* caps)
{
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    if (!s)
        return;
    uint32_t size[2] = {0, 0};
    int width = 0, height = 0;
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
        size[0] = static_cast<uint32_t>(width);
        size[1] = static_cast<uint32_t>(height);
    }
    int32_t rate[2] = {0, 0};
    if (!gst_structure_get_fraction(s, "max-framerate", &rate[0], &rate[1]) &&
        !gst_structure_get_fraction(s, "framerate", &rate[0], &rate[1]))
        rate[0] = rate[1] = 0;
    uint32_t fourcc = MMFW_FOURCC_NONE;
    const char* format = gst_structure_get_string(s, "format");
    if (format && *format) {
        // Letters of a shorter name are followed by spaces ("RGB" is 'RGB ').
        const size_t letters = strnlen(format, 4);
        fourcc = 0;
        for (size_t i = 0; i < 4; ++i)
            fourcc |= static_cast<uint32_t>(i < letters ? static_cast<uint8_t>(format[i]) : ' ') << (8 * i);
    }
    w->on_caps(w, size, rate, fourcc, w->caps_context);
}

} // namespace

GstFlowReturn mmfw_appsink_on_new_sample(GstAppSink* appsink, gpointer wrapper)
{
    auto* w = static_cast<mmfw_element*>(wrapper);
    if (!w || (!w->on_sample && !w->on_caps))
        return GST_FLOW_OK;
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample)
        return GST_FLOW_OK;
    if (w->on_sample)
        report_sample(w, gst_sample_get_buffer(sample));
    if (w->on_caps)
        report_caps(w, gst_sample_get_caps(sample));
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}
