// The engine's synchronous call interface: the codes callers emit on
// `engine_control_signal` and the request and answer records they pass.
//
// An emit passes (code, request, request length, answer, pointer to the
// answer length); the engine's handler runs on the caller's thread and its
// result is the emit's result (0 done, negative failure, netresult_refused also when no
// engine answers). Callers own both records. Little-endian, host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deam_host.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

// The signal is ENGINE_CONTROL_SIGNAL; the daemon host makes it.

enum engine_control_code_e : uint32_t {
    // Video output, work buffers and conversion.
    engine_control_video_output = 0x5400,      // 48-byte output record
    engine_control_output_value = 0x5401,      // u64
    engine_control_work_buffers = 0x5402,      // engine_work_buffers
    // Media handed over; the answer argument carries the frame chain.
    engine_control_received_frames = 0x5403,   // 412-byte delivery stream descriptor
    engine_control_provider_frames = 0x5404,   // engine_provider_frames_request
    engine_control_provider_pending = 0x5405,  // media + identifier
    // Bind records from the binding service (a session descriptor or a
    // channel table).
    engine_control_bind_old_peer = 0x5406,     // the peer's versions are incompatible
    engine_control_bind_offer = 0x5407,        // channel table
    engine_control_bind_answer = 0x5408,       // channel table
    engine_control_bind_confirm = 0x5409,      // channel table
    engine_control_bind_refused = 0x540A,
    engine_control_bind_failed = 0x540B,
    engine_control_bind_rate_advice = 0x540C,  // channel table
    engine_control_peer_broadcast_started = 0x540D,
    engine_control_peer_broadcast_stopped = 0x540E,
    engine_control_bind_dropped = 0x540F,
    // Capture (0x5411-0x5417) and playback (0x5418-0x541E) registries: the
    // same seven operations in the same order.
    engine_control_refill_registry = 0x5410,   // engine_media_side
    engine_control_source_count = 0x5411,      // media word -> count answer
    engine_control_source_name = 0x5412,       // media + index -> text answer
    engine_control_source_id = 0x5413,         // media + index -> identifier answer
    engine_control_source_selected = 0x5414,   // media word -> media + index answer
    engine_control_source_current = 0x5415,    // media word -> identifier answer
    engine_control_select_capture_index = 0x5416, // media + index (-1 clears)
    engine_control_select_capture = 0x5417,    // media + identifier
    engine_control_playback_count = 0x5418,
    engine_control_playback_name = 0x5419,
    engine_control_playback_id = 0x541A,
    engine_control_playback_selected = 0x541B,
    engine_control_playback_current = 0x541C,
    engine_control_select_playback_index = 0x541D,
    engine_control_select_playback = 0x541E,   // media + identifier
    engine_control_source_value = 0x541F,      // media + index -> count answer (the value)
    engine_control_source_text = 0x5420,       // engine_media_index_word -> text answer
    engine_control_unsupported_first = 0x5421, // answers unsupported
    engine_control_unsupported_second = 0x5422,
    // Capture sources by identifier.
    engine_control_mode_count = 0x5423,        // media + identifier -> count answer
    engine_control_mode_at = 0x5424,           // mode request -> mode record
    engine_control_mode_set = 0x5425,          // mode record
    engine_control_mode_stored = 0x5426,       // media + identifier -> mode record
    engine_control_audio_format = 0x5427,      // media + identifier -> netaudio_format
    engine_control_current_mode = 0x5428,      // media + identifier -> netvideo_mode
    // Virtual sources.
    engine_control_add_virtual_audio = 0x5429, // virtual source request (2272 bytes)
    engine_control_update_virtual_audio = 0x542A,
    engine_control_remove_virtual_audio = 0x542B,
    engine_control_add_virtual_video = 0x542C, // virtual source request
    engine_control_update_virtual_video = 0x542D,
    engine_control_remove_virtual_video = 0x542E,
    // Stand-alone providers.
    engine_control_standalone_audio_start = 0x542F, // engine_standalone_request
    engine_control_standalone_audio_stop = 0x5430,
    engine_control_standalone_video_start = 0x5431,
    engine_control_standalone_video_stop = 0x5432,
    // Picture controls.
    engine_control_get_brightness = 0x5433,    // -> colour balance record
    engine_control_get_contrast = 0x5434,
    engine_control_get_saturation = 0x5435,
    engine_control_get_hue = 0x5436,
    engine_control_brightness = 0x5437,        // colour balance record
    engine_control_contrast = 0x5438,
    engine_control_saturation = 0x5439,
    engine_control_hue = 0x543A,
    engine_control_picture_scale = 0x543B,     // 16 bytes
    engine_control_force_aspect = 0x543C,      // aspect record
    // Codec catalogue.
    engine_control_encoder_count = 0x543D,     // media word -> count answer
    engine_control_usable_encoders = 0x543E,   // media word -> count answer
    engine_control_encoder_at = 0x543F,        // media + index -> descriptor record
    engine_control_preferred_encoder = 0x5440, // media + index
    engine_control_encoder_write = 0x5441,     // descriptor record
    engine_control_decoder_count = 0x5442,     // media word -> count answer
    engine_control_usable_decoders = 0x5443,
    engine_control_decoder_at = 0x5444,
    engine_control_preferred_decoder = 0x5445,
    engine_control_decoder_write = 0x5446,
    engine_control_render_rectangle = 0x5447,  // 16 bytes
    engine_control_convert_frame = 0x5448,     // engine_convert_request -> engine_convert_answer
    // Settled receive formats (no request).
    engine_control_receive_format = 0x5449,    // -> netaudio_format
    engine_control_receive_mode = 0x544A,      // -> netvideo_mode
};

