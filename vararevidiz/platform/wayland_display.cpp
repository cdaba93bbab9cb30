#include "platform/wayland_display.h"

#include <gst/video/videooverlay.h>

#include <atomic>
#include <cstring>

#include "mmfw_types.h"

// GStreamer's Wayland library (libgstwayland-1.0, shipped with the "bad"
// plug-ins): the display-handle context the Wayland sinks ask for. Its
// header comes only with the plug-ins' development package, which pulls in
// OpenCV; the one call is declared here as the library exports it.
struct wl_display;
extern "C" GstContext* gst_wl_display_handle_context_new(struct wl_display* display);

namespace {

std::atomic<void*> shared_display{nullptr};

bool is_wayland_sink(GstElement* sink)
{
    GstElementFactory* factory = sink ? gst_element_get_factory(sink) : nullptr;
    const char* name = factory ? GST_OBJECT_NAME(factory) : nullptr;
    return name && std::strcmp(name, "waylandsink") == 0;
}

} // namespace

void mmfw_wayland_set_display(void* display)
{
    shared_display.store(display);
}

void* mmfw_wayland_display()
{
    return shared_display.load();
}

bool mmfw_wayland_share_display(GstElement* sink)
{
    void* display = shared_display.load();
    if (!display || !is_wayland_sink(sink))
        return false;
    GstContext* context = gst_wl_display_handle_context_new(static_cast<struct wl_display*>(display));
    if (!context)
        return false;
    // Before the sink's first state change and its surface: it keeps the
    // first connection it is given and asks for none of its own then.
    gst_element_set_context(sink, context);
    gst_context_unref(context);
    return true;
}

bool mmfw_video_sink_set_output(GstElement* sink, int kind, uint64_t window, const int32_t rectangle[4])
{
    if (!sink || !GST_IS_VIDEO_OVERLAY(sink))
        return false;
    GstVideoOverlay* overlay = GST_VIDEO_OVERLAY(sink);
    if (kind != MMFW_VAPI_WAYLAND) {
        gst_video_overlay_set_window_handle(overlay, static_cast<guintptr>(window));
        return true;
    }
    // A surface of another connection than the sink's is no use to it
    // (it fails with an error at its first frame): without the windows'
    // connection the sink opens a window of its own.
    if (window == 0 || !mmfw_wayland_share_display(sink))
        return true;
    gst_video_overlay_set_window_handle(overlay, static_cast<guintptr>(window));
    gst_video_overlay_set_render_rectangle(overlay, rectangle[0], rectangle[1], rectangle[2], rectangle[3]);
    return true;
}
