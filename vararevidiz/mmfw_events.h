// Pipeline events: how providers and consumers report to the session engine.
//
// Every event is one synchronous netsignal_emit on the pipeline signal
// (MMFW_PIPELINE_SIGNAL) with the event code, a payload record, its length
// and two extra words that are 0 except for encoded media. The payload lives
// on the emitter's stack or in its object and is valid only during the call:
// a handler copies what it keeps. Events come from the bus thread (end of
// stream, QoS, warning, error, orientation), from streaming threads (encoded
// media, sample format, size changes, the bare demuxer error) and from the
// thread that pushes frames into a consumer (rate advice), so handlers run
// concurrently.
#pragma once

#include <atomic>
#include <cstdint>

#include <gst/gst.h>

#include "mmfw_types.h"
#include "runtime/netxid.h"

struct mmfw_bus_message;
struct mmfw_element;
struct mmfw_frame;

// Event codes.
constexpr uint32_t MMFW_EVENT_EOS = 0x5A00;         // int32 side; 4 bytes
constexpr uint32_t MMFW_EVENT_QOS = 0x5A01;         // mmfw_event_qos; 16 bytes
constexpr uint32_t MMFW_EVENT_WARNING = 0x5A02;     // mmfw_event_status, part 0; 12 bytes
constexpr uint32_t MMFW_EVENT_ERROR = 0x5A03;       // mmfw_event_status, 12 bytes; or no payload, 0
constexpr uint32_t MMFW_EVENT_MEDIA = 0x5A04;       // mmfw_stream_record; 144 bytes; frames, byte count
constexpr uint32_t MMFW_EVENT_CAPS = 0x5A05;        // mmfw_event_caps; 36 bytes
constexpr uint32_t MMFW_EVENT_RESIZED = 0x5A06;     // mmfw_event_resized; 148 bytes
constexpr uint32_t MMFW_EVENT_RATE = 0x5A07;        // mmfw_event_rate; 156 bytes
constexpr uint32_t MMFW_EVENT_ORIENTATION = 0x5A08; // mmfw_event_orientation; 144 bytes

// Pipeline sides.
constexpr int32_t MMFW_SIDE_CONSUMER = 0;
constexpr int32_t MMFW_SIDE_PROVIDER = 1;

// Failing parts of an error: provider 1 capture source, 2 encoder, 4
// application sink; consumer 1 application source, 3 decoder, 4 sink; 0 an
// element of neither list.

#pragma pack(push, 1)
// Warnings and errors.
struct mmfw_event_status {
    int32_t side;  // MMFW_SIDE_*
    uint32_t flags; // the pipeline configuration's flags word
    int32_t part;  // failing part; always 0 for a warning
};

// Encoded media: the stream a chain of frames belongs to. A provider keeps
// one for its audio and one for its video stream.
struct mmfw_stream_record {
    int32_t side;  // 1
    int32_t media; // 0 audio, 1 video
    netxid name;   // that stream's name in the provider configuration
};

// The format of a probe provider's sample.
struct mmfw_event_caps {
    uint32_t audio_fourcc; // 'NONE' when the event carries no audio format
    uint64_t audio_value;  // 0 when absent
    uint32_t audio_value2; // 0 when absent
    uint32_t video_fourcc; // first four characters of "format", 'NONE' without one
    uint32_t width;        // 0 unless the caps have both "width" and "height"
    uint32_t height;
    uint32_t rate_num;     // "max-framerate", else "framerate", else 0
    uint32_t rate_den;
};

// The decoded picture's size differs from the configured one.
struct mmfw_event_resized {
    int32_t side;         // 0
    netxid name;          // audio stream name when set, else the video stream name, else zero
    uint32_t audio_flags; // the consumer configuration's audio flags word
    uint32_t video_flags; // its video display flags with bit 1 cleared
};

// Frame-rate advice from a consumer's flow control.
struct mmfw_event_rate {
    int32_t side;      // 0
    netxid name;       // the consumer's video stream name
    uint64_t zero;
    uint32_t rate_num; // frames per second, 6 or more
    uint32_t rate_den; // 1
};

// A sink reported a new picture orientation.
struct mmfw_event_orientation {
    int32_t side;         // 0
    netxid name;          // the audio or video stream name, by the sink that posted the tag
    uint32_t orientation; // 1-4 rotate 0, 90, 180, 270; 0 another value
};
#pragma pack(pop)

// QoS: side 0, then the jitter of the message in ns.
struct mmfw_event_qos {
    int32_t side;
    int64_t jitter;
};

static_assert(sizeof(mmfw_event_status) == 12, "status event");
static_assert(sizeof(mmfw_stream_record) == 144, "media event");
static_assert(sizeof(mmfw_event_caps) == 36, "caps event");
static_assert(sizeof(mmfw_event_resized) == 148, "resize event");
static_assert(sizeof(mmfw_event_rate) == 156, "rate event");
static_assert(sizeof(mmfw_event_orientation) == 144, "orientation event");
static_assert(sizeof(mmfw_event_qos) == 16, "QoS event");

// Slots of the remembered elements that name a failing part, in the order
// they are compared. Provider: audio source, video source, audio encoder,
// video encoder, audio appsink, video appsink. Consumer: audio appsrc,
// video appsrc, audio decoder, video decoder, audio sink, video sink.
constexpr int MMFW_EVENT_SLOTS = 6;

// What a pipeline's bus handler needs to report: written by the pipeline
// that owns it before its bus thread starts, except the flags below.
struct mmfw_event_source {
    int32_t side;                           // MMFW_SIDE_*
    uint32_t flags;                         // configuration flags word
    mmfw_element* parts[MMFW_EVENT_SLOTS];  // remembered elements, null when absent
    netxid audio_name;                      // stream names of the configuration
    netxid video_name;
    std::atomic<int32_t> stopped;           // 1 while the pipeline is stopped
    std::atomic<int32_t> error;             // set by end of stream and every error
    std::atomic<uint32_t> orientation[2];   // last reported by the audio and the video sink, 0 at first
};

// Emits one event on the pipeline signal. The handler's answer;
// NETSIGNAL_NO_ANSWER when the signal registry or the signal does not
// exist, or nothing answered.
int32_t mmfw_event_emit(uint32_t code, const void* payload, uint64_t length, uint64_t a, uint64_t b);

// Emits encoded media: the stream record, the first frame of the chain and
// the address of its byte count (headers and data). The handler's answer;
// NETSIGNAL_NO_ANSWER when the core runtime is down (nothing is emitted)
// or nothing answered.
int32_t mmfw_event_emit_media(const mmfw_stream_record* stream, const mmfw_frame* first, const uint64_t* bytes);

// The failing part of an element named name (a wrapper's instance name):
// the part of the first remembered element with that name, 0 when none.
int32_t mmfw_event_failing_part(const mmfw_event_source* source, const char* name);

// Fills the caps event from a sample's caps (null caps: every field as
// absent).
void mmfw_event_caps_from(GstCaps* caps, mmfw_event_caps* out);

// Emits 0x5A05 for one probe sample's caps. As mmfw_event_emit.
int32_t mmfw_event_emit_caps(GstCaps* caps);

// Turns one bus digest into its event: end of stream (the error flag first,
// also when stopped), QoS on a consumer (also when stopped), warnings and
// errors only while not stopped (an error sets the error flag regardless),
// and orientation tags of the audio or video sink of a consumer when the
// value differs from the last one reported for that sink. Other digests
// emit nothing. 1 when an event was emitted, 0 when not.
int mmfw_event_on_bus(mmfw_event_source* source, const mmfw_bus_message* message);
