// The video picture's layout as a calculation: what one pass asks of the
// engine and of the drawing area for a 1920x1080 stream in a 1280x800
// overlay under each mode, rotation and capability word; nothing at all
// while a side is unknown; the modes' cycles and texts; and which received
// video mode the window keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "windows/video_layout.h"

namespace {

// Short names for single capability bits, so a case can OR them into one word. The order of
// precedence the cases rely on is scaling first, then aspect layout; the force bit only matters
// next to one of those two.
constexpr uint32_t scaling = video_caps_picture_scaling;
constexpr uint32_t aspect = video_caps_aspect_layout;
constexpr uint32_t force = video_caps_force_aspect;

// The area is 16:10 and the stream 16:9, so a fitted picture is 1280x720 and leaves 80 rows over.
// Nearly every expected number below follows from that gap. In the rotation argument the cases use
// 2 and 4 for the quarter turns and 3 for the half turn.
video_layout_input stream_in_overlay(uint32_t caps, int32_t aspect_mode, uint32_t scale_mode, int32_t rotation = 0) {
    video_layout_input in;
    in.area_width = 1280;
    in.area_height = 800;
    in.video_width = 1920;
    in.video_height = 1080;
    in.rotation = rotation;
    in.aspect_mode = aspect_mode;
    in.scale_mode = scale_mode;
    in.stream_caps = caps;
    return in;
}

// The picture sides are expected in whole pixels, and each factor is that truncated side divided
// by the area's side: 720 / 800 gives 0.9. The factors therefore carry the truncation with them.
struct scale_case {
    const char* what;
    video_layout_input in;
    uint64_t picture_width, picture_height;
    double scale_x, scale_y;
};

// Crop shows the order of truncation: 800 rows at 16:9 need 1422.2 columns, cut to 1422, and 1422
// columns give back 799.9 rows, cut to 799. Percentages work on the stream's own size instead of
// the area's, so 4:3 at 50% takes 1440x1080 and halves it to 720x540. A quarter turn swaps the
// stream's sides before the fit: 800 * 1080 / 1920 is 450 columns.
TEST(VideoLayout, ScalingSendsThePictureOverTheAreaForEveryMode) {
    const std::vector<scale_case> cases = {
        {"Default, No scale", stream_in_overlay(scaling, 0, 0), 1280, 720, 1.0, 0.9},
        {"Default, Crop", stream_in_overlay(scaling, 0, 1), 1422, 799, 1.1109375, 0.99875},
        {"Default, Horizontally", stream_in_overlay(scaling, 0, 2), 1280, 720, 1.0, 0.9},
        {"Default, Vertically", stream_in_overlay(scaling, 0, 3), 1422, 799, 1422.0 / 1280, 0.99875},
        {"Default, 200%", stream_in_overlay(scaling, 0, 7), 3840, 2160, 3.0, 2.7},
        {"1:1, No scale", stream_in_overlay(scaling, 5, 0), 800, 800, 0.625, 1.0},
        {"4:3, 50%", stream_in_overlay(scaling, 7, 12), 720, 540, 0.5625, 0.675},
        {"Stretch, No scale", stream_in_overlay(scaling, 1, 0), 1280, 800, 1.0, 1.0},
        {"quarter turn, Default, No scale", stream_in_overlay(scaling, 0, 0, 2), 450, 800, 0.3515625, 1.0},
        {"three-quarter turn, Default, No scale", stream_in_overlay(scaling, 0, 0, 4), 450, 800, 0.3515625, 1.0},
        {"half turn keeps the sides", stream_in_overlay(scaling, 0, 0, 3), 1280, 720, 1.0, 0.9},
        {"aspect outside the table counts as 1:1", stream_in_overlay(scaling, 42, 0), 800, 800, 0.625, 1.0},
        {"scale outside the table zooms 100%", stream_in_overlay(scaling, 0, 99), 1920, 1080, 1.5, 1.35},
        {"scaling wins over the aspect layout", stream_in_overlay(scaling | aspect, 0, 0), 1280, 720, 1.0, 0.9},
    };
    for (const auto& c : cases) {
        const video_layout_requests out = compute_video_layout(c.in);
        EXPECT_TRUE(out.send_scale) << c.what;
        EXPECT_EQ(out.picture_width, c.picture_width) << c.what;
        EXPECT_EQ(out.picture_height, c.picture_height) << c.what;
        // The comparison allows only a few units in the last place, so the expected factors must
        // be exact quotients such as 799 / 800 = 0.99875, not rounded decimals.
        EXPECT_DOUBLE_EQ(out.scale_x, c.scale_x) << c.what;
        EXPECT_DOUBLE_EQ(out.scale_y, c.scale_y) << c.what;
        // None of these cases sets the force bit, so a request here would go to a sink that never
        // announced the property.
        EXPECT_FALSE(out.send_force_aspect) << c.what;
        // With scaling the engine alone shapes the picture. The drawing area must stay where it
        // is, even when the aspect bit is set too, or the picture would be laid out twice.
        EXPECT_EQ(out.placement, video_area_placement::unchanged) << c.what;
    }
}

TEST(VideoLayout, ScalingSwitchesForceAspectOffOnlyWhereTheSinkHasIt) {
    // The same fit as the first scaling case, with only the force bit added, so any difference in
    // the result comes from that bit.
    const video_layout_requests out = compute_video_layout(stream_in_overlay(scaling | force, 0, 0));
    EXPECT_TRUE(out.send_scale);
    EXPECT_TRUE(out.send_force_aspect);
    // The request is sent and its value is off: send_force_aspect says whether to ask,
    // force_aspect what to ask for. Both have to be read together.
    EXPECT_FALSE(out.force_aspect);
}

// Two fields count only under a condition: force_aspect when send_force_aspect is set, and the
// rectangle when the placement is not unchanged. The rows still fill them in, but the loop skips
// them otherwise.
struct placement_case {
    const char* what;
    video_layout_input in;
    bool send_force_aspect, force_aspect;
    video_area_placement placement;
    uint32_t x, y, width, height;
};

TEST(VideoLayout, AspectLayoutPlacesTheDrawingAreaOrLetsTheSinkKeepTheRatio) {
    using p = video_area_placement;
    // A placed rectangle is the largest one of the wanted ratio, centred in the area. For 21:9 the
    // height is 1280 * 9 / 21 = 548.6, cut to 548, and y is (800 - 548) / 2 = 126; for 1:1 x is
    // (1280 - 800) / 2 = 240. The scale mode plays no part in this branch: 200% with no capability
    // bit still just fills. A mode outside the table, 10 here, asks for nothing, whereas under
    // scaling such a mode counts as 1:1.
    const std::vector<placement_case> cases = {
        {"Default, the sink keeps the ratio", stream_in_overlay(aspect | force, 0, 0), true, true, p::fill, 0, 0, 1280,
         800},
        {"Default without the sink's switch: centred 16:9", stream_in_overlay(aspect, 0, 0), false, false, p::place, 0,
         40, 1280, 720},
        {"Default lays out the stream unrotated", stream_in_overlay(aspect, 0, 0, 2), false, false, p::place, 0, 40,
         1280, 720},
        {"Stretch fills and switches the sink off", stream_in_overlay(aspect | force, 1, 0), true, false, p::fill, 0, 0,
         1280, 800},
        {"Stretch without the switch", stream_in_overlay(aspect, 1, 0), false, false, p::fill, 0, 0, 1280, 800},
        {"1:1 centred", stream_in_overlay(aspect | force, 5, 0), true, false, p::place, 240, 0, 800, 800},
        {"21:9 centred", stream_in_overlay(aspect, 4, 0), false, false, p::place, 0, 126, 1280, 548},
        {"a mode outside the table asks nothing", stream_in_overlay(aspect | force, 10, 0), false, false,
         p::unchanged, 0, 0, 0, 0},
        {"no capability bit: the area fills, no engine request", stream_in_overlay(0, 0, 7), false, false, p::fill, 0,
         0, 1280, 800},
        {"colour balance alone is no layout", stream_in_overlay(video_caps_colour_balance | force, 0, 0), false, false,
         p::fill, 0, 0, 1280, 800},
    };
    for (const auto& c : cases) {
        const video_layout_requests out = compute_video_layout(c.in);
        // Without the scaling bit no factors may be sent, whatever the scale mode says.
        EXPECT_FALSE(out.send_scale) << c.what;
        EXPECT_EQ(out.send_force_aspect, c.send_force_aspect) << c.what;
        // When nothing is sent the value is meaningless, so it is not pinned down.
        if (c.send_force_aspect) {
            EXPECT_EQ(out.force_aspect, c.force_aspect) << c.what;
        }
        EXPECT_EQ(out.placement, c.placement) << c.what;
        // An unchanged placement leaves the area alone, so its rectangle has no meaning to
        // compare. A fill does carry one, the whole 1280x800 from the origin.
        if (c.placement != p::unchanged) {
            EXPECT_EQ(out.rect_x, c.x) << c.what;
            EXPECT_EQ(out.rect_y, c.y) << c.what;
            EXPECT_EQ(out.rect_width, c.width) << c.what;
            EXPECT_EQ(out.rect_height, c.height) << c.what;
        }
    }
}

// Both 0 and 0xFFFFFFFF mark a side as unknown. The three capability words reach the three
// branches, each of which would otherwise ask for something: even word 0 would fill the area, so
// unchanged shows that the check on the sides comes before any branch.
TEST(VideoLayout, AnUnknownSideOfTheAreaOrTheVideoAsksNothing) {
    for (const uint32_t unknown : {0u, 0xFFFFFFFFu}) {
        for (int side = 0; side < 4; ++side) {
            for (const uint32_t caps : {scaling | force, aspect | force, 0u}) {
                video_layout_input in = stream_in_overlay(caps, 0, 1);
                // The pointers let the loop pick a side by index. The input is built anew in each
                // round, so exactly one side is unknown at a time.
                uint32_t* sides[] = {&in.area_width, &in.area_height, &in.video_width, &in.video_height};
                *sides[side] = unknown;
                const video_layout_requests out = compute_video_layout(in);
                const std::string what =
                    "side " + std::to_string(side) + " = " + std::to_string(unknown) + ", caps " + std::to_string(caps);
                EXPECT_FALSE(out.send_scale) << what;
                EXPECT_FALSE(out.send_force_aspect) << what;
                EXPECT_EQ(out.placement, video_area_placement::unchanged) << what;
            }
        }
    }
}

TEST(VideoLayout, HugeAndExtremeSidesStillGiveFinitePositiveFactors) {
    // A case with -1 factors has a picture whose exact size is beside the point; it only has to
    // avoid zero, infinity and NaN.
    struct extreme {
        const char* what;
        uint32_t area_w, area_h, video_w, video_h;
        uint32_t scale_mode;
        double scale_x, scale_y;  // < 0: only finite and positive checked
    };
    // The largest product here, 4000000000 * 3000000000 = 1.2e19, fits an unsigned 64-bit number
    // but not a signed one. 0xFFFFFFFE is the largest side that still counts as known, since
    // 0xFFFFFFFF means unknown. At 25% a one-pixel width becomes 0.25 and would truncate to 0,
    // giving a factor of 0 without the one-pixel floor.
    const std::vector<extreme> cases = {
        // Products of two sides beyond 32 bits must not wrap.
        {"giant stream in a giant area", 3000000000u, 3000000000u, 4000000000u, 3000000000u, 0, 1.0, 0.75},
        {"crop of a giant stream", 3000000000u, 3000000000u, 4000000000u, 3000000000u, 1, 4.0 / 3.0, 1.0},
        // A picture side that truncates to nothing is one pixel.
        {"a one-pixel-wide stream at 25%", 1280, 800, 1, 0xFFFFFFFEu, 11, -1, -1},
        {"a one-pixel-high stream cropped", 1280, 800, 0xFFFFFFFEu, 1, 1, -1, -1},
        {"a one-pixel area filled by height", 1, 1, 1920, 1080, 3, -1, -1},
        {"a sliver of an area at 400%", 0xFFFFFFFEu, 1, 1, 0xFFFFFFFEu, 10, -1, -1},
    };
    for (const auto& c : cases) {
        // Aspect mode and rotation are not set here and keep the defaults of the input type; the
        // expected 0.75 and 4 / 3 hold for an unrotated picture in the stream's own ratio.
        video_layout_input in;
        in.area_width = c.area_w;
        in.area_height = c.area_h;
        in.video_width = c.video_w;
        in.video_height = c.video_h;
        in.scale_mode = c.scale_mode;
        in.stream_caps = scaling;
        const video_layout_requests out = compute_video_layout(in);
        // The factors mean something only if they are sent, so a failure here ends the test
        // instead of reporting leftover values.
        ASSERT_TRUE(out.send_scale) << c.what;
        EXPECT_TRUE(std::isfinite(out.scale_x) && out.scale_x > 0.0) << c.what << ": " << out.scale_x;
        EXPECT_TRUE(std::isfinite(out.scale_y) && out.scale_y > 0.0) << c.what << ": " << out.scale_y;
        if (c.scale_x > 0) {
            EXPECT_NEAR(out.scale_x, c.scale_x, 1e-9) << c.what;
            EXPECT_NEAR(out.scale_y, c.scale_y, 1e-9) << c.what;
        }
    }
}

// Each text is taken before the step, so the list starts with the default mode, and the number of
// presses equals the number of modes. A mode added to either cycle must change both the press
// count and the list.
TEST(VideoLayout, ModesCycleBackToTheFirstAndNameThemselves) {
    int32_t aspect_mode = video_aspect_default;
    std::vector<std::string> aspect_texts;
    for (int press = 0; press < 10; ++press) {
        aspect_texts.push_back(video_aspect_text(aspect_mode));
        aspect_mode = next_aspect_mode(aspect_mode);
    }
    EXPECT_EQ(aspect_mode, video_aspect_default);
    EXPECT_EQ(aspect_texts, (std::vector<std::string>{"Default", "Stretch", "16:9", "16:10", "21:9", "1:1", "2:1",
                                                       "4:3", "5:4", "3:2"}));
    // Values outside the table must not index it: a negative mode reads as the default, and the
    // next press leads back into the cycle.
    EXPECT_EQ(video_aspect_text(-1), "Default");
    EXPECT_EQ(next_aspect_mode(-5), video_aspect_default);

    uint32_t scale_mode = video_scale_fit;
    std::vector<std::string> scale_texts;
    for (int press = 0; press < 14; ++press) {
        scale_texts.push_back(video_scale_text(scale_mode));
        scale_mode = next_scale_mode(scale_mode);
    }
    EXPECT_EQ(scale_mode, video_scale_fit);
    EXPECT_EQ(scale_texts,
              (std::vector<std::string>{"No scale", "Crop", "Horizontally", "Vertically", "100%", "125%", "150%",
                                        "200%", "250%", "300%", "400%", "25%", "50%", "75%"}));
    // 14 is one past the last scale mode. Its text agrees with the layout, which zooms an unknown
    // scale mode at 100%.
    EXPECT_EQ(video_scale_text(14), "100%");
    // The highest unsigned value is the edge where adding one wraps to 0, so it has to end at the
    // first mode as well.
    EXPECT_EQ(next_scale_mode(0xFFFFFFFFu), video_scale_fit);
}

TEST(VideoLayout, TheFirstCompleteModeStaysAndIncompleteOnesAreReplaced) {
    netvideo_mode current{};
    // The fields are width, height, rate numerator and rate denominator. A false result means that
    // no complete mode was taken.
    EXPECT_FALSE(video_mode_take(&current, {1920, 1080, 30, 0}));  // no rate denominator yet
    EXPECT_EQ(current.rate_den, 0u);
    EXPECT_FALSE(video_mode_take(&current, {0xFFFFFFFFu, 1080, 30, 1}));
    // A false result does not mean that nothing was stored: the incomplete mode was written to
    // current, unknown width included.
    EXPECT_EQ(current.width, 0xFFFFFFFFu);

    // The incomplete mode held so far gives way to the first complete one. From then on even
    // another complete mode, 1280x720 at 60, is refused and the sides stay 1080x1920.
    EXPECT_TRUE(video_mode_take(&current, {1080, 1920, 30, 1}));
    EXPECT_FALSE(video_mode_take(&current, {1280, 720, 60, 1}));
    EXPECT_EQ(current.width, 1080u);
    EXPECT_EQ(current.height, 1920u);

    // The portrait stream sizes the window as the landscape one.
    uint32_t width = 0, height = 0;
    // Only the reported size is turned; current itself keeps 1080 by 1920.
    video_reference_size(current, &width, &height);
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
}

}  // namespace

