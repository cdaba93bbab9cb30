// labels: network copies
// The profile edited in one copy's settings dialog as another copy sees it
// (copies_rig.h): copy A is the window harness with its real core, whose
// settings dialog the test works through the harness's lines; copy B is the
// program itself, read over its accessibility bus and from screenshots of
// its display. A's new name shows on B's tile of A with the initials on the
// colour A's dialog previewed; a chosen picture replaces the initials, its
// transparent corners on the light dialog's background; and
// A, started again, shows the saved values in its dialog.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <openssl/evp.h>
#include <pangomm/init.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avatar/avatar.h"
#include "copies_rig.h"

#if !defined(WINDOW_HARNESS) || !defined(VELMORA_PROGRAM)
#error WINDOW_HARNESS names the harness program, VELMORA_PROGRAM the program under test
#endif

namespace {

using copies::Copy;
using copies::Screen;
using copies::Widget;
using clock_type = std::chrono::steady_clock;

const std::string screen_size = "1280x800x24";
const std::string main_title = "velmora x";
const std::string new_name = "Blue Falcon";

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The palette index of a name without picture: byte 8 of the MD5 of the
// name followed by "none-", modulo 34, computed here on its own.
int colour_index_of(const std::string& name)
{
    const std::string description = name + "none-";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(description.data(), description.size(), digest, &length, EVP_md5(), nullptr);
    return digest[8] % 34;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(const Rgb& o, int tolerance) const
    {
        return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
    }
    std::string text() const
    {
        char out[16];
        std::snprintf(out, sizeof out, "#%02x%02x%02x", r, g, b);
        return out;
    }
};

Rgb rgb_of(uint32_t colour)
{
    return {int(colour >> 16 & 0xFF), int(colour >> 8 & 0xFF), int(colour & 0xFF)};
}

Rgb pixel(const Glib::RefPtr<Gdk::Pixbuf>& p, int x, int y)
{
    if (!p || x < 0 || y < 0 || x >= p->get_width() || y >= p->get_height())
        return {-1000, -1000, -1000};
    const guint8* at = p->get_pixels() + y * p->get_rowstride() + x * p->get_n_channels();
    return {at[0], at[1], at[2]};
}

// Share of the pixels of a w x h region at (x, y) of the screenshot that
// differ from the expected picture's by more than 48 in a channel.
double differing_share(const Glib::RefPtr<Gdk::Pixbuf>& shot, int x, int y, const Glib::RefPtr<Gdk::Pixbuf>& expected,
                       int w, int h)
{
    int differing = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            differing += !pixel(shot, x + i, y + j).near(pixel(expected, i, j), 48);
    return double(differing) / double(w * h);
}

// The colours of the picture A chooses: an 800 x 600 picture whose centred
// 600 x 600 square has four quadrants, with red bars on both sides that the
// square cut leaves out.
const Rgb top_left{0, 0, 255}, top_right{255, 255, 0}, bottom_left{0, 255, 0}, bottom_right{255, 0, 255};
// The square's top corners of 100 x 100 are transparent (over black) and
// show on the dialog's background in the light theme.
const Rgb corner_background{0xf6, 0xf5, 0xf4};

// The quadrants of a square of side `side` at (x, y), sampled at their
// middles (the lower ones above the tile's name band), and its two top
// corners; what differs, or "".
std::string quadrants_differ(const Glib::RefPtr<Gdk::Pixbuf>& shot, int x, int y, int side)
{
    const struct {
        double fx, fy;
        Rgb want;
    } points[] = {{0.25, 0.25, top_left}, {0.75, 0.25, top_right}, {0.25, 0.7, bottom_left}, {0.75, 0.7, bottom_right}};
    std::string out;
    // The transparent top corners, on the light settings dialog's background.
    for (double fx : {0.06, 0.94}) {
        const Rgb seen = pixel(shot, x + int(fx * side), y + int(0.06 * side));
        if (!seen.near(corner_background, 12))
            out += " corner at (" + std::to_string(fx) + ", 0.06) " + seen.text() + " for " + corner_background.text();
    }
    for (const auto& p : points) {
        // JPEG on the way: solid areas stay within a few steps.
        const Rgb seen = pixel(shot, x + int(p.fx * side), y + int(p.fy * side));
        if (!seen.near(p.want, 40))
            out += " at (" + std::to_string(p.fx) + ", " + std::to_string(p.fy) + ") " + seen.text() + " for " +
                   p.want.text();
    }
    return out;
}

class SettingsCopies : public copies::CopiesTest {
protected:
    static void SetUpTestSuite()
    {
        Glib::init();
        Gdk::wrap_init();
        Pango::init();
    }

