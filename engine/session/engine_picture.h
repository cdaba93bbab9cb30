// Picture controls of the playback: brightness, contrast, saturation and
// hue, scale, aspect ratio, the render rectangle and a redraw request, each
// acting on the consumer that plays the playback's video slot (the slot
// named "profile.video.slot", else the first live one).
//
// The application reaches them synchronously through control codes
// 0x5433-0x543C and 0x5447 and asynchronously through commands
// 0x340C-0x3413. Each call holds reader references on the slot and entry
// tables and a handle acquire on the consumer while it acts; none takes a
// lock of its own.
#pragma once

#include <cstdint>

#include "engine_control.h"
#include "profile_manager.h"
#include "runtime/netqueue.h"

struct engine_context;
struct mmfw_consumer;
struct mmfw_element;

// Channel names of the colour operations.
constexpr const char* ENGINE_CHANNEL_BRIGHTNESS = "BRIGHTNESS";
constexpr const char* ENGINE_CHANNEL_CONTRAST = "CONTRAST";
constexpr const char* ENGINE_CHANNEL_SATURATION = "SATURATION";
constexpr const char* ENGINE_CHANNEL_HUE = "HUE";

// 16 bytes: engine_control_picture_scale and engine_cmd_picture_scale.
struct engine_scale_record {
    double horizontal;
    double vertical;
};

// 16 bytes: engine_control_render_rectangle and engine_cmd_render_rectangle,
// in the native window.
struct engine_rectangle_record {
    int32_t x, y, width, height;
};

static_assert(sizeof(engine_color_balance_record) == 40, "colour balance record layout");
static_assert(sizeof(engine_aspect_record) == 8, "aspect record layout");
static_assert(sizeof(engine_scale_record) == 16, "scale record layout");
static_assert(sizeof(engine_rectangle_record) == 16, "rectangle record layout");

// The consumer's colour-balance element: only when its display features
// have bit 0, its own colour-balance element, else its video sink when that
// is "xvimagesink" or "v4l2sink"; null otherwise.
mmfw_element* engine_picture_balance_element(const mmfw_consumer* consumer);
// 1 when the consumer's video sink is one that keeps an aspect ratio on
// request ("glimagesinkelement", "vaapisink", "osxvideosink",
// "d3d11videosink", "xvimagesink", "v4l2sink"), else 0.
int engine_picture_aspect_sink(const mmfw_consumer* consumer);

// The element that scales the consumer's picture: the first of its video
// sink, flip element and reform element with writable "scale-x" and
// "scale-y"; null when none has them.
mmfw_element* engine_picture_scale_element(const mmfw_consumer* consumer);

// Reads a colour channel of the first live entry's consumer into answer:
// flag 1, range 0..100 and the value rescaled into it (truncated toward
// zero; INT64_MIN when the channel's range is empty or the value does not
// fit), or all four fields INT64_MIN when the element has no such channel.
// 0; netresult_refused no slot, entry, consumer or colour-balance element, or the read
// failed.
int32_t engine_get_color_channel(playback_manager* manager, const char* channel, engine_color_balance_record* answer);
// Sets a colour channel from the request's value in the request's
// [minimum, maximum] (the element rescales and clamps it). 0; netresult_refused as for
// the get, or when the element refuses (no such channel, an empty range).
int32_t engine_set_color_channel(playback_manager* manager, const char* channel,
                                 const engine_color_balance_record* request);

int32_t engine_get_brightness(playback_manager* manager, engine_color_balance_record* answer);
int32_t engine_get_contrast(playback_manager* manager, engine_color_balance_record* answer);
int32_t engine_get_saturation(playback_manager* manager, engine_color_balance_record* answer);
int32_t engine_get_hue(playback_manager* manager, engine_color_balance_record* answer);
int32_t engine_set_brightness(playback_manager* manager, const engine_color_balance_record* request);
int32_t engine_set_contrast(playback_manager* manager, const engine_color_balance_record* request);
int32_t engine_set_saturation(playback_manager* manager, const engine_color_balance_record* request);
int32_t engine_set_hue(playback_manager* manager, const engine_color_balance_record* request);

// Sets "scale-x" and "scale-y" on the scaling element of the first live
// entry's consumer. 0; netresult_refused no slot, entry or consumer, display features
// without bit 1, no such element, or a scale that is not finite.
int32_t engine_set_scale(playback_manager* manager, const engine_scale_record* request);
// Sets "force-aspect-ratio" to the flag on the video sink of every video
// entry's consumer whose sink keeps an aspect ratio. 0 set on at least one;
// netresult_refused on none; 1 no slot.
int32_t engine_set_force_aspect(playback_manager* manager, const engine_aspect_record* request);
// Applies the rectangle to every video entry's sink that implements the
// video overlay interface. 0 applied on at least one, else 1.
int32_t engine_set_render_rectangle(playback_manager* manager, const engine_rectangle_record* request);
// Asks every video entry's overlay sink to redraw (two exposes in a row).
// 0 at least one redrawn, else 1.
int32_t engine_expose_video(playback_manager* manager);

// The control codes 0x5433-0x543C and 0x5447 (answer: the get's record).
// netresult_bad_argument for a get without an answer record; 4 for any other code.
int32_t engine_picture_control(engine_context* engine, uint32_t code, const void* request, uint64_t answer);
// The picture commands engine_cmd_brightness to engine_cmd_expose_video; a
// payload shorter than the command's record is ignored. Always 0.
int engine_picture_command(engine_context* engine, const netqueue_entry* message);
