// How the video window fits the received picture into its drawing area: the
// aspect and scale modes the user steps through, their texts, and the
// requests one layout pass makes of the engine and of the drawing area.
//
// compute_video_layout is a pure function of the area, the video's size, the
// rotation, the two modes and the stream's capability word; the window sends
// what it returns (0x543B scale factors, 0x543C force-aspect-ratio) and moves
// or sizes its drawing area by it. Nothing is asked while any side of the
// area or of the video is 0 or 0xFFFFFFFF: mode changes and the first
// statistics records arrive before a complete mode, and an overlay that is not
// mapped yet has no size, and a ratio over such a side is no picture size.
//
// Thread: any (no GTK); the texts follow the message catalogue at the call.
#pragma once

#include <glibmm/ustring.h>

#include <cstdint>

#include "runtime/netmedia.h"

// Bits of the received stream's capability word.
enum video_stream_caps : uint32_t {
    video_caps_colour_balance = 1u << 0,  // picture adjustment window
    video_caps_picture_scaling = 1u << 1,  // the window sends scale factors
    video_caps_aspect_layout = 1u << 2,    // the window places the drawing area
    video_caps_force_aspect = 1u << 3,     // the sink switches force-aspect-ratio
};

// Aspect modes 0..9: the video's own ratio, the area's (stretched), then
// 16:9, 16:10, 21:9, 1:1, 2:1, 4:3, 5:4, 3:2.
constexpr int32_t video_aspect_default = 0;
constexpr int32_t video_aspect_stretch = 1;
constexpr int32_t video_aspect_mode_count = 10;
// Scale modes 0..13: fit, crop, fill the width, fill the height, then the
// zoom factors 100 %, 125 %, 150 %, 200 %, 250 %, 300 %, 400 %, 25 %, 50 %,
// 75 %.
constexpr uint32_t video_scale_fit = 0;
constexpr uint32_t video_scale_crop = 1;
constexpr uint32_t video_scale_fill_width = 2;
constexpr uint32_t video_scale_fill_height = 3;
constexpr uint32_t video_scale_mode_count = 14;

// Rotations (netframe rotation values) that exchange width and height: the
// quarter and three-quarter turns.
constexpr int32_t video_rotation_quarter = 2;
constexpr int32_t video_rotation_three_quarters = 4;

// The mode after `mode`; the last one is followed by the first, and a mode
// outside the table by the first.
int32_t next_aspect_mode(int32_t mode);
uint32_t next_scale_mode(uint32_t mode);

// The factor of a scale mode: 0 fit, -1 crop, -2 fill the width, -3 fill the
// height, else the zoom factor; 1.0 for a mode outside the table.
double video_scale_factor(uint32_t mode);

// "Default" (translated) for mode 0 and any mode outside the table,
// "Stretch" (translated) for 1, "16:9" ... "3:2" for 2..9.
Glib::ustring video_aspect_text(int32_t mode);
// "No scale", "Crop", "Horizontally", "Vertically" (translated) for 0..3;
// the zoom factor times 100, truncated, and "%" for 4 and up ("100%"
// for modes outside the table).
Glib::ustring video_scale_text(uint32_t mode);

// True when neither side of the size is 0 or 0xFFFFFFFF.
bool video_side_known(uint32_t side);
// True when none of width, height, rate numerator and denominator is 0 or
// 0xFFFFFFFF.
bool video_mode_complete(const netvideo_mode& mode);

// Takes the receiving mode of a statistics record into *current: an
// incomplete current mode is replaced by every record, a complete one stays
// for the life of the window. True when *current changed to a complete mode
// (the window then refits its scaler and lays the picture out).
bool video_mode_take(netvideo_mode* current, const netvideo_mode& received);

// The scaler's reference size for a video mode: width and height exchanged
// when the width is the smaller, so that a portrait stream sizes the window
// as the landscape one.
void video_reference_size(const netvideo_mode& mode, uint32_t* width, uint32_t* height);

struct video_layout_input {
    uint32_t area_width = 0;   // the overlay's allocation
    uint32_t area_height = 0;
    uint32_t video_width = 0;  // the received mode, as received
    uint32_t video_height = 0;
    int32_t rotation = 0;
    int32_t aspect_mode = video_aspect_default;
    uint32_t scale_mode = video_scale_fit;
    uint32_t stream_caps = 0;
};

// Where the drawing area goes inside the overlay.
enum class video_area_placement {
    unchanged,  // leave it where it is
    fill,       // the overlay's whole allocation
    place,      // at rect_x, rect_y with rect_width x rect_height
};

struct video_layout_requests {
    // 0x543B: picture width / area width, picture height / area height;
    // finite and positive when sent.
    bool send_scale = false;
    double scale_x = 0.0;
    double scale_y = 0.0;
    // The picture's size in pixels behind the factors, for the title and
    // tests.
    uint64_t picture_width = 0;
    uint64_t picture_height = 0;

    // 0x543C with force_aspect (0 or 1).
    bool send_force_aspect = false;
    bool force_aspect = false;

    // The drawing area; a placed rectangle lies inside the area.
    video_area_placement placement = video_area_placement::unchanged;
    uint32_t rect_x = 0;
    uint32_t rect_y = 0;
    uint32_t rect_width = 0;
    uint32_t rect_height = 0;
};

// One layout pass. Picture scaling (caps bit 1) wins over the aspect layout
// (bit 2); with neither the drawing area fills the overlay. Products of
// sides are taken in full width, never wrapped, and a picture side that
// truncates to 0 counts as 1 pixel, so every factor sent is positive.
// All defaults (no requests, area unchanged) while a side of the area or of
// the video is unknown (0 or 0xFFFFFFFF).
video_layout_requests compute_video_layout(const video_layout_input& input);

// Where a sink that takes a render rectangle draws (0x5447), in the window's
// coordinates: the overlay's allocation, less the heights of the top and the
// bottom bar when the sink is a Wayland sink and the bars are shown (the
// bars are drawn over the video there). A bar taller than what remains
// leaves a height of 0, never a negative one.
struct video_render_rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
video_render_rect compute_video_render_rect(int32_t overlay_x, int32_t overlay_y, int32_t overlay_width,
                                            int32_t overlay_height, bool wayland_sink, bool bars_shown,
                                            int32_t top_bar_height, int32_t down_bar_height);