    // A screenshot of the copy's display, read back.
    Glib::RefPtr<Gdk::Pixbuf> shoot(const Copy& copy, const std::string& name)
    {
        const auto file = rig_->folder() / (name + ".png");
        std::string output;
        if (!copy.screenshot(file, &output)) {
            ADD_FAILURE() << "no screenshot of " << copy.name() << ": " << output;
            return {};
        }
        return Gdk::Pixbuf::create_from_file(file.string());
    }

    // Sends a line to the harness and waits for its answer line.
    std::string ask(Copy& copy, const std::string& line, const std::string& answer)
    {
        EXPECT_TRUE(copy.send(line));
        const auto got = copy.wait_line(answer);
        EXPECT_TRUE(got) << copy.name() << " did not answer \"" << line << "\" with \"" << answer << "...\"\n"
                         << rig_->logs();
        return got.value_or("");
    }

    // The square picture of B's tile of the user called `name` (the tile
    // whose name label it is, in B's main window), read from B's screen;
    // nullopt, and why in *why, when there is none.
    struct Square {
        int x = 0, y = 0, side = 0;
    };
    static std::optional<Square> tile_square(Copy& b, const std::string& name, std::string* why)
    {
        const auto s = b.screen();
        const Widget* label = s ? s->find("label", name, main_title) : nullptr;
        std::optional<Widget> found;
        if (label) {
            const int cx = label->x + label->width / 2, cy = label->y + label->height / 2;
            for (const Widget& w : s->widgets)
                if (w.window == main_title && (w.id == "image" || w.id == "icon") && w.x <= cx &&
                    cx < w.x + w.width && w.y <= cy && cy < w.y + w.height && w.width > 0 &&
                    (!found || w.width < found->width))
                    found = w;
        }
        if (!found) {
            *why = "no picture under the name";
            return std::nullopt;
        }
        // The picture's square sits in the middle of its widget's height.
        return Square{found->x, found->y + (found->height - found->width) / 2, found->width};
    }
};

TEST_F(SettingsCopies, ANameAndAPictureReachTheOtherCopyAndSurviveARestart)
{
    Copy& a = rig_->add("copy-a");
    Copy& b = rig_->add("copy-b");
    ASSERT_EQ(a.start_display(screen_size), "");
    ASSERT_EQ(b.start_display(screen_size), "");
    ASSERT_TRUE(a.start({WINDOW_HARNESS, "streamer"}, "copy-a"));
    ASSERT_TRUE(b.start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program));
    ASSERT_TRUE(a.wait_line("started")) << "A's core did not start\n" << rig_->logs();

