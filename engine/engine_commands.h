// The media engine's commands on the command topic, with the records they
// carry: what the application (and the engine's own tests) post to bind,
// broadcast, tune playback and capture, steer the picture and evaluate.
//
// A command is posted with deam_post_command(code, payload, length); the
// engine's subscriber takes it on its own thread and answers nothing. A
// payload shorter than its record is ignored. Little-endian, host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/binding_records.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

enum engine_command_e : uint32_t {
    engine_cmd_bind = 0x3400,               // engine_session_desc: bind (kind 1) or accept (kind 2)
    engine_cmd_unbind = 0x3401,             // engine_session_desc
    engine_cmd_nothing = 0x3403,            // taken and ignored
    engine_cmd_broadcast_start = 0x3404,    // engine_broadcast_request
    engine_cmd_broadcast_stop = 0x3405,     // engine_broadcast_request
    engine_cmd_playback_delay = 0x3406,     // engine_playback_delay_request
    engine_cmd_bitrate_policy = 0x3407,     // int32: the policy (engine_bitrate_policy.h)
    engine_cmd_sample_batching = 0x3408,    // engine_option_request; taken and ignored: providers
                                            // have no aggregation buffer, every sample goes alone
    engine_cmd_no_effect = 0x3409,          // any payload; taken and ignored
    engine_cmd_pointer_capture = 0x340A,    // engine_option_request
    engine_cmd_capture_option = 0x340B,     // engine_option_request
    // Picture commands: the records of the matching control codes.
    engine_cmd_brightness = 0x340C,         // engine_color_balance_record
    engine_cmd_contrast = 0x340D,           // engine_color_balance_record
    engine_cmd_saturation = 0x340E,         // engine_color_balance_record
    engine_cmd_hue = 0x340F,                // engine_color_balance_record
    engine_cmd_picture_scale = 0x3410,      // engine_scale_record
    engine_cmd_force_aspect = 0x3411,       // engine_aspect_record
    engine_cmd_render_rectangle = 0x3412,   // engine_rectangle_record
    engine_cmd_expose_video = 0x3413,       // none: the video is drawn again
    // The encoder evaluation.
    engine_cmd_evaluation_start = 0x3414,   // engine_eval_request
    engine_cmd_evaluation_stop = 0x3415,    // none
};

#pragma pack(push, 4)

// 272 bytes: engine_cmd_broadcast_start and _stop (and the events that
// report them): a name record, zero from the application, and the
// broadcast's sequence id "bnd.seq." + 16 hex digits.
struct engine_broadcast_request {
    netxid name;
    netxid sequence;
};

// 40 bytes: engine_cmd_playback_delay.
struct engine_playback_delay_request {
    int32_t kind;                 // 0 audio, 1 video, any other value both
    uint8_t unused[28];
    int64_t delay_ns;             // at 32
};

// 8 bytes: engine_cmd_sample_batching, engine_cmd_pointer_capture and
// engine_cmd_capture_option.
struct engine_option_request {
    int32_t unused;
    int32_t value;                // at 4
};

// 44 bytes: engine_cmd_evaluation_start.
struct engine_eval_request {
    int32_t audio_virtual;        // non-zero: generated samples through a virtual source
    int32_t video_virtual;        // non-zero: generated pictures through a virtual source
    int32_t audio_api;            // source builder of the audio test source
    int32_t video_api;            // source builder of the video test source (1 videotestsrc)
    uint8_t unused[12];
    netvideo_mode largest;        // largest mode to test; a field 0 or all ones: no limit
};

#pragma pack(pop)

static_assert(sizeof(engine_broadcast_request) == 272, "broadcast request layout");
static_assert(offsetof(engine_playback_delay_request, delay_ns) == 32, "playback delay layout");
static_assert(sizeof(engine_playback_delay_request) == 40, "playback delay layout");
static_assert(sizeof(engine_option_request) == 8, "option request layout");
static_assert(sizeof(engine_eval_request) == 44, "evaluation request layout");