// The range the engine answers; codes outside it answer not mine.
constexpr uint32_t ENGINE_CONTROL_FIRST = engine_control_video_output;
constexpr uint32_t ENGINE_CONTROL_LAST = engine_control_receive_mode;

// Media words.
constexpr int32_t ENGINE_MEDIA_AUDIO = 0;
constexpr int32_t ENGINE_MEDIA_VIDEO = 1;

// Longest source name of a text answer.
constexpr uint64_t ENGINE_CONTROL_TEXT_MAX = 1024;

#pragma pack(push, 4)

// 48 bytes: 0x5400; all zero clears the output.
struct engine_video_output {
    uint64_t value;
    uint8_t a[16];
    uint64_t window;     // native window handle
    uint8_t b[16];       // render rectangle {int32 x, y, width, height}
};

// 8 bytes: media + index.
struct engine_media_index {
    int32_t media;
    int32_t index;
};

// 140 bytes: media + identifier; also the identifier answer.
struct engine_media_id {
    int32_t media;
    netxid id;
};

// 16 bytes: a count.
struct engine_count_answer {
    int32_t media;
    uint32_t zero;
    uint64_t count;
};

// 1048 bytes: a text (not terminated).
struct engine_text_answer {
    int32_t media;
    uint32_t zero;
    uint32_t value;      // the text's value word
    uint32_t zero2;
    uint64_t length;     // at most ENGINE_CONTROL_TEXT_MAX
    uint8_t text[ENGINE_CONTROL_TEXT_MAX];
};

// 144 bytes: 0x5424.
struct engine_mode_request {
    int32_t media;
    int32_t index;       // mode index
    netxid id;
};

// 1176 bytes: the answer of 0x5424 and the request of 0x5425.
struct engine_mode_record {
    int32_t media;
    netxid id;
    netvideo_mode mode;  // at 140
    uint8_t rest[1012];
    uint64_t size;       // at 1168: bytes of the mode
};

// 40 bytes: 0x5437 to 0x543A.
struct engine_color_balance_record {
    uint8_t unused[8];
    int64_t given;       // answers: 1 when a value is given
    int64_t minimum;     // INT64_MIN in a field: no value
    int64_t maximum;
    int64_t value;
};

// 8 bytes: 0x543C.
struct engine_aspect_record {
    int32_t unused;
    int32_t flag;        // non-zero keeps the picture's aspect ratio
};

// 1808 bytes: the answer of 0x543F (index -1 until filled) and the request
// of 0x5441 (one part set, the other zero).
struct engine_descriptor_record {
    int32_t index;
    uint32_t zero;
    uint8_t audio[888];  // audio codec descriptor, at 8
    uint8_t video[912];  // video codec descriptor, at 896
};

