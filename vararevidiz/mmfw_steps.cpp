#include "mmfw_steps.h"

#include "runtime/netstep.h"

namespace {

GstPadProbeReturn mark_and_go(GstPad*, GstPadProbeInfo*, gpointer step)
{
    netstep_mark(static_cast<const char*>(step));
    return GST_PAD_PROBE_REMOVE;
}

// The upstream pad has become idle: the push it was in has returned.
GstPadProbeReturn mark_when_taken(GstPad*, GstPadProbeInfo* info, gpointer step)
{
    if (GST_PAD_PROBE_INFO_FLOW_RETURN(info) != GST_FLOW_OK)
        return GST_PAD_PROBE_OK; // not taken: the next push's end decides
    netstep_mark(static_cast<const char*>(step));
    return GST_PAD_PROBE_REMOVE;
}

// The first buffer is on its way into the element: the pad that pushes it
// is busy until the element has done with it, so an idle probe there runs
// once the push has returned. (An idle probe on the element's own sink pad
// would run at once: a sink pad counts as idle even in its chain.)
GstPadProbeReturn watch_push(GstPad* pad, GstPadProbeInfo*, gpointer step)
{
    if (GstPad* peer = gst_pad_get_peer(pad)) {
        gst_pad_add_probe(peer, GST_PAD_PROBE_TYPE_IDLE, mark_when_taken, step, nullptr);
        gst_object_unref(peer);
    }
    return GST_PAD_PROBE_REMOVE;
}

void on_first_buffer(GstElement* element, GstPadProbeCallback callback, const char* step)
{
    GstPad* pad = element ? gst_element_get_static_pad(element, "sink") : nullptr;
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, const_cast<char*>(step), nullptr);
    gst_object_unref(pad);
}

} // namespace

void mmfw_mark_first_buffer(GstElement* element, const char* step)
{
    on_first_buffer(element, mark_and_go, step);
}

void mmfw_mark_first_drawn(GstElement* element, const char* step)
{
    on_first_buffer(element, watch_push, step);
}
