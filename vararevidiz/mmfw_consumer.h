// Consumers: the receiving half of the media framework. One GStreamer
// pipeline takes the encoded frames the engine pushes (frames that came from
// a streamer), decodes them and plays them on an audio sink and on a video
// sink drawn into a native window.
//
// Each input regulates itself: it drops frames while its queue is too full
// and until the next key frame after a drop, measures how far the shown
// picture lags behind the frames it receives, and at most once a second
// advises the sender of a frame rate (0x5A07).
//
// A consumer is an object of handle-table slot 2. Pushes come from the
// engine's delivery threads, one per incoming stream: each input's counters
// are touched by its pusher alone, and by the release callback, which writes
// the next evaluation time once. The bus, pad and size handlers run on the
// bus and streaming threads and hold a handle reference. The state, the
// input flags and the error flag are atomics.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "mmfw_branch.h"
#include "mmfw_codec.h"
#include "mmfw_events.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct mmfw_bus_message;
struct mmfw_bus_thread;
struct mmfw_element;
struct mmfw_frame;

// Video display flags.
constexpr uint32_t MMFW_DISPLAY_BALANCE = 0x1; // colour balance (GL), reset on stop
constexpr uint32_t MMFW_DISPLAY_REFORM = 0x2;  // reform element (GL), size changes reported

// Filled by the engine.
struct mmfw_consumer_config {
    uint8_t audio_codec[MMFW_CODEC_AUDIO_RECORD_SIZE]; // decoder descriptor, then 32 bytes not read
    uint32_t audio_flags;          // the engine's word, copied into 0x5A06
    netxid audio_name;
    int64_t audio_latency;         // ns
    uint8_t video_codec[MMFW_CODEC_VIDEO_SIZE];        // decoder descriptor
    uint8_t video_reserved[16];    // not read
    netvideo_mode video_format;    // width, height, maximum rate numerator, denominator
    uint32_t display_flags;        // MMFW_DISPLAY_*
    netxid video_name;
    int64_t video_latency;         // ns
    uint64_t window;               // native window handle
    uint64_t reserved;             // not read
    int32_t rect[4];               // render rectangle x, y, width, height
    uint32_t flags;                // media word: audio, video, muxed, codecs, container
};

constexpr int64_t MMFW_ANCHOR_UNSET = INT64_MIN;

// Where one input's frames go on the pipeline's running time. The anchor is
// the peer's time (less the arrival) of the least late frame: it moves at
// once when a frame comes before its schedule, and moves later when a whole
// second of the input's frames came behind it, so that a peer whose clock
// runs slow, or a path that got slower, cannot make every later frame late.
struct mmfw_consumer_timing {
    int64_t anchor = MMFW_ANCHOR_UNSET;
    int64_t window_end = MMFW_ANCHOR_UNSET;  // running time at which the second being watched ends
    int64_t window_best = MMFW_ANCHOR_UNSET; // the least late frame's sent - arrival in it
};

// One input's flow control.
struct mmfw_consumer_input {
    mmfw_element* appsrc;
    uint64_t base;                      // first time stamp of the peer's timeline; MMFW_FRAME_NO_TIME until set
    mmfw_consumer_timing timing;        // the input's own: the peer may stamp audio and video on different timelines
    uint64_t last_pts;                  // last time stamp pushed (running time)
    uint64_t last_pushed;               // pushed count and level at the last evaluation
    uint64_t last_level;
    std::atomic<uint64_t> next_eval;    // ms; 0 until the first buffer was consumed
    uint64_t hold_until;                // ms
    uint32_t advised;                   // 0: none yet
    int64_t growth_sum;
    int64_t consumed_sum;
    uint64_t evaluations;
    uint64_t latency_avg;               // ns
    uint64_t latency_threshold;         // ns
    uint64_t resume_level;              // buffers
    uint64_t critical_level;
    uint64_t nominal_level;
    uint64_t max_buffers;
    std::atomic<int32_t> discont_next;
    std::atomic<int32_t> queue_full;
    std::atomic<int32_t> wait_key;      // 1 at creation
    std::atomic<int32_t> rebase;        // a frame came before the base: rebase at the next key frame
    std::atomic<int32_t> engine_flag;   // the engine's (end of stream sent)
};

