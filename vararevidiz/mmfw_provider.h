// Providers: the sending half of the media framework. One GStreamer pipeline
// captures audio and/or video from a selected source (or from frames the
// caller pushes in), may show a local preview, encodes, and hands every
// encoded sample to the session engine as pipeline event 0x5A04.
//
// A provider is an object of handle-table slot 2 (MMFW_PIPELINE_TABLE_SLOT).
// Operations that take the 64-bit handle acquire it for the call; build and
// play take the object of a handle their caller has acquired.
//
// Threads: the engine calls from several threads (control calls, frame
// pushes, bit-rate and frame-rate changes); the handle reference keeps the
// object alive. Each application sink calls the sample handler on its own
// streaming thread and owns one aggregation buffer; the bus handler runs on
// the provider's bus thread. The state, delivery switch and error flag are
// atomics; the two frame-rate caps sit under the rate-cap lock, which is
// never held while a GStreamer property is set.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mmfw_branch.h"
#include "mmfw_codec.h"
#include "mmfw_events.h"
#include "mmfw_source.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct mmfw_bus_message;
struct mmfw_bus_thread;
struct mmfw_element;
struct mmfw_frame;
struct mmfw_source_registry;

// Handle-table slot of providers and consumers.
constexpr unsigned MMFW_PIPELINE_TABLE_SLOT = 2;

// Stream flags of a media part.
constexpr uint32_t MMFW_STREAM_PREVIEW = 0x1; // a tee and a preview sink
constexpr uint32_t MMFW_STREAM_PACED = 0x2;   // an appsrc input takes one buffer at a time
constexpr uint32_t MMFW_STREAM_COPY = 0x4;    // pushed frames are copied

// Provider flags beyond the media word: skip validation.
constexpr uint32_t MMFW_PROVIDER_SKIP_CHECKS = 0x8;

// Size of an encoded chunk's header in the aggregation buffer.
constexpr uint64_t MMFW_FRAME_HEADER_SIZE = 56;

struct mmfw_provider_audio_config {
    uint32_t stream_flags;                         // MMFW_STREAM_*
    netxid name;                                   // audio stream name
    mmfw_source_registry* registry;                // where the source is found
    netxid source;                                 // selected source id
    uint8_t codec[MMFW_CODEC_AUDIO_RECORD_SIZE];   // encoder descriptor (direction 0: none) and 32-byte tail
    mmfw_audio_format format;                      // rate, channels, bits, byte order, kind letter
};

struct mmfw_provider_video_config {
    uint32_t stream_flags;
    netxid name;
    mmfw_source_registry* registry;
    netxid source;
    uint8_t codec[MMFW_CODEC_VIDEO_RECORD_SIZE];   // encoder descriptor and its 32-byte request tail
    uint64_t engine_values[2];                     // the engine's; not read here
    netvideo_mode target;                          // width, height, rate numerator, denominator
};

// Filled by the caller; mmfw_provider_config_init first.
struct mmfw_provider_config {
    mmfw_provider_audio_config audio;
    mmfw_provider_video_config video;
    uint32_t cursor;          // screen sources: draw the pointer
    uint32_t mouse_clicks;    // screen sources: show clicks (where the API can)
    uint32_t min_rate[2];     // minimum frame rate {numerator, denominator}
    uint64_t size1;           // shared work buffers of libyuv elements (all four set, or unused)
    void* buffer1;
    uint64_t size2;
    void* buffer2;
    uint32_t flags;           // media word, MMFW_PROVIDER_SKIP_CHECKS
    uint32_t aggregation;     // aggregation buffer bytes; 0 emits every sample alone
};

// Provider states.
constexpr int32_t MMFW_PIPELINE_CREATED = 0;
constexpr int32_t MMFW_PIPELINE_STOPPED = 1;
constexpr int32_t MMFW_PIPELINE_PAUSED = 2;
constexpr int32_t MMFW_PIPELINE_PLAYING = 3;

// One application sink's batch of encoded chunks: headers each followed by
// their data, chained through next.
struct mmfw_aggregation {
    std::mutex lock;     // the sink's streaming thread, and the end-of-stream flush
    uint8_t* buffer;     // null without aggregation
    uint64_t used;
    mmfw_frame* last;    // last header written, or null
};

// Appsinks by aggregation slot.
constexpr int MMFW_SINK_AUDIO = 0;
constexpr int MMFW_SINK_VIDEO = 1;
constexpr int MMFW_SINK_MUXED = 2;

