// The video window's overlay styling: the sizes of the styling sizes the
// window's ladder gives at 96 and 144 dpi, the two themes' colours, and the
// styling put on the widgets of the window's own document on the suite's X
// server: sizes, fonts, pictures, the round avatar, a bar's drawn colour,
// and a theme switch that changes colours and pictures but no size.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gdkmm/screen.h>
#include <gtkmm/builder.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "services/session.h"
#include "style/css.h"
#include "style/theme.h"
#include "window/tests/gtk_test_support.h"
#include "windows/video_style.h"

namespace {

// The expected sizes are written as a positional list, so their order must match the field order
// of video_style_sizes.
struct sizes_case {
    uint32_t width, height;
    double dpi_factor;
    video_style_sizes expected;
};

// The avatar is 30% of the height, 720 giving 216, and is drawn at no less than 256 before being
// scaled down; at 1080 both are 324. The icon is two pixels smaller than its box. The factor
// touches the font alone: 18 * 1.5 = 27. NaN needs a row of its own because every ordered
// comparison with it is false, so a plain test for zero or less would let it through to the font
// size.
TEST(VideoStyleSizes, FollowTheStylingSizeAndOnlyTheFontTheDpi) {
    const std::vector<sizes_case> cases = {
        // bar, box, icon, font, avatar, drawn, logo, spacing
        {1280, 720, 1.0, {112, 37, 35, 18, 216, 256, 96, 28}},
        {1280, 720, 1.5, {112, 37, 35, 27, 216, 256, 96, 28}},
        {640, 360, 1.0, {64, 21, 19, 10, 108, 256, 80, 16}},
        {640, 360, 1.5, {64, 21, 19, 15, 108, 256, 80, 16}},
        {1920, 1080, 1.0, {112, 37, 35, 18, 324, 324, 96, 32}},
        // A factor GDK cannot give counts as none.
        {1280, 720, 0.0, {112, 37, 35, 18, 216, 256, 96, 28}},
        {1280, 720, -2.0, {112, 37, 35, 18, 216, 256, 96, 28}},
        {1280, 720, std::numeric_limits<double>::quiet_NaN(), {112, 37, 35, 18, 216, 256, 96, 28}},
        // A window the size of nothing still has controls to show.
        {0, 0, 1.0, {64, 21, 19, 10, 0, 256, 0, 16}},
    };
    for (const auto& c : cases) {
        // One call gives the whole set, so each field is compared by itself and a failure names
        // the size that is off.
        const video_style_sizes got = video_style_sizes_for(c.width, c.height, c.dpi_factor);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                                 std::to_string(c.dpi_factor);
        EXPECT_EQ(got.bar_height, c.expected.bar_height) << what;
        EXPECT_EQ(got.box_side, c.expected.box_side) << what;
        EXPECT_EQ(got.icon_side, c.expected.icon_side) << what;
        EXPECT_EQ(got.font_size, c.expected.font_size) << what;
        EXPECT_EQ(got.avatar_side, c.expected.avatar_side) << what;
        EXPECT_EQ(got.avatar_drawn, c.expected.avatar_drawn) << what;
        EXPECT_EQ(got.logo_width, c.expected.logo_width) << what;
        EXPECT_EQ(got.logo_spacing, c.expected.logo_spacing) << what;
    }
}

TEST(VideoStyleColors, LightDarkAndAnythingElse) {
    // color_to_hex gives six digits without alpha. The avatar ring is compared as a raw number
    // instead, because it carries an opaque alpha byte in front of its colour.
    const video_style_colors light = video_style_colors_for(theme_light);
    EXPECT_EQ(color_to_hex(light.button), "f0f0f0");
    EXPECT_EQ(color_to_hex(light.button_hover), "e0e0e0");
    EXPECT_EQ(color_to_hex(light.button_active), "d8d8d8");
    EXPECT_EQ(color_to_hex(light.label), "000000");
    EXPECT_EQ(color_to_hex(light.separator), "d0d0d0");
    EXPECT_EQ(light.avatar_ring, 0xFFB0B0B0u);
    EXPECT_EQ(color_to_hex(light.back_edge), "a0a0a0");

    const video_style_colors dark = video_style_colors_for(theme_dark);
    EXPECT_EQ(color_to_hex(dark.button), "212121");
    EXPECT_EQ(color_to_hex(dark.button_hover), "282828");
    EXPECT_EQ(color_to_hex(dark.button_active), "343434");
    EXPECT_EQ(color_to_hex(dark.label), "ffffff");
    EXPECT_EQ(color_to_hex(dark.bar), "212121");
    EXPECT_EQ(color_to_hex(dark.back_centre), "202020");
    EXPECT_EQ(dark.avatar_ring, 0xFFFFFFFFu);

    const video_style_colors other = video_style_colors_for(7);
    // The OR of the fields is 0 only if each of them is 0, so one check covers all six. The avatar
    // ring loses even its alpha here.
    EXPECT_EQ(other.button | other.label | other.bar | other.back_centre | other.back_edge | other.avatar_ring, 0u);
    video_style_pictures pictures;
    // Colours for an unknown theme fall back to zero, but the picture lookup reports failure,
    // which lets a caller keep the pictures it already shows.
    EXPECT_FALSE(video_style_pictures_for(7, &pictures));
    // Fatal on failure, because the logo number read next is only filled in by a successful
    // lookup.
    ASSERT_TRUE(video_style_pictures_for(theme_dark, &pictures));
    EXPECT_EQ(pictures.logo, 132u);
}

// The "video_window" document built on the suite's X server, bars shown, the
// window at 1280x720.
class VideoOverlay : public window_test::GtkApp {
protected:
    // The base class has to set GTK up first, since the default screen and the builder need it. A
    // failed assertion in here skips the test body, but TearDown still runs.
    void SetUp() override {
        window_test::GtkApp::SetUp();
        // The resolution belongs to the screen, not to the window, and one test raises it to 144.
        // Resetting it here keeps the tests independent of their order.
        Gdk::Screen::get_default()->set_resolution(96.0);
        builder = Gtk::Builder::create_from_string(read_interface_definition("video_window"));
        // The result holds plain pointers into the built document, so they are good only as long
        // as its widgets live.
        widgets = video_overlay_widgets::find(builder);
        ASSERT_NE(widgets.window, nullptr);
        ASSERT_NE(widgets.top_bar, nullptr);
        ASSERT_NE(widgets.connect_image, nullptr);
        // Boxes, buttons and images are parallel arrays: the same index means the same control.
        for (size_t i = 0; i < widgets.control_images.size(); ++i) {
            ASSERT_NE(widgets.control_boxes[i], nullptr) << i;
            ASSERT_NE(widgets.control_buttons[i], nullptr) << i;
            ASSERT_NE(widgets.control_images[i], nullptr) << i;
        }
        for (Gtk::Label* label : widgets.labels)
            ASSERT_NE(label, nullptr);
        widgets.window->set_default_size(1280, 720);
        widgets.window->show_all();
        window_test::settle();
    }

