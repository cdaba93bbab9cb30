// Reports the engine posts on the event topic for the application: the
// statistics of a bound binding and the totals of a broadcast (every
// 1000 ms), a media stream that started or stopped, and a change of the
// capture source lists. Little-endian, in host order; addresses stay as the
// engine's identifier records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/binding_records.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

// Their event codes are named in engine_messages.h:
// engine_event_binding_statistics, engine_event_total_statistics,
// engine_event_stream_started, engine_event_stream_stopped and
// engine_event_sources_changed.

// Encryption bits of a statistics block's codec word.
constexpr int32_t ENGINE_STATS_AES128 = 0x1;
constexpr int32_t ENGINE_STATS_AES256 = 0x2;

// One direction of one medium of a binding.
struct engine_audio_statistics {
    netaudio_format peer_format;  // zero from the engine
    netaudio_format local_format;
    int32_t codec_word;           // ENGINE_STATS_AES* bits
    uint32_t zero;
    uint64_t bytes;               // in the last period; the counter restarts after each report
};

struct engine_video_statistics {
    netvideo_mode peer_mode;
    netvideo_mode local_mode;
    int32_t codec_word;
    uint32_t zero;
    uint64_t bytes;
};

// 736 bytes: event 0x1408, one per bound binding and period.
struct engine_channel_statistics {
    int32_t kind;                      // the table's local kind
    engine_address_set addresses;      // the binding's addresses
    uint32_t zero;
    engine_audio_statistics audio_out; // at 552
    engine_audio_statistics audio_in;  // at 592
    engine_video_statistics video_out; // at 632
    engine_video_statistics video_in;  // at 680
    uint64_t bound_ms;                 // at 728: since the binding was first reported bound
};

// 64 bytes: event 0x1409, once per period while the local broadcast runs.
struct engine_total_statistics {
    int32_t value;                // the binding table's value
    netaudio_format audio_format; // of the broadcast
    netvideo_mode video_mode;
    uint64_t audio_bytes;         // summed over the bound bindings, last period
    uint64_t video_bytes;
    uint64_t elapsed_ms;          // since the table's first totals
    uint64_t bindings;            // bound bindings counted
};

// 420 bytes: events 0x140C and 0x140D.
struct engine_stream_event {
    int32_t value[3];  // 0 from the capture side
    netxid binding;    // binding channel name
    netxid slot;       // profile slot name
    netxid stream;     // "stream.%08X" or "split.stream.%08X"
};

// Text encodings of a source name.
constexpr int32_t ENGINE_TEXT_UTF16LE = 2; // any other value: 8-bit text

constexpr uint64_t ENGINE_SOURCE_NAME_MAX = 1024;

// 1192 bytes: event 0x1415.
struct engine_source_event {
    int32_t media;        // 0 audio, 1 video, -1 other
    int32_t zero;
    int32_t removed;      // 1 the source left its registry, 0 added or changed
    netxid source;        // the source's identifier record
    uint32_t padding;
    int32_t encoding;     // ENGINE_TEXT_UTF16LE or 8-bit
    uint32_t zero2;
    uint64_t length;      // name bytes, at most ENGINE_SOURCE_NAME_MAX
    uint8_t name[ENGINE_SOURCE_NAME_MAX]; // not terminated
};

static_assert(sizeof(engine_audio_statistics) == 40, "audio statistics block");
static_assert(sizeof(engine_video_statistics) == 48, "video statistics block");
static_assert(offsetof(engine_channel_statistics, audio_out) == 552, "channel statistics layout");
static_assert(offsetof(engine_channel_statistics, audio_in) == 592, "channel statistics layout");
static_assert(offsetof(engine_channel_statistics, video_out) == 632, "channel statistics layout");
static_assert(offsetof(engine_channel_statistics, video_in) == 680, "channel statistics layout");
static_assert(offsetof(engine_channel_statistics, bound_ms) == 728, "channel statistics layout");
static_assert(sizeof(engine_channel_statistics) == 736, "channel statistics layout");
static_assert(offsetof(engine_total_statistics, audio_bytes) == 32, "totals layout");
static_assert(sizeof(engine_total_statistics) == 64, "totals layout");
static_assert(offsetof(engine_stream_event, stream) == 284, "stream event layout");
static_assert(sizeof(engine_stream_event) == 420, "stream event layout");
static_assert(offsetof(engine_source_event, encoding) == 152, "source event layout");
static_assert(offsetof(engine_source_event, length) == 160, "source event layout");
static_assert(sizeof(engine_source_event) == 1192, "source event layout");

// The evaluation report: 1920 + 40 × n bytes, an audio half at 0 and a video
// half at 920, then n entries of 40 bytes.
constexpr uint64_t ENGINE_EVAL_REPORT_HEAD = 1920;
constexpr uint64_t ENGINE_EVAL_REPORT_HALF = 920;
constexpr uint64_t ENGINE_EVAL_REPORT_ENTRY = 40;
// Zeroes the report, writes "NONE" at 12 and 16 and -1 at 20 of each half
// and -1 as the first int32 of each entry. Returns report (null stays null).
void* engine_eval_report_init(void* report, uint64_t n);