struct alignas(64) mmfw_provider {
    std::atomic<int32_t> state;     // MMFW_PIPELINE_*
    netxid signal_name;             // the pipeline signal
    uint64_t handle;
    mmfw_bus_thread* bus;
    mmfw_element* pipeline;
    // Remembered elements (they live in the branches).
    mmfw_element* preview_sink;
    mmfw_element* live_rate;
    mmfw_element* audio_encoder;
    mmfw_element* video_encoder;
    mmfw_element* audio_appsrc;
    mmfw_element* video_appsrc;
    mmfw_element* audio_source;
    mmfw_element* video_source;
    mmfw_element* audio_appsink;
    mmfw_element* video_appsink;
    mmfw_element* muxed_appsink;
    uint32_t audio_fourcc;          // 'NONE' until the branch is built
    uint32_t video_fourcc;
    mmfw_branch* branches[3];       // audio, video, muxed
    mmfw_provider_config config;
    std::atomic<int32_t> delivery;  // 0: encoded samples are dropped; the engine writes it
    int32_t batching;               // 1 when samples are aggregated
    mmfw_event_source events;       // side, flags, failing parts; stopped and error flags
    mmfw_aggregation aggregation[3];
    netvideo_mode padded_mode;      // read at build time; zero when absent
    netvideo_mode frame_mode;
    netvideo_mode video_mode;
    netvideo_mode target_mode;
    mmfw_stream_record audio_stream;
    mmfw_stream_record video_stream;
    int32_t build_failed;           // a build stopped halfway: never taken for built, never played
    std::mutex rate_lock;
    uint32_t bitrate_cap[2];        // frame-rate cap from the video bit rate
    uint32_t requested_cap[2];      // frame-rate cap the caller asked for
};

// Zeroes the configuration, sets both FourCCs of both descriptors to 'NONE'
// and both codec positions to -1. The configuration.
mmfw_provider_config* mmfw_provider_config_init(mmfw_provider_config* config);

// Checks the configuration and makes a provider (state 0, delivery on). The
// handle; 0 for a refused configuration or when resources fail.
uint64_t mmfw_provider_create(const mmfw_provider_config* config);

// Builds the pipeline (nothing when it exists): the pipeline element, its
// bus thread, the branches of the flags and their assembly and links. In
// probe mode the video branch reports the source's format (0x5A05) instead
// of encoding. Fails on any failure (what was built stays until destroy,
// and every later build and play of the provider fails).
int mmfw_provider_build_pipeline(mmfw_provider* provider, uint64_t audio_bitrate, uint64_t video_bitrate, int probe);

// PAUSED and state 2 with an appsrc input (the first push plays it), else
// PLAYING and state 3. Fails when the change is refused or the build failed.
int mmfw_provider_play(mmfw_provider* provider);

// Builds in probe mode with bit rates 0 (unless built) and plays.
int mmfw_provider_start(uint64_t handle);

// State 1 and the pipeline to NULL; the pipeline is kept. Fails for an
// unknown handle.
int mmfw_provider_stop(uint64_t handle);

// Pushes a chain into the appsrc of media 1 (audio) or 2 (video); the first
// push plays a paused provider. The first frame's orientation is stamped on
// every encoded frame of that medium. 0 also when nothing is pushed (not
// playing, the appsrc not yet playing, a full appsrc drops the rest); fails for
// an unknown handle, no appsrc of that medium, a refused PLAYING or a
// failed push.
int mmfw_provider_push_frames(uint64_t handle, int media, const mmfw_frame* first);

// Bit rates of the running encoders. Audio: the element layer's answer; fails
// without an audio encoder. Video: also sets the key-frame interval
// and the live-rate cap; fails without an encoder, for an encoder without a
// key-frame row, or without a valid cap for the live-rate element.
int mmfw_provider_set_audio_bitrate(uint64_t handle, uint64_t bitrate);
int mmfw_provider_set_video_bitrate(uint64_t handle, uint64_t bitrate);

// The frame-rate cap of a bit rate for a target mode: 6, 10, 15, 30 or 60
// over 1 by the larger side's band, or the target's rate when valid and
// lower.
void mmfw_framerate_for_bitrate(uint64_t bitrate, const netvideo_mode* target, uint32_t out[2]);

// Stores whichever cap is given (null: unchanged) and writes the lower valid
// one into out (0/0 when none). out, or null when there is no valid cap.
const uint32_t* mmfw_provider_framerate_cap(mmfw_provider* provider, const uint32_t* bitrate_cap,
                                            const uint32_t* requested_cap, uint32_t out[2]);

// The sample handler of the provider's appsinks (context: handle, slot).
int mmfw_provider_on_sample(mmfw_element* appsink, mmfw_frame* frame, uint32_t size, uint64_t* context);

// The caps handler of a probe build's appsink: 0x5A05 for every sample.
int mmfw_provider_on_probe_caps(mmfw_element* appsink, const uint32_t size[2], const int32_t rate[2],
                                uint32_t fourcc, uint64_t* context);

// Emits what an aggregation slot holds as one 0x5A04 chain and empties it.
void mmfw_provider_flush(mmfw_provider* provider, int slot);

// The bus handler (context: the handle): what is aggregated goes out at the
// end of the stream, then the message is reported as a pipeline event.
void mmfw_provider_on_bus(mmfw_bus_thread* thread, const mmfw_bus_message* message, uint64_t* context);

// The destroy callback of the handle table.
void mmfw_provider_destroy(nethandle_table* table, void* data, uint64_t handle);

// The handle table of pipelines.
nethandle_table* mmfw_pipeline_table();