    void TearDown() override {
        // The window may be null if SetUp stopped at its first assertion.
        if (widgets.window)
            widgets.window->hide();
        window_test::GtkApp::TearDown();
        // A top-level window from a builder belongs to the caller, not to the builder, so the
        // fixture has to delete it. Deleting a null pointer does nothing.
        delete widgets.window;
    }

    // Every size the styling sets, in one list.
    std::vector<int> sizes() const {
        // The order is part of the contract: the label fonts come last, one entry per label, and
        // the 144 dpi test finds them by counting back from the end.
        std::vector<int> all;
        auto request = [&all](Gtk::Widget* widget) {
            int width = 0, height = 0;
            widget->get_size_request(width, height);
            all.push_back(width);
            all.push_back(height);
        };
        // A missing picture is recorded as -1 by -1, so losing one shows up as a difference
        // instead of a crash.
        auto picture = [&all](Gtk::Image* image) {
            const auto pixbuf = image->get_pixbuf();
            all.push_back(pixbuf ? pixbuf->get_width() : -1);
            all.push_back(pixbuf ? pixbuf->get_height() : -1);
        };
        request(widgets.top_bar);
        request(widgets.down_bar);
        for (Gtk::Box* box : widgets.control_boxes)
            request(box);
        for (Gtk::Image* image : widgets.control_images)
            picture(image);
        picture(widgets.connect_image);
        picture(widgets.logo_image);
        request(widgets.logo_image);
        all.push_back(widgets.logo_image->get_margin_bottom());
        all.push_back(widgets.logo_box->get_spacing());
        for (Gtk::Label* label : widgets.labels)
            all.push_back(font_pixels(label));
        return all;
    }

