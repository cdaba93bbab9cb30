// What the media engine says to the rest of the system: the error record
// of events 0x1100 to 0x1102, the engine events 0x1400 to 0x1416 with the
// payloads no other module owns, and the records it emits on the media
// signal for the binding service and the sending delivery service.
//
// The engine posts its events with engine_post_event (deam_service_control.h):
// they go out only while the service control context exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deam_host.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

// Engine events on the event topic.
enum engine_event_e : uint32_t {
    engine_event_error = 0x1100,              // engine_error_record
    engine_event_start_failure = 0x1101,      // engine_error_record
    engine_event_decoder_failure = 0x1102,    // engine_error_record
    engine_event_accepted = 0x1400,           // engine_session_desc, kind 2
    engine_event_bound = 0x1401,              // engine_session_desc
    engine_event_refused = 0x1402,
    engine_event_failed = 0x1403,
    engine_event_stopping = 0x1404,
    engine_event_closed = 0x1405,
    engine_event_peer_broadcast_started = 0x1406,
    engine_event_peer_broadcast_stopped = 0x1407,
    engine_event_binding_statistics = 0x1408, // 736 bytes per bound binding
    engine_event_total_statistics = 0x1409,   // 64 bytes
    engine_event_provider_config = 0x140A,    // 1864 bytes
    engine_event_stream_started = 0x140C,     // 420 bytes
    engine_event_stream_stopped = 0x140D,     // 420 bytes
    engine_event_orientation = 0x1410,        // engine_orientation_event
    engine_event_broadcast_started = 0x1411,  // engine_broadcast_event
    engine_event_broadcast_stopped = 0x1412,  // engine_broadcast_event
    engine_event_audio_format = 0x1413,       // engine_audio_format_event
    engine_event_video_format = 0x1414,       // engine_video_format_event
    engine_event_sources_changed = 0x1415,    // 1192 bytes
    engine_event_evaluation = 0x1416,         // evaluation report
};

// Messages on the media signal.
enum engine_media_code_e : uint32_t {
    engine_media_offer_list = 0x5000,         // local engine_channel_list
    engine_media_peer_list = 0x5001,          // remote engine_channel_list
    engine_media_rate_advice = 0x5002,        // one-channel list with keys 0x1600, 0x1601
    engine_media_frames = 0x5800,             // engine_media_record + frame chain
    engine_media_register_stream = 0x5801,    // engine_stream_params
    engine_media_forget_streams = 0x5802,     // nothing: every registration of 0x5801 goes
};

// A flag of a 0x5800 chain's frames (mmfw_frame flags; it never travels):
// the frame's data is the bytes of a counted block (runtime/netshare.h,
// netshare_data), which the emitter holds during the emit. A receiver that
// keeps the bytes takes a reference to the block instead of a copy, so that
// one copy of a frame serves every viewer.
constexpr uint32_t ENGINE_FRAME_SHARED = 0x80000000u;

// Characters of an error text, the terminating zero not counted.
constexpr size_t ENGINE_ERROR_TEXT_MAX = 1023;

#pragma pack(push, 1)

// 1032 bytes: payload of 0x1100, 0x1101, 0x1102.
struct engine_error_record {
    int32_t origin;               // the command whose handling failed (0x3404), else 0
    int32_t result;               // its netresult_e for origin 0x3404, else 0
    char text[ENGINE_ERROR_TEXT_MAX + 1]; // "%s." or "%s. %s.", zero-terminated
};

// 140 bytes: payload of 0x1410.
struct engine_orientation_event {
    netxid stream;                // the stream whose picture turned
    int32_t orientation;
};

// 272 bytes: payload of 0x1411 and 0x1412, the command's payload unchanged.
struct engine_broadcast_event {
    netxid name;                  // zero from the application
    netxid sequence;              // "bnd.seq." + 16 hex digits
};

// 2272 bytes: payload of 0x1413, zero but for three fields.
struct engine_audio_format_event {
    uint8_t zero0[8];
    int32_t minus_one;            // 8: -1
    uint8_t zero1[148];
    uint32_t fourcc;              // 160
    uint8_t zero2[2096];
    netaudio_format format;       // 2260
};

// 2312 bytes: payload of 0x1414, zero but for three fields.
struct engine_video_format_event {
    uint8_t zero0[8];
    int32_t minus_one;            // 8: -1
    uint8_t zero1[148];
    uint32_t fourcc;              // 160
    uint8_t zero2[2096];
    netvideo_mode mode;           // 2260; rate 60/1 when the detected one had a zero part
    uint8_t zero3[36];
};

// 412 bytes: data of media signal 0x5800.
struct engine_media_record {
    uint32_t reserved;            // receivers ignore it
    netxid binding;               // binding channel name
    netxid endpoint;              // the binding's peer endpoint (address 2)
    netxid stream;                // "stream.%08X" or "split.stream.%08X"
};

// 240 bytes: data of media signal 0x5801 (stream registration).
struct engine_stream_params {
    uint64_t queue_limit;         // messages of the stream's sender channel (0 none)
    uint64_t core_value;          // handed to the network core
    uint64_t byte_budget;         // bytes per second
    uint64_t buffer_size;         // stream buffer bytes
    uint64_t channel_value;       // 50000000
    uint64_t min_bitrate;
    uint64_t max_bitrate;
    uint64_t channel_value2;
    uint64_t channel_value3;      // 0 from the engine
    uint32_t min_rate_num, min_rate_den;   // minimum frame rate
    uint32_t rate_num, rate_den;           // frame rate
    uint32_t mode_word;
    uint32_t channel_flags;       // low byte: stream window selector
    uint32_t channel_kind;        // bit 0 audio, bit 1 video
    netxid stream;
    uint32_t channel_value4;      // 0 from the engine
};

#pragma pack(pop)

static_assert(sizeof(engine_error_record) == 1032, "error record layout");
static_assert(sizeof(engine_orientation_event) == 140, "orientation event layout");
static_assert(sizeof(engine_broadcast_event) == 272, "broadcast event layout");
static_assert(sizeof(engine_audio_format_event) == 2272, "audio format event layout");
static_assert(offsetof(engine_audio_format_event, fourcc) == 160, "audio format event FourCC");
static_assert(offsetof(engine_audio_format_event, format) == 2260, "audio format event format");
static_assert(sizeof(engine_video_format_event) == 2312, "video format event layout");
static_assert(offsetof(engine_video_format_event, mode) == 2260, "video format event mode");
static_assert(sizeof(engine_media_record) == 412, "media record layout");
static_assert(sizeof(engine_stream_params) == 240, "stream parameters layout");
static_assert(offsetof(engine_stream_params, stream) == 100, "stream parameters name");

// Fills *out: origin and result, and the text "<first>." or, with a
// second sentence, "<first>. <second>.", cut at 1023 characters. Returns
// out (null stays null); a null first sentence gives an empty text.
engine_error_record* engine_error_record_build(engine_error_record* out, int32_t origin, int32_t result,
                                               const char* first, const char* second);

// Fills the 0x1413 and 0x1414 payloads: zero, -1 at 8, the FourCC at 160
// and the format or mode at 2260; a mode rate with a zero part becomes
// 60/1. Return out.
engine_audio_format_event* engine_audio_format_event_build(engine_audio_format_event* out, uint32_t fourcc,
                                                           const netaudio_format* format);
engine_video_format_event* engine_video_format_event_build(engine_video_format_event* out, uint32_t fourcc,
                                                           const netvideo_mode* mode);
