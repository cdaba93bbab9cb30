// The window size ladder: built from a screen (and a content size), the
// rung that fits a size, and measuring the primary monitor of an X server
// of the test's own or of no display at all. Each case runs in a process of
// its own, so GTK opens the display the case chose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "scaling/app_scaler.h"
#include "tray/tests/own_display.h"

namespace {

using Ladder = std::vector<AppSize>;

// The ladder of a 1920 x 1080 screen with no content size.
const Ladder full_hd{{640, 360},  {822, 462},  {1006, 566}, {1188, 668},
                     {1372, 772}, {1554, 874}, {1738, 978}, {1920, 1080}};

std::string text_of(const Ladder& ladder)
{
    // Turns a ladder into "640x360 822x462 ... " so that a failed comparison prints readable
    // sizes. Each size is followed by a blank, the last one too, so the text literals compared
    // with it end in a blank.
    std::string text;
    for (const AppSize& size : ladder)
        text += std::to_string(size.width) + "x" + std::to_string(size.height) + " ";
    return text;
}

}  // namespace

TEST(AppScaler, LaddersFollowTheScreenOrTheContent)
{
    // One call of build_ladder and what it must leave behind. The minimum has a field of its own
    // because it need not equal the first rung: for 600 x 400 the ladder starts at 320 x 214 while
    // the minimum stays 320 x 240.
    struct Case {
        const char* what;
        AppSize screen;
        AppSize reference;
        bool small;
        Ladder ladder;
        // The expected widths come from equal steps whose fraction is dropped and whose odd
        // results go up by one. For 1920 x 1080 a step is (1920 - 640) / 7 = 182.86, so the second
        // rung, 822.86, becomes 822 and the third, 1005.71, becomes 1005 and then 1006. With the
        // small size the walk starts at 160, and 480 lands between 412 and 662 as a ninth entry. A
        // 4:3 reference may make rungs taller than the screen, as 1920 x 1440 shows.
        AppSize minimum;
    } cases[] = {
        {"1920 x 1080", {1920, 1080}, {}, false, full_hd, {640, 360}},
        {"2560 x 1440",
         {2560, 1440},
         {},
         false,
         {{640, 360}, {914, 514}, {1188, 668}, {1462, 822}, {1738, 978}, {2012, 1132}, {2286, 1286}, {2560, 1440}},
         {640, 360}},
        {"not wider than 640: the first minimum stays, heights follow the screen",
         {600, 400},
         {},
         false,
         {{320, 214}, {360, 240}, {400, 266}, {440, 294}, {480, 320}, {520, 346}, {560, 374}, {600, 400}},
         {320, 240}},
        {"video 1280 x 720 with the small size slipped in",
         {1920, 1080},
         {1280, 720},
         true,
         {{160, 90}, {412, 232}, {480, 270}, {662, 372}, {914, 514}, {1166, 656}, {1418, 798}, {1668, 938},
          {1920, 1080}},
         {160, 90}},
        {"a 4:3 video on a 16:9 screen",
         {1920, 1080},
         {640, 480},
         false,
         {{640, 480}, {822, 616}, {1006, 754}, {1188, 892}, {1372, 1028}, {1554, 1166}, {1738, 1302}, {1920, 1440}},
         {640, 480}},
        {"narrower than the minimum: rungs of the minimum width, not a wrapped subtraction",
         {200, 150},
         {},
         false,
         Ladder(8, AppSize{320, 240}),
         {320, 240}},
    };
    for (const Case& c : cases) {
        // A fresh scaler for each case, since the expected minimum of the narrow screens is the
        // 320 x 240 a scaler starts with.
        AppScaler scaler;
        scaler.build_ladder(c.screen, c.reference, c.small);
        EXPECT_EQ(text_of(scaler.ladder), text_of(c.ladder)) << c.what;
        EXPECT_EQ(scaler.minimum, c.minimum) << c.what;
        EXPECT_TRUE(scaler.built) << c.what;
    }
}

TEST(AppScaler, EveryMeasurementBuildsTheLadderAnew)
{
    AppScaler scaler;
    scaler.build_ladder({1920, 1080}, {}, false);
    // The same build twice must give eight rungs, not sixteen: the old ones are dropped before the
    // new ones are added.
    scaler.build_ladder({1920, 1080}, {}, false);
    EXPECT_EQ(text_of(scaler.ladder), text_of(full_hd));

    // The video window measures again once its video's aspect is known.
    scaler.build_ladder({1920, 1080}, {1280, 960}, false);
    EXPECT_EQ(text_of(scaler.ladder),
              "640x480 822x616 1006x754 1188x892 1372x1028 1554x1166 1738x1302 1920x1440 ");
}