    // The CSS font size in pixels: GTK hands it to Pango in points at CSS's
    // fixed 96 pixels per inch (Pango then draws points at the screen's
    // resolution).
    static int font_pixels(Gtk::Label* label) {
        const auto font = label->get_style_context()->get_font(Gtk::STATE_FLAG_NORMAL);
        // Pango stores sizes as integers in units of 1 / PANGO_SCALE, so this gives a size with
        // its fraction, such as 13.5.
        const double size = double(font.get_size()) / PANGO_SCALE;
        // An absolute size is already in pixels and must not be converted a second time; otherwise
        // points turn into pixels at 96 / 72, so 13.5 points give 18.
        if (font.get_size_is_absolute())
            return int(std::lround(size));
        return int(std::lround(size * 96.0 / 72.0));
    }

    // Returns a copy of the bytes, so pictures taken before a restyle can still be compared after
    // the image has been given another pixbuf. An image without a picture gives an empty list.
    static std::vector<uint8_t> pixels(Gtk::Image* image) {
        const auto pixbuf = image->get_pixbuf();
        if (!pixbuf)
            return {};
        const uint8_t* data = pixbuf->get_pixels();
        return {data, data + size_t(pixbuf->get_rowstride()) * pixbuf->get_height()};
    }

    static uint32_t text_colour(Gtk::Label* label) {
        // GTK keeps each channel as a fraction from 0 to 1. Rounding instead of truncating keeps a
        // channel from landing one step too low before the three are packed as 0xRRGGBB.
        const auto c = label->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
        return uint32_t(std::lround(c.get_red() * 255)) << 16 | uint32_t(std::lround(c.get_green() * 255)) << 8 |
               uint32_t(std::lround(c.get_blue() * 255));
    }

    // The colour drawn at the middle of the top bar's left end, read back
    // from the X server once the bar has been drawn in it.
    uint32_t bar_pixel_when(uint32_t wanted) {
        // The start value has its top byte set, which no colour packed from three bytes can have,
        // so it never passes for a match and shows in the message that no pixel was read.
        uint32_t seen = 0xFFFFFFFF;
        // Styling only queues a redraw, so the pixel is read again and again until it has the
        // wanted colour or the wait gives up.
        const bool drawn = window_test::wait_until([&] {
            const auto area = widgets.top_bar->get_allocation();
            const auto window = widgets.window->get_window();
            // Before the window is realized and the bar laid out there is nothing to read; false
            // means try again.
            if (!window || area.get_height() <= 0)
                return false;
            int x = 0, y = 0;
            // The point is given in the bar's coordinates, two pixels in from the left and halfway
            // down, but the pixels are read from the window, so it has to be translated first.
            widgets.top_bar->translate_coordinates(*widgets.window, 2, area.get_height() / 2, x, y);
            const auto shot = Gdk::Pixbuf::create(window, x, y, 1, 1);
            if (!shot)
                return false;
            const uint8_t* p = shot->get_pixels();
            seen = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            return seen == wanted;
        });
        // The failure is reported without ending the test. Callers can therefore use this as a
        // plain wait and check, and ignore the result.
        EXPECT_TRUE(drawn) << "waited for the top bar to be drawn in " << color_to_hex(wanted) << ", saw "
                           << color_to_hex(seen);
        return seen;
    }

