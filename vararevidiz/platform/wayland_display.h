// The Wayland connection of the program's windows, for the Wayland video
// sink. A sink drawing into a window's surface must use the connection the
// surface was made on: the windows set it once they know it, and every
// Wayland sink built after that is handed it (GStreamer's display-handle
// context) before it is given a surface.
//
// Thread: any. The connection outlives every sink it is handed to (it is
// the program's display, open until the end).
#pragma once

#include <gst/gst.h>

#include <cstdint>

// The wl_display the windows are on; null for none (the sinks then make
// their own connection and draw in a window of their own).
void mmfw_wayland_set_display(void* display);
void* mmfw_wayland_display();

// Hands a Wayland sink the connection set above: true when there is one
// and the sink took it. False for a sink of another kind.
bool mmfw_wayland_share_display(GstElement* sink);

// Gives a sink that draws through the video overlay interface its output:
// the native window (window 0 leaves the sink to its own window), and, for
// a Wayland sink, the surface and the rectangle in it (x, y, width,
// height). A Wayland surface is handed over only with the connection it
// belongs to; without one the sink draws in a window of its own. False when
// the sink has no overlay.
bool mmfw_video_sink_set_output(GstElement* sink, int kind, uint64_t window, const int32_t rectangle[4]);
