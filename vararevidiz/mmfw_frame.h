// Frame exchange: media chunks into a pipeline through an appsrc and out of
// it through an appsink.
//
// On the way in, mmfw_appsrc_push wraps a chunk into a GstBuffer (without a
// copy unless asked), applies flow control from the appsrc's queue levels
// and the wrapper's need-data and one-buffer modes, marks key frames,
// discontinuities and timestamps, sends the picture orientation downstream
// as a tag ahead of the buffer, describes raw frames with a video meta, and
// tells the caller through a release callback when GStreamer is done with
// the bytes. On the way out, mmfw_appsink_on_new_sample hands each sample to
// the wrapper's sample callback as a chunk and its caps to the caps callback.
//
// Threads: the push runs on the caller's thread; need-data and enough-data
// on the appsrc's streaming thread; a release on whichever thread frees the
// buffer; the appsink callbacks on the appsink's streaming thread. The
// data-wanted flag and the in-flight count are atomics of the wrapper.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video-format.h>

#include <cstdint>

#include "mmfw_element.h"
#include "runtime/netresult.h"

// One media chunk, 56 bytes in the machine's byte order; chunks chain
// through next. Stored chunks put this header in front of their data.
struct mmfw_frame {
    uint64_t timestamp;   // presentation time in ns; MMFW_FRAME_NO_TIME when absent
    uint64_t time2;       // further time values, carried along unread
    uint64_t time3;
    uint32_t flags;       // MMFW_FRAME_*
    uint32_t orientation; // 0 none, 1 rotate 0, 2 rotate 90, 3 rotate 180, 4 rotate 270
    uint8_t* data;
    uint64_t size;        // bytes at data
    mmfw_frame* next;     // next chunk of a chain, or null
};
static_assert(sizeof(mmfw_frame) == 56, "a chunk header is 56 bytes");

constexpr uint64_t MMFW_FRAME_NO_TIME = ~uint64_t{0};
constexpr uint32_t MMFW_FRAME_DISCONT = 0x1;   // a discontinuity starts here
constexpr uint32_t MMFW_FRAME_KEY = 0x2;       // a key frame: not a delta unit
constexpr uint32_t MMFW_FRAME_TIMESTAMP = 0x8; // timestamp holds a time

// Called once for every chunk mmfw_appsrc_push wrapped, when GStreamer frees
// its buffer (or refuses it), on the thread that frees it. frame is the
// push's copy of the chunk (its data the private copy with the copy flag);
// the bytes are valid during the call. context is the caller's 16 bytes.
using mmfw_release_fn = void (*)(mmfw_element* appsrc, mmfw_frame* frame, uint64_t* context);

// Results of mmfw_appsrc_push.
constexpr int MMFW_PUSH_OK = 0;     // wrapped and pushed; the release callback will run once
constexpr int MMFW_PUSH_FULL = 1;   // not taken: the appsrc wants no data now; no release will run
constexpr int MMFW_PUSH_FAILED = netresult_failed;

// Pushes one chunk into the wrapper's appsrc. Without copy the caller's
// bytes are wrapped in place and must stay valid until the release callback;
// with copy they go into a private aligned block first. fourcc and size
// (width, height; may be null) describe a raw video frame, which gets a
// video meta with its tight plane layout; 'NONE' or no size gives none.
// Answers MMFW_PUSH_OK; MMFW_PUSH_FULL when the chunk is not taken because
// the appsrc said it has enough (need-data mode), a buffer is still in flight
// (one-buffer mode) or a queue level (bytes, then buffers, then time) reached
// its maximum; MMFW_PUSH_FAILED for a missing wrapper, appsrc or data, a
// size of 0, a raw frame larger than the chunk, or a push GStreamer refused
// (a refused buffer is still released once). The wrapper must outlive the
// buffers it pushed: stop the pipeline before destroying it.
int mmfw_appsrc_push(mmfw_element* appsrc, int copy, const mmfw_frame* frame, uint32_t fourcc,
                     const uint32_t* size, mmfw_release_fn release, const uint64_t* context);

// The free function of every buffer the push wraps (data: its release
// record): lowers the in-flight count, calls the caller's release callback
// and frees the private copy and the record.
void mmfw_appsrc_buffer_release(gpointer data);

// The appsrc callbacks the configure step installs (user data: the wrapper).
// In need-data mode need-data marks data wanted and enough-data clears it.
void mmfw_appsrc_on_need_data(GstAppSrc* appsrc, guint length, gpointer wrapper);
void mmfw_appsrc_on_enough_data(GstAppSrc* appsrc, gpointer wrapper);

// Sets the wrapper's appsink callbacks (either may be null) with their
// contexts (16 bytes each, may be null) and installs mmfw_appsink_on_new_sample
// on the appsink. Fails when the wrapper holds no appsink.
int mmfw_appsink_set_callbacks(mmfw_element* appsink, mmfw_sample_fn sample, const uint64_t* sample_context,
                               mmfw_caps_fn caps, const uint64_t* caps_context);

// The appsink's new-sample entry: pulls the sample, hands its mapped bytes
// to the sample callback as a chunk (flags from the buffer, the wrapper's
// orientation) and its caps to the caps callback (size, "max-framerate" in
// place of "framerate" when present, the format's letters). A buffer that
// cannot be mapped reaches only the caps callback. Always GST_FLOW_OK.
GstFlowReturn mmfw_appsink_on_new_sample(GstAppSink* appsink, gpointer wrapper);

// GStreamer's raw video format for a FourCC, GST_VIDEO_FORMAT_UNKNOWN for
// one outside the table of mmfw_video_format_to_fourcc (I420, YV12, YUY2,
// UYVY, the eight 32-bit RGB formats, I422 as Y42B, I444 as Y444, NV12,
// NV21, NV16, NV24, NV61).
GstVideoFormat mmfw_fourcc_video_format(uint32_t fourcc);

// The FourCC of a GstVideoFormat number, 'NONE' for one outside the table.
uint32_t mmfw_video_format_fourcc(int format);

// The "image-orientation" tag text of an orientation 1-4 ("rotate-0",
// "rotate-90", "rotate-180", "rotate-270"), null for any other; and back,
// 0 for any other text or null.
const char* mmfw_orientation_tag(uint32_t orientation);
uint32_t mmfw_orientation_from_tag(const char* text);
