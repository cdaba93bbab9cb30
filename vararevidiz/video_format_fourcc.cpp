/*
 * Turns a GStreamer raw video format into a 32-bit code through a single switch, with netfourcc
 * making the value from the chosen four-letter literal.
 */
#include "video_format_fourcc.h"

#include "runtime/netmedia.h"

uint32_t mmfw_video_format_to_fourcc(GstVideoFormat format)
{
    switch (format) {
    case GST_VIDEO_FORMAT_I420: return netfourcc("I420");
    case GST_VIDEO_FORMAT_YV12: return netfourcc("YV12");
    case GST_VIDEO_FORMAT_YUY2: return netfourcc("YUY2");
    case GST_VIDEO_FORMAT_UYVY: return netfourcc("UYVY");
    case GST_VIDEO_FORMAT_NV12: return netfourcc("NV12");
    case GST_VIDEO_FORMAT_NV21: return netfourcc("NV21");
    case GST_VIDEO_FORMAT_NV16: return netfourcc("NV16");
    case GST_VIDEO_FORMAT_NV24: return netfourcc("NV24");
    case GST_VIDEO_FORMAT_NV61: return netfourcc("NV61");
    case GST_VIDEO_FORMAT_RGBA: return netfourcc("RGBA");
    case GST_VIDEO_FORMAT_BGRA: return netfourcc("BGRA");
    case GST_VIDEO_FORMAT_ARGB: return netfourcc("ARGB");
    case GST_VIDEO_FORMAT_ABGR: return netfourcc("ABGR");
    // The lower-case x marks a padding byte where RGBA has alpha, so the letter case must be kept.
    case GST_VIDEO_FORMAT_RGBx: return netfourcc("RGBx");
    case GST_VIDEO_FORMAT_BGRx: return netfourcc("BGRx");
    case GST_VIDEO_FORMAT_xRGB: return netfourcc("xRGB");
    case GST_VIDEO_FORMAT_xBGR: return netfourcc("xBGR");
    // Planar 4:2:2 and, below, planar 4:4:4, named here in the style of I420.
    case GST_VIDEO_FORMAT_Y42B: return netfourcc("I422");
    case GST_VIDEO_FORMAT_Y444: return netfourcc("I444");
    // GST_VIDEO_FORMAT_UNKNOWN also lands here, so callers detect failure by comparing with
    // netfourcc("NONE").
    default: return netfourcc("NONE");
    }
}
