// "libyuv": converts, crops, mirrors, rotates and scales raw video in system
// memory through the frame processor.
#pragma once

#include <atomic>

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include "mmfw_libyuv.h"

G_BEGIN_DECLS

#define GST_TYPE_LIBYUV (gst_libyuv_get_type())
G_DECLARE_FINAL_TYPE(GstLibYUV, gst_libyuv, GST, LIBYUV, GstVideoFilter)

// A frame processor and the zero-copy output buffers that still show its
// work memory. The element holds one reference, every such buffer another,
// so the memory stays valid under a held buffer after renegotiation or after
// the element itself is gone.
struct gst_libyuv_work {
    std::atomic<int> refs;
    std::atomic<int> held;  // zero-copy output buffers still downstream
    mmfw_libyuv* processor;
};

struct _GstLibYUV {
    GstVideoFilter parent;

    // Properties, guarded by the object lock.
    guint left, right, top, bottom;
    guint bits;
    GstVideoOrientationMethod video_direction;
    gboolean opt_out;
    gpointer buffer1, buffer2;
    guint64 size1, size2;

    // Method hand-over, guarded by the object lock: set_method writes the
    // proposed one, caps negotiation takes it as the configuring one, the
    // caps set and each frame make it the active one.
    GstVideoOrientationMethod proposed;
    GstVideoOrientationMethod configuring;
    GstVideoOrientationMethod active;
    gboolean pickup;

    // Streaming thread only.
    mmfw_crop built_crop;           // crop and bits the processor (or pass-through) was set up for
    guint built_bits;
    gst_libyuv_work* work;          // nullptr in pass-through
    mmfw_libyuv_buffer* in_desc;
    mmfw_libyuv_buffer* out_desc;
};

// Negotiation (gstlibyuvcaps.cpp).
GstCaps* gst_libyuv_transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                   GstCaps* filter);
GstCaps* gst_libyuv_fixate_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                GstCaps* othercaps);

// The configuring method, taking up a newly proposed one first.
GstVideoOrientationMethod gst_libyuv_pick_up_method(GstLibYUV* self);

// Whether a method exchanges width and height, and its mirror and clockwise
// rotation in degrees.
gboolean gst_libyuv_method_turns(GstVideoOrientationMethod method);
void gst_libyuv_method_steps(GstVideoOrientationMethod method, gint* mirror, gint* rotation);

// The plug-in: registers the element with the running GStreamer, as the
// program does at media start, and describes it.
void gst_plugin_libyuv_register(void);
const GstPluginDesc* gst_plugin_libyuv_get_desc(void);

G_END_DECLS