    Glib::RefPtr<Gtk::Builder> builder;
    video_overlay_widgets widgets;
};

TEST_F(VideoOverlay, StylingAt1280x720SizesEveryPartAndTheDpiScalesTheFont) {
    // The logo's bottom margin depends on whether the down bar is visible, so the test sets that
    // state before styling.
    widgets.down_bar->show();
    apply_video_overlay_style(widgets, theme_light, 1280, 720, video_screen_dpi_factor());
    window_test::settle();

    int width = 0, height = 0;
    widgets.top_bar->get_size_request(width, height);
    EXPECT_EQ(height, 112);
    widgets.control_boxes[2]->get_size_request(width, height);
    EXPECT_EQ(width, 37);
    EXPECT_EQ(height, 37);
    for (Gtk::Image* image : widgets.control_images) {
        EXPECT_EQ(image->get_pixbuf()->get_width(), 35);
        EXPECT_EQ(image->get_pixbuf()->get_height(), 35);
    }
    // The connect picture has a size of its own, 24, and does not follow the 35 pixels of the
    // control icons.
    EXPECT_EQ(widgets.connect_image->get_pixbuf()->get_width(), 24);
    for (Gtk::Label* label : widgets.labels) {
        EXPECT_EQ(font_pixels(label), 18) << label->get_name();
        EXPECT_EQ(text_colour(label), 0x000000u) << label->get_name();
    }
    ASSERT_TRUE(widgets.logo_image->get_visible());
    EXPECT_EQ(widgets.logo_image->get_pixbuf()->get_width(), 96);
    // The logo is kept clear of the visible down bar: the bar's height of 112 plus a gap of 20.
    EXPECT_EQ(widgets.logo_image->get_margin_bottom(), 112 + 20);
    EXPECT_EQ(widgets.logo_box->get_spacing(), 28);

    // The screen at 144 dpi: the font grows, nothing else.
    const std::vector<int> at_96 = sizes();
    Gdk::Screen::get_default()->set_resolution(144.0);
    // 96 dpi counts as a factor of 1, so 144 / 96 gives 1.5.
    EXPECT_DOUBLE_EQ(video_screen_dpi_factor(), 1.5);
    apply_video_overlay_style(widgets, theme_light, 1280, 720, video_screen_dpi_factor());
    window_test::settle();
    EXPECT_EQ(font_pixels(widgets.labels[0]), 27);
    std::vector<int> at_144 = sizes();
    // The last labels.size() entries are the fonts, which are meant to differ. Overwriting them
    // with the 96 dpi values lets one comparison cover all the remaining sizes.
    for (size_t i = at_144.size() - widgets.labels.size(); i < at_144.size(); ++i)
        at_144[i] = at_96[i];
    EXPECT_EQ(at_144, at_96);
}

TEST_F(VideoOverlay, StylingAt640x360TakesTheSmallestBars) {
    // Hidden before styling, because the margin is worked out while the style is applied.
    widgets.down_bar->hide();
    apply_video_overlay_style(widgets, theme_dark, 640, 360, 1.0);
    window_test::settle();
    int width = 0, height = 0;
    // A hidden bar still gets its height request; only the logo's margin leaves it out, falling
    // from 64 + 20 to 20.
    widgets.down_bar->get_size_request(width, height);
    EXPECT_EQ(height, 64);
    widgets.control_boxes[0]->get_size_request(width, height);
    EXPECT_EQ(width, 21);
    EXPECT_EQ(widgets.control_images[4]->get_pixbuf()->get_width(), 19);
    EXPECT_EQ(font_pixels(widgets.labels[7]), 10);
    EXPECT_EQ(text_colour(widgets.labels[7]), 0xffffffu);
    ASSERT_TRUE(widgets.logo_image->get_visible());
    EXPECT_EQ(widgets.logo_image->get_pixbuf()->get_width(), 80);
    EXPECT_EQ(widgets.logo_image->get_margin_bottom(), 20);  // no down bar
    EXPECT_EQ(widgets.logo_box->get_spacing(), 16);
}

TEST_F(VideoOverlay, ThemeSwitchChangesColoursAndPicturesButNoSize) {
    apply_video_overlay_style(widgets, theme_light, 1280, 720, 1.0);
    window_test::settle();
    const std::vector<int> light_sizes = sizes();
    std::vector<std::vector<uint8_t>> light_pictures;
    for (Gtk::Image* image : widgets.control_images)
        light_pictures.push_back(pixels(image));
    const std::vector<uint8_t> light_connect = pixels(widgets.connect_image);
    // Waits until the light colour is really on screen, so that the dark colour found later proves
    // a redraw.
    bar_pixel_when(0xf0f0f0);

    apply_video_overlay_style(widgets, theme_dark, 1280, 720, 1.0);
    window_test::settle();
    // Compares the whole list, fonts included, since theme and dpi factor are the only inputs
    // apart from the size, and the factor is 1.0 in both calls.
    EXPECT_EQ(sizes(), light_sizes);
    for (size_t i = 0; i < widgets.control_images.size(); ++i)
        EXPECT_NE(pixels(widgets.control_images[i]), light_pictures[i]) << "control picture " << i;
    EXPECT_NE(pixels(widgets.connect_image), light_connect);
    EXPECT_EQ(text_colour(widgets.labels[0]), 0xffffffu);
    bar_pixel_when(0x212121);

    // A long session of switches keeps one style provider per widget.
    for (int flip = 0; flip < 20; ++flip)
        apply_video_overlay_style(widgets, flip % 2 ? theme_light : theme_dark, 1280, 720, 1.0);
    window_test::settle();
    // By now the widgets have been styled 22 times. A count of 1 shows that each styling replaces
    // the provider before it; a growing pile would make every style lookup slower.
    EXPECT_EQ(applied_css_count(*widgets.labels[3]), 1u);
    EXPECT_EQ(applied_css_count(*widgets.control_buttons[1]), 1u);
    EXPECT_EQ(applied_css_count(*widgets.top_bar), 1u);
    EXPECT_EQ(text_colour(widgets.labels[3]), 0x000000u);  // the last switch was to light
    bar_pixel_when(0xf0f0f0);
}

TEST_F(VideoOverlay, AnUnknownThemeBlackensColoursAndKeepsThePictures) {
    // The dark theme goes first so that there are pictures to keep, and so that the black bar
    // checked at the end differs from the dark one, 0x212121.
    apply_video_overlay_style(widgets, theme_dark, 1280, 720, 1.0);
    window_test::settle();
    const std::vector<uint8_t> dark_screen = pixels(widgets.control_images[0]);
    apply_video_overlay_style(widgets, 5, 1280, 720, 1.0);
    window_test::settle();
    // The unknown theme has no pictures, so the image must keep its old bytes, while the colours
    // do change to zero, which is black.
    EXPECT_EQ(pixels(widgets.control_images[0]), dark_screen);
    EXPECT_EQ(text_colour(widgets.labels[1]), 0x000000u);
    bar_pixel_when(0x000000);
}

TEST_F(VideoOverlay, ThePeersRoundAvatarTakesThirtyPercentOfTheHeight) {
    // The bytes not listed are zero, and the name is padded with zeros up to its 32 bytes.
    uint8_t node_id[32] = {1, 2, 3};
    uint8_t name[32] = "Streamer A";
    const auto peer = std::make_shared<ZTSession>(node_id, name);

    // 30% of 720 is 216. The second call below needs no scaling down, because 30% of 1080 is 324
    // and already above the smallest drawn side of 256.
    apply_video_avatar(widgets, theme_light, 720, *peer, {});
    auto avatar = widgets.avatar_image->get_pixbuf();
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->get_width(), 216);  // drawn at 256, scaled down
    EXPECT_EQ(avatar->get_height(), 216);