TEST(AppScaler, AnInvalidScreenLeavesTheLadderAsItIs)
{
    // Each size breaks one of the four conditions of is_valid, with the other number left sound.
    for (AppSize screen : {AppSize{0, 1080}, AppSize{1920, 0}, AppSize{UINT32_MAX, 1080}, AppSize{1920, UINT32_MAX}}) {
        AppScaler scaler;
        scaler.build_ladder(screen, {}, true);
        EXPECT_EQ(text_of(scaler.ladder), "320x240 ");
        EXPECT_FALSE(scaler.built);
        // The small size was asked for, yet it stays 0 x 0, because an invalid screen ends the
        // build before that size is worked out.
        EXPECT_FALSE(scaler.small.is_valid());
        EXPECT_EQ(scaler.screen, screen);
    }
}

TEST(AppScaler, StepForSizeIsTheLastRungThatFitsBeforeTheFirstThatDoesNot)
{
    AppScaler scaler;
    scaler.build_ladder({1920, 1080}, {}, false);
    // Both numbers limit the step. 1300 x 700 holds 1188 x 668 (index 3) but not 1372 x 772; 1187
    // is one pixel short of index 3, which leaves 2; and 3000 x 365 is wide enough for the whole
    // ladder but too low for 822 x 462, which leaves 0.
    struct Case {
        AppSize size;
        int32_t step;
    } cases[] = {
        {{1300, 700}, 3},   {{600, 400}, -1},  {{640, 360}, 0},      {{1920, 1080}, 7},
        {{5000, 5000}, 7},  {{1187, 900}, 2},  {{3000, 365}, 0},    {{0, 0}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scaler.step_for_size(c.size), c.step) << c.size.width << "x" << c.size.height;

    // The walk stops at the first rung that does not fit, even when a later
    // one would.
    scaler.ladder = {{100, 100}, {300, 50}, {200, 200}};
    // 300 x 50 is too wide for 250, so the walk ends at index 0 although 200 x 200 would fit.
    EXPECT_EQ(scaler.step_for_size({250, 250}), 0);
    scaler.ladder.clear();
    EXPECT_EQ(scaler.step_for_size({5000, 5000}), -1);
}

TEST(AppScalerMonitor, APortraitMonitorCountsAsItsWidthAt480By800)
{
    // The display must be up and opened by GTK before the scaler measures, hence the two
    // assertions that end the test early.
    own_display::OwnDisplay display(false, "1080x1920x24");
    ASSERT_EQ(display.problem(), "");
    ASSERT_TRUE(display.open_gtk());
    VelmoraAppScaler scaler;
    scaler.scale_to_primary_monitor(false, {});
    // 1080 * 480 / 800 = 648, so the monitor's real height of 1920 plays no part.
    EXPECT_EQ(scaler.screen, (AppSize{1080, 648}));
    ASSERT_EQ(scaler.ladder.size(), 8u);
    EXPECT_EQ(scaler.ladder.front(), (AppSize{640, 384}));
    EXPECT_EQ(scaler.ladder.back(), (AppSize{1080, 648}));
}

TEST(AppScalerMonitor, TheVideoWindowMeasuresTheMonitorForItsVideo)
{
    own_display::OwnDisplay display(false, "1920x1080x24");
    ASSERT_EQ(display.problem(), "");
    ASSERT_TRUE(display.open_gtk());
    VelmoraAppScaler scaler;
    scaler.scale_to_primary_monitor(false, {});
    EXPECT_EQ(text_of(scaler.ladder), text_of(full_hd));
    // The second measurement replaces the first one's ladder and lowers its start from 640 to 160.
    scaler.scale_to_primary_monitor(true, {1280, 720});
    EXPECT_EQ(text_of(scaler.ladder), "160x90 412x232 480x270 662x372 914x514 1166x656 1418x798 1668x938 1920x1080 ");
    EXPECT_EQ(scaler.small, (AppSize{480, 270}));
}

TEST(AppScalerMonitor, WithoutADisplayTheScreenIs800By480)
{
    // Both variables go, so GTK finds neither an X server nor a Wayland compositor to open.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    VelmoraAppScaler scaler;
    scaler.scale_to_primary_monitor(false, {});
    EXPECT_EQ(scaler.screen, (AppSize{800, 480}));
    // This ladder shows that heights come from the truncated width before it is made even: the
    // fifth width is 731.43, cut to 731, and 731 * 480 / 800 = 438.6 gives 438. Taken from the
    // evened 732 it would be 439.2 and end as 440.
    EXPECT_EQ(text_of(scaler.ladder), "640x384 662x398 686x412 708x424 732x438 754x452 778x466 800x480 ");
}
