// "liverate": keeps a live video stream inside a frame-rate band.
//
// Above "max-framerate" frames are dropped on a fixed timestamp grid; below
// "min-framerate" a deep copy of the last frame is pushed again from a
// periodic system-clock callback, so that the output does not stall while
// the source delivers nothing.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_LIVERATE (gst_liverate_get_type())
G_DECLARE_FINAL_TYPE(GstLiveRate, gst_liverate, GST, LIVERATE, GstBaseTransform)

struct _GstLiveRate {
    GstBaseTransform parent;

    // Guarded by the object lock.
    gint min_num, min_den;          // "min-framerate"; 0 in either switches repeats off
    gint max_num, max_den;          // "max-framerate"; 0 in either switches dropping off
    GstClockTime next_pass;         // PTS before which frames are dropped; NONE = restart the grid
    GstClockTime resync_deadline;   // PTS after which the grid restarts; NONE = not set
    GstClockTime last_pts;          // PTS of the last frame seen, for backward jumps
    GstClockTime last_pushed_pts;   // highest PTS sent downstream, real or repeated
    GstClockTime last_repeat_pts;   // PTS of the last repeat; NONE after a real frame
    GstClockID clock_id;            // periodic id of the repeater; nullptr when off
    GstBuffer* stored;              // deep copy of the last passed frame
    guint64 tick_snapshot;          // passed-frame counter at the previous tick
    guint64 passed;                 // frames passed
    GstClockTime stored_time;       // system-clock time at which stored was taken

    // Streaming thread only: once-a-second statistics.
    guint pass_count, skip_count;
    GstClockTime window_start;      // NONE = no window yet
};

// The plug-in: registers the element with the running GStreamer, as the
// program does at media start, and describes it.
void gst_plugin_liverate_register(void);
const GstPluginDesc* gst_plugin_liverate_get_desc(void);

G_END_DECLS