    // B knows A by the name of its first run; its licence agreement, which
    // covers the main window, is closed.
    const std::string first_name = "Linux copy-a";
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return s.find("label", first_name, main_title); }))
        << "B showed no tile of " << first_name << "\n"
        << rig_->logs();
    ASSERT_EQ(b.close_titled("End-user license agreement"), "") << rig_->logs();

    // A renames its user; its dialog previews the initials on the name's
    // colour.
    ask(a, "settings", "settings-shown");
    EXPECT_EQ(ask(a, "settings-name " + new_name, "settings-name "), "settings-name " + new_name);
    ask(a, "settings-set bitrate_policy_combobox 1", "settings-set ");
    ask(a, "settings-set playback_method_combobox 0", "settings-set ");
    ask(a, "settings-set video_ontop_checkbox 1", "settings-set ");
    const Rgb colour = rgb_of(avatar_palette_colour(colour_index_of(new_name)));
    Rgb previewed;
    const auto dialog = a.wait_screen([](const Screen& s) { return s.widget("settings_dialog", "avatar_image"); });
    ASSERT_TRUE(dialog) << rig_->logs();
    {
        const Widget* image = dialog->widget("settings_dialog", "avatar_image");
        // The 180 x 180 preview sits in the middle of its image; its corner
        // is clear of the letters. A screen mapped may not be drawn yet.
        EXPECT_TRUE(copies::wait_for([&] {
            previewed = pixel(shoot(a, "a-preview"), image->x + image->width / 2 - 80, image->y + image->height / 2 - 80);
            return previewed.near(colour, 2);
        })) << "A previewed " << previewed.text() << " for " << colour.text();
    }
    ask(a, "settings-response -5", "settings-closed");
    const auto renamed = clock_type::now();

    // B's tile: the new name, then the initials on the previewed colour.
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return s.find("label", new_name, main_title); }))
        << "B's tile never showed " << new_name << "\n"
        << rig_->logs();
    const double name_seconds = seconds_since(renamed);
    std::string last;
    const bool initials_shown = copies::wait_for([&] {
        const auto square = tile_square(b, new_name, &last);
        if (!square)
            return false;
        const int side = square->side, x = square->x, y = square->y;
        const auto shot = shoot(b, "b-initials");
        const Rgb corner = pixel(shot, x + 4, y + 4);
        const auto expected = pixbuf_from_initials("BF", avatar_palette_colour(colour_index_of(new_name)), side, side);
        // Above the name band, which covers the lowest fifth.
        const double share = differing_share(shot, x, y, expected, side, side * 3 / 4);
        last = "tile " + std::to_string(side) + " at " + std::to_string(x) + "," + std::to_string(y) + ": corner " +
               corner.text() + ", " + std::to_string(int(share * 100)) + " % of the pixels unlike BF on " +
               colour.text();
        return corner.near(previewed, 2) && share < 0.02;
    });
    EXPECT_TRUE(initials_shown) << "B's tile never showed BF on A's preview colour (" << last << ")\n" << rig_->logs();
    std::printf("the new name on B's tile %.1f s after A's \"Ok\" (read over B's accessibility bus; %s)\n",
                name_seconds, last.c_str());

    // A chooses a picture: B's tile shows its centred square instead.
    const auto picture_file = rig_->folder() / "avatar.png";
    std::string output;
    ASSERT_TRUE(Copy::run_shell("/usr/bin/convert \\( -size 300x300 xc:blue xc:yellow +append \\) \\( -size 300x300 "
                                "xc:lime xc:magenta +append \\) -append -bordercolor red -border 100x0 " +
                                    copies::quoted(picture_file) + " 2>&1",
                                &output))
        << output;
    {
        // The square's two top corners transparent, over black.
        auto with_alpha = Gdk::Pixbuf::create_from_file(picture_file.string())->add_alpha(false, 0, 0, 0);
        for (int x0 : {100, 600})
            Gdk::Pixbuf::create_subpixbuf(with_alpha, x0, 0, 100, 100)->fill(0x00000000);
        with_alpha->save(picture_file.string(), "png");
    }
    ask(a, "settings", "settings-shown");
    EXPECT_EQ(ask(a, "settings-picture " + picture_file.string(), "settings-picture "), "settings-picture 1");
    ask(a, "settings-response -5", "settings-closed");
    const auto pictured = clock_type::now();
    const bool picture_shown = copies::wait_for([&] {
        const auto square = tile_square(b, new_name, &last);
        if (!square)
            return false;
        last = quadrants_differ(shoot(b, "b-picture"), square->x, square->y, square->side);
        return last.empty();
    });
    EXPECT_TRUE(picture_shown) << "B's tile never showed A's picture:" << last << "\n" << rig_->logs();
    std::printf("the picture on B's tile %.1f s after A's \"Ok\" (screenshots of B's display)\n",
                seconds_since(pictured));

    // A started again: its dialog shows what was saved.
    a.stop_program();
    ASSERT_TRUE(a.start({WINDOW_HARNESS, "streamer"}, "copy-a"));
    ASSERT_TRUE(a.wait_line("started")) << "A's core did not start again\n" << rig_->logs();
    ask(a, "settings", "settings-shown");
    const auto again = a.wait_screen([](const Screen& s) { return s.widget("settings_dialog", "avatar_image"); });
    ASSERT_TRUE(again) << rig_->logs();
    const auto text_of = [&](const std::string& id) {
        const Widget* w = again->widget("settings_dialog", id);
        return w ? w->text : "(" + id + " not shown)";
    };
    EXPECT_EQ(text_of("velname_label"), new_name);
    EXPECT_EQ(text_of("bitrate_policy_combobox"), "Constant bitrate");
    EXPECT_EQ(text_of("playback_method_combobox"), "Minimum latency / no buffer");
    EXPECT_EQ(text_of("video_ontop_checkbox"), "on");
    const Widget* image = again->widget("settings_dialog", "avatar_image");
    // The 180 x 180 view in the middle of its image, once drawn.
    EXPECT_TRUE(copies::wait_for([&] {
        last = quadrants_differ(shoot(a, "a-restarted"), image->x + image->width / 2 - 90,
                                image->y + image->height / 2 - 90, 180);
        return last.empty();
    })) << "A's dialog never showed the stored picture:" << last;
    ask(a, "settings-response -6", "settings-closed");
}

} // namespace