    apply_video_avatar(widgets, theme_light, 1080, *peer, {});
    avatar = widgets.avatar_image->get_pixbuf();
    ASSERT_TRUE(avatar);
    EXPECT_EQ(avatar->get_width(), 324);

    // A restyle leaves the avatar as it is.
    apply_video_overlay_style(widgets, theme_dark, 1280, 720, 1.0);
    // Comparing the two references compares the objects, not their pixels, so an avatar drawn
    // again would fail even if it looked the same. The restyle uses height 720 while the avatar
    // was made for 1080, so a resize to 216 would be caught too.
    EXPECT_EQ(widgets.avatar_image->get_pixbuf(), avatar);
}

TEST_F(VideoOverlay, FirstStyleIsBlackWithAFaintLogo) {
    apply_video_window_first_style(widgets, 1280);
    // The opacity read back can be off by up to one of 255 steps, so an exact comparison would
    // fail.
    EXPECT_NEAR(widgets.logo_image->get_opacity(), video_logo_opacity, 1.0 / 255);  // GTK keeps 8 bits
    ASSERT_TRUE(widgets.logo_image->get_pixbuf());
    EXPECT_EQ(widgets.logo_image->get_pixbuf()->get_width(), 96);
    apply_video_window_first_style(widgets, 400);
    // The logo takes an eighth of the width up to a limit of 96: 400 gives 50, while 1280 would
    // give 160 and is held at 96.
    EXPECT_EQ(widgets.logo_image->get_pixbuf()->get_width(), 50);
    // Still one provider after two calls, so the first style can be applied again for a new width
    // without piling up.
    EXPECT_EQ(applied_css_count(*widgets.window), 1u);
}

}  // namespace
