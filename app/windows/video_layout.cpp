/*
 * Turns the user's aspect and scale modes, the video's size and the area's size into numbers the
 * window can act on, without touching a widget. compute_video_layout takes one of three paths by
 * the stream's capability bits: scale factors for the picture, a placed rectangle for the drawing
 * area, or plain filling. The first two rest on fit, which works in exact integer ratios so that
 * rounding does not tip a comparison. The mode steppers and text functions share the same tables,
 * so a new mode must be added to the table, the count and the index offsets together.
 */
#include "windows/video_layout.h"

#include <libintl.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Named in each dgettext call, so the texts do not depend on the process's default domain.
constexpr const char* text_domain = "velmorax";

// Serves both as a proportion, such as 16:9, and as a size in pixels, because fit takes the one
// and returns the other in the same type.
struct ratio {
    uint64_t width;
    uint64_t height;
};

// Aspect modes 2..9.
constexpr ratio fixed_ratios[] = {{16, 9}, {16, 10}, {21, 9}, {1, 1}, {2, 1}, {4, 3}, {5, 4}, {3, 2}};

// Scale modes 4..13.
constexpr double zoom_factors[] = {1.0, 1.25, 1.5, 2.0, 2.5, 3.0, 4.0, 0.25, 0.5, 0.75};

using wide = unsigned __int128;

// a * b / c, truncated; c is never 0 here. Sides are below 2^35, so the
// product fits and the quotient fits 64 bits.
uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c) { return uint64_t(wide(a) * b / c); }

// True when a / b > c / d (all positive), compared exactly.
bool ratio_above(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return wide(a) * d > wide(c) * b; }

// A side truncated to 0 would send a zero factor or divide by zero later:
// one pixel is the least picture there is.
uint64_t at_least_one(uint64_t side) { return side ? side : 1; }

// Fits rw : rh into w x h: the full width when the ratio is the wider,
// else the full height; never a side of 0.
ratio fit(ratio r, uint64_t w, uint64_t h) {
    // The side that limits the picture is taken whole and the other follows from it. 16:9 in 1000
    // x 1000 is wider than the area, so the width stays 1000 and the height is 9 * 1000 / 16 =
    // 562.
    if (ratio_above(r.width, r.height, w, h))
        return {w, at_least_one(std::min(h, muldiv(r.height, w, r.width)))};
    return {at_least_one(std::min(w, muldiv(r.width, h, r.height))), h};
}

}  // namespace

int32_t next_aspect_mode(int32_t mode) {
    // Mode 9 and values outside 0..9 go back to 0; this also keeps the increment from overflowing.
    if (mode < 0 || mode >= video_aspect_mode_count - 1)
        return video_aspect_default;
    return mode + 1;
}

uint32_t next_scale_mode(uint32_t mode) { return mode >= video_scale_mode_count - 1 ? video_scale_fit : mode + 1; }

double video_scale_factor(uint32_t mode) {
    // Modes 0 to 3 become 0, -1, -2 and -3, codes rather than factors. Mode 0 really yields -0.0,
    // which compares equal to 0.0, so the layout's test for fit still holds.
    if (mode <= video_scale_fill_height)
        return -double(mode);
    if (mode < video_scale_mode_count)
        return zoom_factors[mode - 4];
    return 1.0;
}

Glib::ustring video_aspect_text(int32_t mode) {
    if (mode == video_aspect_stretch)
        return dgettext(text_domain, "Stretch");
    if (mode < 2 || mode >= video_aspect_mode_count)
        return dgettext(text_domain, "Default");
    const ratio& r = fixed_ratios[mode - 2];
    return std::to_string(r.width) + ":" + std::to_string(r.height);
}

Glib::ustring video_scale_text(uint32_t mode) {
    switch (mode) {
    case video_scale_fit:
        return dgettext(text_domain, "No scale");
    case video_scale_crop:
        return dgettext(text_domain, "Crop");
    case video_scale_fill_width:
        return dgettext(text_domain, "Horizontally");
    case video_scale_fill_height:
        return dgettext(text_domain, "Vertically");
    default:
        return std::to_string(int(video_scale_factor(mode) * 100.0)) + "%";
    }
}

