// What reaches the null sink of a PulseAudio server of the test's own and a
// window on its own Xvfb server (the servers themselves: own_servers.h).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "own_servers.h"

namespace mmfw_test {

// Hands `window` the loudest RMS (dB) of each 100 ms window the level
// element reports on the monitor of the null sink, until it answers false
// or the time given runs out (GStreamer initialised). False when the
// monitor cannot be opened.
template <typename Fn>
bool listen_to_monitor(std::chrono::milliseconds limit, Fn window)
{
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(
        "pulsesrc device=vnull.monitor ! level name=meter interval=100000000 post-messages=true ! fakesink", &error);
    if (!p) {
        g_clear_error(&error);
        return false;
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool more = true;
    while (more && std::chrono::steady_clock::now() < deadline) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ELEMENT);
        if (!m)
            continue;
        const GstStructure* s = gst_message_get_structure(m);
        if (s && gst_structure_has_name(s, "level"))
            if (const GValue* rms = gst_structure_get_value(s, "rms")) {
                GValueArray* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
                double loudest = -1000;
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                for (guint i = 0; values && i < values->n_values; ++i)
                    loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(values, i)));
                G_GNUC_END_IGNORE_DEPRECATIONS
                more = window(loudest);
            }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return true;
}

// The loudest RMS (dB) on the null sink's monitor, listening until
// something louder than -30 dB came or the time given ran out. The default
// is for a hang: a consumer that starts its sound late on a busy machine is
// heard late.
inline double loudest_on_monitor(std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    double loudest = -1000;
    listen_to_monitor(limit, [&](double db) {
        loudest = std::max(loudest, db);
        return loudest < -30;
    });
    return loudest;
}

// The most of any `windows` consecutive 100 ms windows on the null sink's
// monitor that carried something louder than -30 dB, listening until some
// stretch holds `wanted` of them or the time given runs out (-1 when the
// monitor cannot be opened). Not a fixed stretch: on a busy machine a
// consumer's sound reaches the sink late and is thrown away there while the
// pipelines start or the processors are taken, which may fill the first
// seconds after the tone is first heard with silence. A stretch holds the
// wanted windows only once the tone carries on; a few samples slipping
// through now and then never fill one.
inline int loud_stretch_on_monitor(int windows, int wanted, std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    std::deque<bool> stretch;
    int loud = 0, most = 0;
    if (!listen_to_monitor(limit, [&](double db) {
            stretch.push_back(db > -30);
            loud += stretch.back();
            if (static_cast<int>(stretch.size()) > windows) {
                loud -= stretch.front();
                stretch.pop_front();
            }
            most = std::max(most, loud);
            return most < wanted;
        }))
        return -1;
    return most;
}

// The colour of one pixel of a window, 0xRRGGBB (0 when it cannot be read).
inline uint32_t window_colour(Display* display, Window window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<uint32_t>(pixel & 0xFFFFFF);
}

// videotestsrc's red (pattern 4) after a lossy encoding.
inline bool reddish(uint32_t rgb)
{
    return (rgb >> 16) >= 0xE0 && ((rgb >> 8) & 0xFF) < 0x20 && (rgb & 0xFF) < 0x20;
}

} // namespace mmfw_test
