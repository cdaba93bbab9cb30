#include "platform/pipewire_capture.h"

#include <gst/video/video.h>

namespace {

// What the watch knows of the source's caps. A frame that does not fit the
// caps asks once for a negotiation; when the same caps come back, the
// stream's frames are taken as they are (rows padded beyond the width make
// every frame larger than the caps say, and renegotiating would not change
// that: asking again would only restart the stream over and over).
struct size_watch {
    GstCaps* asked_for = nullptr; // the caps a negotiation was asked for
    bool accepted = false;        // the frames of these caps pass as they are
};

void free_watch(gpointer data)
{
    auto* w = static_cast<size_watch*>(data);
    if (w->asked_for)
        gst_caps_unref(w->asked_for);
    delete w;
}

GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* w = static_cast<size_watch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!buffer || !caps) {
        if (caps)
            gst_caps_unref(caps);
        return GST_PAD_PROBE_OK;
    }
    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    if (w->asked_for && !gst_caps_is_equal(w->asked_for, caps)) {
        // Negotiated anew since: what was asked for is done.
        gst_caps_unref(w->asked_for);
        w->asked_for = nullptr;
        w->accepted = false;
    }
    if (!w->accepted && !mmfw_pipewire_frame_fits(caps, gst_buffer_get_size(buffer))) {
        if (w->asked_for) {
            w->accepted = true; // the same caps came back: padded rows
        } else {
            w->asked_for = gst_caps_ref(caps);
            gst_pad_mark_reconfigure(pad);
            result = GST_PAD_PROBE_DROP;
        }
    }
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