bool video_side_known(uint32_t side) { return side != 0 && side != 0xFFFFFFFFu; }

bool video_mode_complete(const netvideo_mode& mode) {
    return video_side_known(mode.width) && video_side_known(mode.height) && video_side_known(mode.rate_num) &&
           video_side_known(mode.rate_den);
}

// A complete current mode is never overwritten. An incomplete record still replaces an incomplete
// mode, but returns false, so the caller acts only once, when all four values are known.
bool video_mode_take(netvideo_mode* current, const netvideo_mode& received) {
    if (video_mode_complete(*current))
        return false;
    *current = received;
    return video_mode_complete(received);
}

void video_reference_size(const netvideo_mode& mode, uint32_t* width, uint32_t* height) {
    *width = std::max(mode.width, mode.height);
    *height = std::min(mode.width, mode.height);
}

video_layout_requests compute_video_layout(const video_layout_input& in) {
    video_layout_requests out;
    // Leaving here with the defaults also keeps zero sides out of the divisions below.
    if (!video_side_known(in.area_width) || !video_side_known(in.area_height) || !video_side_known(in.video_width) ||
        !video_side_known(in.video_height))
        return out;

    const uint64_t W = in.area_width;
    const uint64_t H = in.area_height;
    const bool force_aspect_switch = (in.stream_caps & video_caps_force_aspect) != 0;
    const bool aspect_fixed = in.aspect_mode >= 2 && in.aspect_mode < video_aspect_mode_count;

    if (in.stream_caps & video_caps_picture_scaling) {
        ratio video{in.video_width, in.video_height};
        // A quarter turn changes which side is the width, so the swap must come before the ratio
        // and the zoomed size are derived. Only the local copy changes.
        if (in.rotation == video_rotation_quarter || in.rotation == video_rotation_three_quarters)
            std::swap(video.width, video.height);
        const double factor = video_scale_factor(in.scale_mode);
        if (force_aspect_switch) {
            // The ratio is carried by the two scale factors on this path, so the sink's own ratio
            // keeping is switched off where it can be.
            out.send_force_aspect = true;
            out.force_aspect = false;
        }

        ratio r{1, 1};
        if (in.aspect_mode == video_aspect_default)
            r = video;
        else if (in.aspect_mode == video_aspect_stretch)
            r = {W, H};
        else if (aspect_fixed)
            r = fixed_ratios[in.aspect_mode - 2];

        uint64_t pw = 0;
        uint64_t ph = 0;
        // The fitted size already has the wanted ratio and lies inside the area, so it skips the
        // correction made for the other modes.
        if (factor == 0.0) {
            const ratio fitted = fit(r, W, H);
            pw = fitted.width;
            ph = fitted.height;
        } else {
            if (factor > 0.0) {
                // Zoom is relative to the video's own pixels, not to the area: 1920 x 1080 at 50 %
                // is 960 x 540 in any window.
                pw = uint64_t(double(video.width) * factor);
                ph = uint64_t(double(video.height) * factor);
            } else {
                // Crop and the two fill modes enlarge the fitted size until the chosen side meets
                // the area, and the other side may then pass its edge. With 16:9 in 1000 x 1000,
                // fit gives 1000 x 562; crop compares the shapes, keeps the full height and gets a
                // width of 562 into 1000 * 1000 = 1779.
                const ratio f = fit(r, W, H);
                if (factor == -1.0) {
                    if (ratio_above(W, H, f.width, f.height)) {
                        pw = W;
                        ph = muldiv(f.height, W, f.width);
                    } else {
                        pw = muldiv(f.width, H, f.height);
                        ph = H;
                    }
                } else if (factor == -2.0) {
                    pw = W;
                    ph = muldiv(f.height, W, f.width);
                } else {
                    pw = muldiv(f.width, H, f.height);
                    ph = H;
                }
            }
            // Both sides serve in the ratio step that follows, and a small video at 25 % can
            // truncate to 0.
            pw = at_least_one(pw);
            ph = at_least_one(ph);
            // Brings the size to the exact ratio by shortening one side, never by lengthening. The
            // cropped 1779 x 1000 becomes 1777 x 1000, losing the error of the first truncation,
            // and a 1920 x 1080 zoom under 4:3 becomes 1440 x 1080.
            if (ratio_above(r.width, r.height, pw, ph))
                ph = muldiv(r.height, pw, r.width);
            else
                pw = muldiv(ph, r.width, r.height);
        }
        // The ratio step truncates too, so the floor of one pixel is needed a second time.
        pw = at_least_one(pw);
        ph = at_least_one(ph);

        out.send_scale = true;
        out.picture_width = pw;
        out.picture_height = ph;
        // The factors are relative to the area: 1777 pixels in a width of 1000 is sent as 1.777,
        // and a value above 1 means the picture runs past the edge.
        out.scale_x = double(pw) / double(W);
        out.scale_y = double(ph) / double(H);
        return out;
    }

    if (in.stream_caps & video_caps_aspect_layout) {
        // The sink can keep the video's ratio itself here, so it gets the whole area and no
        // rectangle is computed.
        if (in.aspect_mode == video_aspect_default && force_aspect_switch) {
            out.send_force_aspect = true;
            out.force_aspect = true;
            out.placement = video_area_placement::fill;
        } else if (in.aspect_mode == video_aspect_stretch) {
            // force_aspect keeps its default of false, so where the switch exists the sink is told
            // to stretch.
            out.send_force_aspect = force_aspect_switch;
            out.placement = video_area_placement::fill;
        } else if (in.aspect_mode == video_aspect_default || aspect_fixed) {
            out.send_force_aspect = force_aspect_switch;
            const ratio r = in.aspect_mode == video_aspect_default ? ratio{in.video_width, in.video_height}
                                                                   : fixed_ratios[in.aspect_mode - 2];
            const ratio fitted = fit(r, W, H);
            out.placement = video_area_placement::place;
            out.rect_width = uint32_t(fitted.width);
            out.rect_height = uint32_t(fitted.height);
            // fit never returns a side larger than the area, so the unsigned subtraction cannot
            // wrap. A 1000 x 562 picture in 1000 x 1000 is placed at 0, 219.
            out.rect_x = uint32_t((W - out.rect_width) / 2);
            out.rect_y = uint32_t((H - out.rect_height) / 2);
        }
        if (out.placement == video_area_placement::fill) {
            out.rect_width = in.area_width;
            out.rect_height = in.area_height;
        }
        return out;
    }

    out.placement = video_area_placement::fill;
    out.rect_width = in.area_width;
    out.rect_height = in.area_height;
    return out;
}

video_render_rect compute_video_render_rect(int32_t overlay_x, int32_t overlay_y, int32_t overlay_width,
                                            int32_t overlay_height, bool wayland_sink, bool bars_shown,
                                            int32_t top_bar_height, int32_t down_bar_height) {
    const bool less_bars = wayland_sink && bars_shown;
    const int64_t top = less_bars ? std::max(top_bar_height, 0) : 0;
    const int64_t bottom = less_bars ? std::max(down_bar_height, 0) : 0;
    // The sums are made in 64 bits and negative inputs count as 0. With bars of 64 each, an
    // overlay 600 high leaves 472, while one 100 high would give -28 and is held at 0.
    const int64_t height = std::max<int64_t>(int64_t(std::max(overlay_height, 0)) - top - bottom, 0);
    video_render_rect rect;
    rect.x = overlay_x;
    // The top edge moves down by the top bar, but no further than the overlay's lower edge, and
    // the sum is capped before it is narrowed to 32 bits.
    rect.y = int32_t(std::min<int64_t>(int64_t(overlay_y) + std::min<int64_t>(top, std::max(overlay_height, 0)),
                                       INT32_MAX));
    rect.width = std::max(overlay_width, 0);
    rect.height = int32_t(height);
    return rect;
}
