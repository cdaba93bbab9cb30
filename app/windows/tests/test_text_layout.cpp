// What the help and licence windows share: the rule that decides when a
// text is built again for a new allocation, and pictures fitted to a width
// (left out, with their line, when they cannot be). Each case runs in a
// process of its own.
#include <gtest/gtest.h>

#include <optional>

#include "window/tests/gtk_test_support.h"
#include "windows/text_layout.h"

namespace {

TEST(TextSizeSteps, OnlyAnAllocationOnAnotherStepBuildsAgain)
{
    AppScaler scaler;
    scaler.build_ladder({1280, 800}, {}, false);
    // The steps below use ladder entries 1 and 2, so at least three must exist.
    ASSERT_GE(scaler.ladder.size(), 3u);
    const AppSize one = scaler.ladder[1];
    const AppSize two = scaler.ladder[2];
    // Two more in each direction must still fall short of the next step, or the rows that use this
    // size would mean something else.
    const AppSize inside_one{one.width + 2, one.height + 2};
    // Only the width is under the minimum, which is enough for no step to fit.
    const AppSize too_small{scaler.minimum.width - 10, scaler.minimum.height};
    scaler.current = one;

    // The rows run in order on one scaler, and each depends on the state the row before it left.
    // "Back to the first step" builds again only because the previous row moved to the second. An
    // empty result means the text stays as it is.
    const struct {
        const char* name;
        AppSize allocation;
        std::optional<AppSize> built;
    } steps[] = {
        {"the current size itself", one, std::nullopt},
        {"larger inside the same step", inside_one, std::nullopt},
        {"the same allocation again", inside_one, std::nullopt},
        {"into the next step: at that step", AppSize{two.width + 1, two.height + 1}, two},
        {"back to the first step", inside_one, one},
        {"no step fits: at the minimum", too_small, scaler.minimum},
        {"still none fits", AppSize{too_small.width - 2, too_small.height}, std::nullopt},
        {"out of it into a step: at that step", two, two},
    };
    for (const auto& s : steps) {
        const auto built = text_size_for_allocation(scaler, s.allocation);
        EXPECT_EQ(built.has_value(), s.built.has_value()) << s.name;
        if (built && s.built) {
            EXPECT_EQ(*built, *s.built) << s.name;
        }
        // The allocation is recorded even when nothing is built again.
        EXPECT_EQ(scaler.last_allocation, s.allocation) << s.name;
    }
}

class TextPictures : public window_test::GtkApp {};

TEST_F(TextPictures, FitToTheWidthKeepingTheProportionOrAreLeftOut)
{
    const auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 4388, 1024);
    const struct {
        // The height follows the proportion and is cut: 1024 * 640 / 4388 = 149.35 gives 149. At
        // width 1 it would be 0.23, which leaves no row of pixels and so no picture.
        int32_t width;
        int expected_height;  // 0: no picture
    } cases[] = {
        {640, 149}, {4388, 1024}, {1, 0}, {0, 0}, {-5, 0},
    };
    for (const auto& c : cases) {
        const auto fitted = fit_picture_to_width(picture, c.width);
        EXPECT_EQ(bool(fitted), c.expected_height != 0) << c.width;
        if (fitted) {
            EXPECT_EQ(fitted->get_width(), c.width);
            EXPECT_EQ(fitted->get_height(), c.expected_height) << c.width;
        }
    }
    EXPECT_EQ(fit_picture_to_width(picture, 4388), picture) << "already at its size: the same picture";
    EXPECT_FALSE(fit_picture_to_width({}, 100));
    EXPECT_FALSE(program_picture(0xFFFF, 100)) << "a picture the program does not have";

    const auto buffer = Gtk::TextBuffer::create();
    const auto tag = create_layout_tag(buffer, "head", Gtk::JUSTIFY_CENTER, 10 * PANGO_SCALE, 4);
    append_picture_line(buffer, {}, tag, "\n\n");
    EXPECT_EQ(buffer->size(), 0) << "no picture, no spaces or line breaks";
    append_picture_line(buffer, fit_picture_to_width(picture, 100), tag, "\n\n");
    // The picture counts as one character and the line breaks as two. The other two are the
    // spaces.
    EXPECT_EQ(buffer->size(), 5);
}

}  // namespace
