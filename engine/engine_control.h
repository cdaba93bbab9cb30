// The engine's synchronous call interface: the codes callers emit on
// `engine_control_signal` and the request and answer records they pass.
//
// An emit passes (code, request, request length, answer, pointer to the
// answer length); the engine's handler runs on the caller's thread and its
// result is the emit's result (0 done, negative failure, -100 also when no
// engine answers). Callers own both records. Little-endian, host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deam_host.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

// The signal is ENGINE_CONTROL_SIGNAL; the daemon host makes it.

enum engine_control_code_e : uint32_t {
    engine_control_video_output = 0x5400,      // 48-byte output record
    engine_control_source_count = 0x5411,      // media word -> count answer
    engine_control_source_name = 0x5412,       // media + index -> text answer
    engine_control_source_id = 0x5413,         // media + index -> identifier answer
    engine_control_source_current = 0x5415,    // media word -> identifier answer
    engine_control_mode_count = 0x5423,        // media + identifier -> count answer
    engine_control_mode_at = 0x5424,           // mode request -> mode record
    engine_control_mode_set = 0x5425,          // mode record
    engine_control_audio_format = 0x5427,      // media + identifier -> netaudio_format
    engine_control_current_mode = 0x5428,      // media + identifier -> netvideo_mode
    engine_control_select_capture = 0x5417,    // media + identifier
    engine_control_select_playback = 0x541E,   // media + identifier
    engine_control_add_virtual_audio = 0x5429, // virtual source request (2272 bytes)
    engine_control_remove_virtual_audio = 0x542B,
    engine_control_add_virtual_video = 0x542C, // virtual source request
    engine_control_remove_virtual_video = 0x542E,
    engine_control_brightness = 0x5437,        // colour balance record
    engine_control_contrast = 0x5438,
    engine_control_saturation = 0x5439,
    engine_control_hue = 0x543A,
    engine_control_force_aspect = 0x543C,      // aspect record
    engine_control_encoder_count = 0x543D,     // media word -> count answer
    engine_control_usable_encoders = 0x543E,   // media word -> count answer
    engine_control_encoder_at = 0x543F,        // media + index -> descriptor record
    engine_control_encoder_write = 0x5441,     // descriptor record
    engine_control_decoder_count = 0x5442,     // media word -> count answer
};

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
