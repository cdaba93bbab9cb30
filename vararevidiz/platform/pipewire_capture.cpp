#include "platform/pipewire_capture.h"

#include <gst/video/video.h>

namespace {

// What the watch knows of the source's caps. A frame that does not fit the
// caps asks for a negotiation once; when the same caps come back with a
// frame of the same odd size, the stream's rows are padded beyond the width
// (renegotiating would not change that, only restart the stream over and
// over): frames of that size then pass under those caps, and any other size
// asks again.
struct size_watch {
    GstCaps* asked_for = nullptr; // the caps under which a negotiation was asked for
    gsize asked_size = 0;         // the frame size that asked
    GstCaps* padded_caps = nullptr;
    gsize padded_size = 0; // frames of this size pass under padded_caps
};

void free_watch(gpointer data)
{
    auto* w = static_cast<size_watch*>(data);
    gst_caps_replace(&w->asked_for, nullptr);
    gst_caps_replace(&w->padded_caps, nullptr);
    delete w;
}

GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* w = static_cast<size_watch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const gsize size = buffer ? gst_buffer_get_size(buffer) : 0;
    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    if (!buffer || !caps || mmfw_pipewire_frame_fits(caps, size)) {
        // As the caps say.
    } else if (w->padded_caps && size == w->padded_size && gst_caps_is_equal(w->padded_caps, caps)) {
        // Padded rows, known.
    } else if (w->asked_for && size == w->asked_size && gst_caps_is_equal(w->asked_for, caps)) {
        // The same caps came back for the same frame size: padded rows.
        gst_caps_replace(&w->padded_caps, caps);
        w->padded_size = size;
        gst_caps_replace(&w->asked_for, nullptr);
    } else {
        gst_caps_replace(&w->asked_for, caps);
        w->asked_size = size;
        gst_pad_mark_reconfigure(pad);
        result = GST_PAD_PROBE_DROP;
    }
    if (caps)
        gst_caps_unref(caps);
    return result;
}

} // namespace

bool mmfw_pipewire_frame_fits(GstCaps* caps, gsize size)
{
    GstVideoInfo video;
    if (!caps || !gst_caps_is_fixed(caps) ||
        !gst_caps_features_is_equal(gst_caps_get_features(caps, 0), GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY) ||
        !gst_video_info_from_caps(&video, caps))
        return true;
    return GST_VIDEO_INFO_SIZE(&video) == size;
}

bool mmfw_pipewire_follow_size(GstElement* source)
{
    GstPad* pad = source ? gst_element_get_static_pad(source, "src") : nullptr;
    if (!pad)
        return false;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, new size_watch, free_watch);
    gst_object_unref(pad);
    return true;
}