namespace {

// The overlay starts at 10, 20 instead of the origin, so a lost offset would show. With bars, y is
// 20 + 112 = 132 and the height 800 - 112 - 112 = 576. Bars of 500 each would leave -200 rows; the
// height stops at 0, while y still moves down to 520. Sinks other than Wayland ignore the bars.
TEST(VideoRenderRect, AWaylandSinkDrawsBetweenShownBarsAndOtherSinksOnTheWholeOverlay) {
    struct rect_case {
        const char* what;
        bool wayland, bars_shown;
        int32_t top, down;
        video_render_rect expected;
    };
    const std::vector<rect_case> cases = {
        {"Wayland, bars shown", true, true, 112, 112, {10, 132, 1280, 576}},
        {"Wayland, bars hidden", true, false, 112, 112, {10, 20, 1280, 800}},
        {"X11 overlay, bars shown", false, true, 112, 112, {10, 20, 1280, 800}},
        {"bars taller than the overlay", true, true, 500, 500, {10, 520, 1280, 0}},
    };
    for (const auto& c : cases) {
        const video_render_rect got = compute_video_render_rect(10, 20, 1280, 800, c.wayland, c.bars_shown, c.top, c.down);
        EXPECT_EQ(got.x, c.expected.x) << c.what;
        EXPECT_EQ(got.y, c.expected.y) << c.what;
        EXPECT_EQ(got.width, c.expected.width) << c.what;
        EXPECT_EQ(got.height, c.expected.height) << c.what;
    }
}

}  // namespace