struct alignas(64) mmfw_consumer {
    std::atomic<int32_t> state;         // 0 created, 1 stopped; the engine writes 2 and 3
    netxid signal_name;
    uint64_t handle;
    mmfw_bus_thread* bus;
    mmfw_element* pipeline;
    mmfw_element* audio_sink;
    mmfw_element* audio_decoder;
    mmfw_consumer_input audio;
    mmfw_element* reform;
    mmfw_element* video_sink;
    mmfw_element* balance;
    mmfw_element* flip;
    mmfw_element* video_decoder;
    mmfw_consumer_input video;
    mmfw_element* muxed_appsrc;
    mmfw_branch* branches[3];
    mmfw_consumer_config config;
    mmfw_event_source events;           // failing parts, orientation, stopped and error flags
    int backend;                        // processing back-end of the video branch
    int sink_kind;
};

// Thresholds of an input from its latency (ns) and, for video, the
// configured rate {numerator, denominator} (null for audio: 20 ms buffers).
// Video frames last 10^9 x D / N ns; a rate that is not valid, or whose
// frame interval is below 1 ns, counts as 60/1.
void mmfw_consumer_thresholds(mmfw_consumer_input* input, int64_t latency, const uint32_t* rate);

// How long an input's frames must all come behind its anchor before the
// anchor moves later, and by how much they must (ns).
constexpr int64_t MMFW_SCHEDULE_WINDOW = 1000000000;
constexpr int64_t MMFW_SCHEDULE_SLACK = 20000000;

// The running time at which a frame the peer stamped `sent` (ns, its
// timeline) goes out when it arrives at running time `now` (-1: the
// pipeline has no clock yet), on the schedule of its input's `timing`.
// Frames are scheduled on the least late arrival: a frame that comes before
// its schedule moves the anchor to itself, so no frame waits longer because
// an earlier one came late; when every frame of a window came more than the
// slack behind the schedule, the anchor moves to the least late of them. So
// a frame is never later than the jitter of its window, the slack and what
// the two clocks drift apart in a window. The answer is never before `last`
// (the input's last time stamp) nor below 0.
// Without a clock only the first frame sets the anchor, to go out at 0.
uint64_t mmfw_consumer_schedule(mmfw_consumer_timing* timing, int64_t sent, int64_t now, uint64_t last);

// Checks the flags, builds and links the pipeline (state 0). The handle; 0
// for invalid flags or when creation or building fails (what was made is
// destroyed before the call returns, unless the calling thread holds
// acquired pipelines, when it goes soon after).
uint64_t mmfw_consumer_create(const mmfw_consumer_config* config);

// Builds the branches of the flags: muxed input first, then video, then
// audio.
int mmfw_consumer_build_branches(mmfw_consumer* consumer);

// Pushes a chain into input 0 (audio) or 1 (video) with flow control.
// Fails without a pipeline or when the input is not playing, or for a frame
// without a time stamp (the rest of the chain is dropped); the push's
// failure otherwise.
int mmfw_consumer_push_frames(mmfw_consumer* consumer, int media, const mmfw_frame* first);

// State 1, the colour balance reset when configured, the pipeline to NULL.
// Fails for an unknown handle.
int mmfw_consumer_stop(uint64_t handle);

// The demuxer's pad handler and the decoder's size handler.
void mmfw_consumer_on_pad_added(mmfw_element* demuxer, const char* pad_name, uint64_t* context);
int mmfw_consumer_on_format_changed(mmfw_element* decoder, int* size, int* format, uint64_t* context);

// The bus handler (context: the handle): reports the message as a pipeline
// event.
void mmfw_consumer_on_bus(mmfw_bus_thread* thread, const mmfw_bus_message* message, uint64_t* context);

// The destroy callback of the handle table.
void mmfw_consumer_destroy(nethandle_table* table, void* data, uint64_t handle);
