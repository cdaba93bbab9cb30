// The bit-rate ladder of an outgoing video stream: eight rates from
// 100 kbit/s up to a ceiling chosen by the larger side of the settled video
// size, the codec and the binding kind. The stream parameters announce its
// first and last rate to the sending delivery service, and the provider
// steps its encoder along it.
#pragma once

#include <cstdint>

constexpr unsigned ENGINE_LADDER_STEPS = 8;
constexpr uint64_t ENGINE_LADDER_FLOOR = 100000;
// Frame-record bytes around one frame's payload in a one-frame message.
constexpr uint64_t ENGINE_FRAME_OVERHEAD = 141;

// Binding kinds of the ladder.
enum engine_binding_kind_e : int32_t {
    engine_binding_p2p = 0,
    engine_binding_broadcast = 1,
};

struct engine_video_size {
    uint32_t width;
    uint32_t height;
};

struct engine_frame_rate {
    uint32_t num;
    uint32_t den;
};

// The ceiling in bit/s: point to point by the larger side times the codec
// factor (3/2 for 'H264' and 'VP8X', 5 for 'MJPG'); broadcast 3000000 from
// a side of 1280 up, else 2000000; any other kind 2000000.
uint64_t engine_bitrate_ceiling(engine_video_size size, int32_t binding_kind, uint32_t codec_fourcc);

// Fills out with the eight rising rates: 100000, then 100000 + k × f
// rounded to the nearest 10000 (halves up), f = (ceiling - 100000) / 7.
void engine_bitrate_ladder(engine_video_size size, int32_t binding_kind, uint32_t codec_fourcc,
                           uint64_t out[ENGINE_LADDER_STEPS]);

// Byte budget per second of a stream whose rate lies between lowest and
// highest bit/s: the mean rate in bytes per second, and when the frame rate
// is valid (both terms neither 0 nor all ones) each frame's share plus its
// record overhead, times the frames per second.
uint64_t stream_byte_rate(uint64_t lowest, uint64_t highest, engine_frame_rate rate);

struct engine_stream_params;
struct netxid;
struct netvideo_mode;

// What a video send runs on, settled once by the negotiation when the
// binding's outgoing streams are registered: the binding kind, the codec
// the channel's kind bits name and the ladder of the settled send mode. The
// sending delivery service is announced the ladder's range, and the
// provider steps its encoder along the same ladder.
struct engine_send_plan {
    int32_t binding_kind;  // engine_binding_kind_e
    uint32_t codec_fourcc; // the negotiated video codec
    uint64_t ladder[ENGINE_LADDER_STEPS];
};

// The plan of a video channel (the codec in bits 16-23 of its kind) for
// the settled send mode; a null send mode counts as a 0x0 mode.
engine_send_plan engine_send_plan_of(uint32_t channel_kind, const netvideo_mode* send_mode, int32_t binding_kind);

// Fills the 240-byte parameters with which an outgoing stream registers
// (message 0x5801): its rate range from the ladder of the settled send
// mode, its byte budget, its frame rates and its mode word (from the
// quality values of the local media settings). A null send mode counts
// as a 0x0 mode. 0.
int32_t engine_stream_parameters(uint32_t channel_kind, uint32_t channel_flags, const netxid* stream_name,
                                 const netvideo_mode* send_mode, int32_t binding_kind, engine_stream_params* out);
// The same with the video channel's plan made already (ignored for other
// channels).
int32_t engine_stream_parameters_of_plan(uint32_t channel_kind, uint32_t channel_flags, const netxid* stream_name,
                                         const netvideo_mode* send_mode, const engine_send_plan& plan,
                                         engine_stream_params* out);
