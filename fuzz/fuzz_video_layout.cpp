// links: windowslayout
// The video window lays the picture out from an overlay allocation, a
// received mode and a rotation the engine reports, and modes the user steps
// through: whatever the numbers, no division by zero, every scale factor
// sent finite and positive, a placed drawing area inside the overlay, no
// request at all while a side is unknown, and a render rectangle without a
// negative side.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "windows/video_layout.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

uint32_t take_u32(const uint8_t* data, size_t size, size_t* at) {
    uint32_t value = 0;
    const size_t n = *at < size ? std::min<size_t>(4, size - *at) : 0;
    if (n)
        std::memcpy(&value, data + *at, n);
    *at += 4;
    return value;
}

}  // namespace

// Input: eight little-endian 32-bit words (missing bytes are 0): area width
// and height, video width and height, rotation, aspect mode, scale mode,
// capability word.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    video_layout_input in;
    in.area_width = take_u32(data, size, &at);
    in.area_height = take_u32(data, size, &at);
    in.video_width = take_u32(data, size, &at);
    in.video_height = take_u32(data, size, &at);
    in.rotation = int32_t(take_u32(data, size, &at));
    in.aspect_mode = int32_t(take_u32(data, size, &at));
    in.scale_mode = take_u32(data, size, &at);
    in.stream_caps = take_u32(data, size, &at);

    // The same words as an overlay rectangle and bar heights for the render
    // rectangle: never a negative side.
    const video_render_rect rect =
        compute_video_render_rect(int32_t(in.area_width), int32_t(in.area_height), int32_t(in.video_width),
                                  int32_t(in.video_height), in.stream_caps & 1, in.stream_caps & 2,
                                  int32_t(in.scale_mode), in.rotation);
    check(rect.width >= 0 && rect.height >= 0);

    const video_layout_requests out = compute_video_layout(in);
    const bool known = video_side_known(in.area_width) && video_side_known(in.area_height) &&
                       video_side_known(in.video_width) && video_side_known(in.video_height);
    if (!known) {
        check(!out.send_scale && !out.send_force_aspect && out.placement == video_area_placement::unchanged);
        return 0;
    }
    if (out.send_scale) {
        check(std::isfinite(out.scale_x) && out.scale_x > 0.0);
        check(std::isfinite(out.scale_y) && out.scale_y > 0.0);
        check(out.picture_width > 0 && out.picture_height > 0);
    }
    if (out.placement != video_area_placement::unchanged) {
        check(out.rect_width > 0 && out.rect_height > 0);
        check(uint64_t(out.rect_x) + out.rect_width <= in.area_width);
        check(uint64_t(out.rect_y) + out.rect_height <= in.area_height);
    }
    if (out.placement == video_area_placement::fill)
        check(out.rect_x == 0 && out.rect_y == 0 && out.rect_width == in.area_width &&
              out.rect_height == in.area_height);

    check(!video_aspect_text(in.aspect_mode).empty());
    check(!video_scale_text(in.scale_mode).empty());
    check(next_aspect_mode(in.aspect_mode) >= 0 && next_aspect_mode(in.aspect_mode) < video_aspect_mode_count);
    check(next_scale_mode(in.scale_mode) < video_scale_mode_count);
    return 0;
}
