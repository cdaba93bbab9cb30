// The element layer's rule from GStreamer raw video formats to the FourCCs
// of the frame processor.
#pragma once

#include <cstdint>

#include <gst/video/video-format.h>

// Each format keeps its own four letters (I420, YV12, YUY2, UYVY, NV12,
// NV21, NV16, NV24, NV61 and the eight 32-bit RGB formats), except Y42B,
// which becomes 'I422', and Y444, which becomes 'I444'. Any other format
// gives 'NONE'.
uint32_t mmfw_video_format_to_fourcc(GstVideoFormat format);