// 2312 bytes: 0x542C; the media framework's virtual video source record
// (2304 bytes, identifier at request offset 12) follows the side word.
struct engine_virtual_source_request {
    int32_t side;        // 0 capture registry, 1 playback registry
    int32_t ignored;
    uint8_t record[2304];
};

// 32 bytes: 0x5402, the caller's two external work buffers.
struct engine_work_buffer {
    uint64_t size;
    uint64_t address;
};
struct engine_work_buffers {
    engine_work_buffer buffer[2];
};

// 412 bytes: 0x5404, a delivery stream descriptor of which the media word
// and the stream name (the provider entry's key) are read.
struct engine_provider_frames_request {
    int32_t media;
    uint8_t unused[272];
    netxid stream;       // at 276
};

// 8 bytes: 0x5410.
struct engine_media_side {
    int32_t media;
    int32_t side;        // 0 capture registry, 1 playback registry
};

// 12 bytes: 0x5420, media + index and the text's value word.
struct engine_media_index_word {
    int32_t media;
    int32_t index;
    uint32_t word;
};

// 148 bytes: 0x542F, 0x5431; the head of a virtual source request, of which
// only the source identifier is read.
struct engine_standalone_request {
    uint8_t unused[12];
    netxid source;       // at 12
};

// 64 bytes: 0x5448, one frame to convert.
struct engine_convert_request {
    int32_t one;         // must be 1
    uint32_t in_fourcc;
    uint32_t out_fourcc;
    int32_t crop[4];     // left, top, right, bottom
    int32_t orientation; // 2: 90, 3: 180, 4: 270 degrees, else none
    uint32_t in_size[2]; // width, height
    uint32_t out_size[2];
    uint64_t frame_size;
    uint64_t frame_address;
};

// 16 bytes: the answer of 0x5448 (zero until converted).
struct engine_convert_answer {
    uint64_t address;
    uint64_t size;
};

#pragma pack(pop)

static_assert(sizeof(engine_video_output) == 48, "video output layout");
static_assert(sizeof(engine_media_id) == 140, "media identifier layout");
static_assert(sizeof(engine_count_answer) == 16, "count answer layout");
static_assert(offsetof(engine_text_answer, length) == 16, "text answer layout");
static_assert(sizeof(engine_text_answer) == 1048, "text answer layout");
static_assert(sizeof(engine_mode_request) == 144, "mode request layout");
static_assert(offsetof(engine_mode_record, mode) == 140, "mode record layout");
static_assert(offsetof(engine_mode_record, size) == 1168, "mode record layout");
static_assert(sizeof(engine_mode_record) == 1176, "mode record layout");
static_assert(sizeof(engine_color_balance_record) == 40, "colour balance layout");
static_assert(offsetof(engine_descriptor_record, video) == 896, "descriptor record layout");
static_assert(sizeof(engine_descriptor_record) == 1808, "descriptor record layout");
static_assert(sizeof(engine_virtual_source_request) == 2312, "virtual source request layout");
static_assert(sizeof(engine_work_buffers) == 32, "work buffers layout");
static_assert(offsetof(engine_provider_frames_request, stream) == 276, "provider frames layout");
static_assert(sizeof(engine_provider_frames_request) == 412, "provider frames layout");
static_assert(sizeof(engine_media_side) == 8, "media side layout");
static_assert(sizeof(engine_media_index_word) == 12, "media index word layout");
static_assert(offsetof(engine_standalone_request, source) == 12, "stand-alone request layout");
static_assert(sizeof(engine_standalone_request) == 148, "stand-alone request layout");
static_assert(offsetof(engine_convert_request, orientation) == 28, "conversion request layout");
static_assert(offsetof(engine_convert_request, in_size) == 32, "conversion request layout");
static_assert(offsetof(engine_convert_request, frame_size) == 48, "conversion request layout");
static_assert(sizeof(engine_convert_request) == 64, "conversion request layout");
static_assert(sizeof(engine_convert_answer) == 16, "conversion answer layout");
static_assert(sizeof(engine_media_index) == 8, "media index layout");
static_assert(offsetof(engine_media_id, id) == 4, "media identifier layout");
static_assert(offsetof(engine_mode_request, id) == 8, "mode request layout");
static_assert(offsetof(engine_descriptor_record, audio) == 8, "descriptor record layout");
static_assert(sizeof(engine_aspect_record) == 8, "aspect record layout");
