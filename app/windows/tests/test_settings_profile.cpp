// The settings dialog's profile and help: the name rule, the initials
// avatar every copy draws the same, the chosen picture and its stored JPEG,
// "Default", the help popovers and the theme.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/settings.h>
#include <openssl/evp.h>
#include <pango/pango.h>

#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <pangomm/init.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "avatar/avatar.h"
#include "dialogs/message_dialog.h"
#include "dialogs/textinput_dialog.h"
#include "settings_fixture.h"
#include "base/app_info.h"
#include "base/text_utils.h"
#include "streaming_fixture.h"
#include "windows/settings_profile.h"

namespace {

using namespace settings_test;

// Pictures and layouts without an application: the wrappers are set up
// once.
class Profile : public ::testing::Test {
protected:
    // These tests build pixbufs and parse Pango markup with no Gtk::Application to initialise the
    // C++ bindings for them. Without the wrap tables set up here, Glib could not turn a GdkPixbuf
    // into its Gdk::Pixbuf wrapper. The suite-level hook runs once, before the first test of the
    // suite.
    static void SetUpTestSuite()
    {
        Glib::init();
        Gdk::wrap_init();
        Pango::init();
    }
};

TEST_F(Profile, TheRuleTakesSixToThirtyTwoBytesOfItsSymbols)
{
    // The limits are tried from both sides: 5 and 33 bytes are refused, 6 and 32 taken. The other
    // refused names, apart from the empty one, have an acceptable length, so their symbols alone
    // must fail them: the accented name is 12 bytes, and its two bytes outside ASCII are what the
    // rule rejects. The name with a zero byte gets its length of 11 explicitly, because a string
    // built from the bare literal would end at "Blue" and fail for being too short.
    const struct {
        std::string name;
        bool allowed;
    } cases[] = {
        {"Blue5", false},
        {"Blue 6", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"Blue Falc\xC3\xB3n", false},
        {"Blue\tFalcon", false},
        {"Blue\"Falcon", false},
        {"Blue/Falcon", false},
        {std::string("Blue\0Falcon", 11), false},
        {"      ", true},
        {"<b>&amp;|", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_name_allowed(c.name), c.allowed) << "'" << c.name << "'";
    // The full text is compared, so a change to the accepted symbols has to be made in this
    // message as well as in the table above.
    EXPECT_EQ(allowed_symbols_message("velname"),
              "Allowed symbols for velname (from 6 to 32 chars): 'A-Z' 'a-z' '0-9' '_+-(){}[]<>!@#$^&*=.,:;| '");
}

// Byte 8 of the MD5 of the description, computed here on its own.
int md5_colour_index(const std::string& description)
{
    // EVP_MAX_MD_SIZE has room for the longest digest OpenSSL makes; MD5 fills 16 bytes, so byte 8
    // is set. The bytes are unsigned, which keeps the remainder within 0 to 33.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(description.data(), description.size(), digest, &length, EVP_md5(), nullptr);
    return digest[8] % 34;
}

TEST_F(Profile, InitialsAndColourFollowFromTheNameAlone)
{
    // Initials come from the first and the last word, so the middle word of "Blue Sky Falcon" adds
    // nothing. Blanks at the end do not count as a word: "Blue  " gives "B", and blanks alone give
    // no initials at all.
    const struct {
        std::string name;
        std::string initials;
    } cases[] = {
        {"Blue Falcon", "BF"}, {"Falcon", "F"}, {"Blue Sky Falcon", "BF"}, {"      ", ""}, {"Blue  ", "B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_name_initials(c.name), c.initials) << c.name;
        // The colour is taken from the name as typed, blanks included, with "none-" appended.
        // Trimming the name first would change the digest input for "Blue  " and so could change
        // its colour.
        EXPECT_EQ(user_name_colour_index(c.name), md5_colour_index(c.name + "none-")) << c.name;
    }
    // A name longer than an id counts with its first 32 bytes only.
    const std::string longer(40, 'z');
    // Forty letters must give the same index as their first 32. The cut comes before "none-" is
    // appended, so the suffix still takes part in the digest.
    EXPECT_EQ(user_name_colour_index(longer), md5_colour_index(std::string(32, 'z') + "none-"));

    const auto picture = initials_avatar("Blue Falcon");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->get_width(), 180);
    EXPECT_EQ(picture->get_height(), 180);
    // The palette colour is packed as 0xRRGGBB, while the pixbuf stores red, green and blue as
    // successive bytes. The shifts by 16, 8 and 0 below bring both to the same three numbers. The
    // first pixel is the top left corner, which the letters do not reach, so it shows the plain
    // fill.
    const uint32_t colour = avatar_palette_colour(md5_colour_index("Blue Falconnone-"));
    const guint8* corner = picture->get_pixels();
    EXPECT_EQ((std::array<int, 3>{corner[0], corner[1], corner[2]}),
              (std::array<int, 3>{int(colour >> 16 & 0xFF), int(colour >> 8 & 0xFF), int(colour & 0xFF)}));
    EXPECT_EQ(initials_avatar("      ")->get_width(), 180) << "blanks draw no letters, still a picture";
}

Glib::RefPtr<Gdk::Pixbuf> filled_picture(int width, int height, uint32_t rgba)
{
    // The picture has an alpha channel, and fill() takes the colour as 0xRRGGBBAA: 0xFF0000FF is
    // opaque red and 0x0000FFFF opaque blue.
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, width, height);
    picture->fill(rgba);
    return picture;
}

// Reads one pixel as 0xRRGGBB and drops any alpha. Rows are stepped by the rowstride, which may
// hold padding, and pixels by the channel count, so it works with three and four channels. The
// caller must keep x and y inside the picture, as nothing is checked here.
uint32_t pixel(const Glib::RefPtr<Gdk::Pixbuf>& p, int x, int y)
{
    const guint8* at = p->get_pixels() + y * p->get_rowstride() + x * p->get_n_channels();
    return uint32_t(at[0]) << 16 | uint32_t(at[1]) << 8 | at[2];
}

// Random pixels: a picture whose JPEG is large.
Glib::RefPtr<Gdk::Pixbuf> noise_picture(int side)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, side, side);
    // The fixed seed gives the same noise on each run, so the size of the encoded picture does not
    // vary between runs.
    std::mt19937 random(7);
    for (int y = 0; y < side; ++y) {
        // The row pointer is worked out anew from the rowstride, and the loop writes just the side
        // * 3 colour bytes, leaving any padding at the end of the row alone.
        guint8* row = picture->get_pixels() + y * picture->get_rowstride();
        for (int x = 0; x < side * 3; ++x)
            row[x] = guint8(random());
    }
    return picture;
}

TEST_F(Profile, ACentredSquareIsCutAndStoredWithinTheLimit)
{
    // 800 x 600, red with a blue centred square of 600.
    auto wide = filled_picture(800, 600, 0xFF0000FF);
    // The blue square starts at column 100 because (800 - 600) / 2 = 100, and it fills the full
    // height. A cut that is off centre would take in some of the red columns on one side.
    filled_picture(600, 600, 0x0000FFFF)->copy_area(0, 0, 600, 600, wide, 100, 0);
    const auto square = square_picture(wide, 480);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->get_width(), 480);
    EXPECT_EQ(square->get_height(), 480);
    // The corners are the first pixels to turn red when the cut is shifted or too wide, so they
    // are compared exactly, without a tolerance.
    for (auto [x, y] : {std::pair{0, 0}, {479, 0}, {0, 479}, {479, 479}})
        EXPECT_EQ(pixel(square, x, y), 0x0000FFu) << x << "," << y;
    const auto exact = filled_picture(480, 480, 0x00FF00FF);
    // Comparing the two RefPtr values compares the objects they point to: the very same pixbuf
    // must come back, not an equal copy.
    EXPECT_EQ(square_picture(exact, 480), exact) << "480 x 480 stays unscaled";

    // Quality steps down until the picture fits; none fitting gives nothing.
    const auto noise = noise_picture(480);
    // The limit is 131072 bytes, that is 128 * 1024. Noise compresses badly, which makes it a hard
    // case for the encoder, and the picture must still decode at its full 480 pixels afterwards.
    const auto jpeg = avatar_jpeg(noise, 131072);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_LE(jpeg.size(), 131072u);
    const auto decoded = decode_avatar_picture(jpeg.data(), jpeg.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->get_width(), 480);
    EXPECT_TRUE(avatar_jpeg(noise, 1000).empty());
}

// A picture with alpha, `rgba` per pixel of its single row.
Glib::RefPtr<Gdk::Pixbuf> row_picture(const std::vector<uint32_t>& rgba)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, int(rgba.size()), 1);
    // The shift 24 - 8 * c walks through red, green, blue and alpha: 0x2040a0c0 becomes the bytes
    // 20, 40, a0 and c0. The rowstride can be left out because the picture has a single row.
    for (size_t i = 0; i < rgba.size(); ++i)
        for (int c = 0; c < 4; ++c)
            picture->get_pixels()[i * 4 + size_t(c)] = guint8(rgba[i] >> (24 - 8 * c));
    return picture;
}

// a * source + (1 - a) * background in one channel, a = alpha / 255.
int blended(int source, int background, int alpha)
{
    // For a source of 255 on a background of 48 at alpha 128, this is (128 * 255 + 127 * 48) / 255
    // = 151.9, rounded to 152. Alpha 0 gives the background exactly and alpha 255 the source.
    return int(std::lround((alpha * source + (255 - alpha) * background) / 255.0));
}

TEST_F(Profile, FlatteningLaysEveryPixelOnTheColourByItsAlpha)
{
    // Transparent pixels hide black, white and red; half-transparent ones
    // are blended, opaque ones stay.
    const uint32_t background = 0x3080c0;
    // The first three pixels have alpha 0 over different hidden colours, and all must come out as
    // the background. The rest run from alpha 1, which barely changes the background, to the fully
    // opaque last pixel.
    const std::vector<uint32_t> rgba = {0x00000000, 0xffffff00, 0xff000000, 0xff000080, 0x00ff0040,
                                        0x2040a0c0, 0x0000ff01, 0x123456ff};
    const auto flat = flatten_picture(row_picture(rgba), background);
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->get_has_alpha());
    ASSERT_EQ(flat->get_width(), int(rgba.size()));
    for (size_t i = 0; i < rgba.size(); ++i) {
        const int alpha = int(rgba[i] & 0xff);
        const uint32_t seen = pixel(flat, int(i), 0);
        // The source is 0xRRGGBBAA and the background 0xRRGGBB, so the same channel sits 8 bits
        // higher in the source. A difference of 1 is accepted, which leaves room for a different
        // way of rounding.
        for (int shift : {16, 8, 0}) {
            const int want = blended(int(rgba[i] >> (shift + 8) & 0xff), int(background >> shift & 0xff), alpha);
            EXPECT_NEAR(int(seen >> shift & 0xff), want, 1) << "pixel " << i << ", channel at bit " << shift;
        }
    }
    const auto opaque = noise_picture(8);
    // The same object has to be returned for a picture without alpha, and the next check asks for
    // an empty result when there is no picture at all.
    EXPECT_EQ(flatten_picture(opaque, background), opaque) << "a picture without alpha stays as it is";
    EXPECT_FALSE(flatten_picture({}, background));

    // The encoder lays a picture with alpha on the dialog's background.
    const auto clear = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 64, 64);
    // The picture is transparent black throughout. JPEG has no alpha channel, so an encoder that
    // simply dropped the alpha would give black here instead of the background colour.
    clear->fill(0x00000000);
    const auto jpeg = avatar_jpeg(clear, 131072);
    const auto decoded = decode_avatar_picture(jpeg.data(), jpeg.size());
    ASSERT_TRUE(decoded);
    for (int shift : {16, 8, 0})
        EXPECT_NEAR(int(pixel(decoded, 32, 32) >> shift & 0xff), int(avatar_background_colour >> shift & 0xff), 3);
}

TEST_F(Profile, PiecesAreEscapedAndNamesBold)
{
    EXPECT_EQ(SettingsDialog::help_text("bitrate_help_button"),
              "<b>Adaptive bitrate</b> - Adaptive bitrate by network bandwidth.\n"
              "<b>Constant bitrate</b> - Unchanged constant bitrate.");
    EXPECT_EQ(SettingsDialog::help_text("playback_help_button"),
              "<b>Smooth playback</b> - buffering with synchronization.\n"
              "<b>Minimum latency</b> - no buffering, without synchronization.");
    // A translation holding "&" or "<" still makes markup that shows it.
    const Glib::ustring markup = help_markup({{"Fast & <safe>", "a \"quoted\" one"}});
    // Parsing the markup back proves more than comparing escaped strings: an unescaped "&" or "<"
    // makes the parser fail. The expected text also shows that the " - " between the pieces and
    // the closing full stop are added by help_markup. The parser allocates the text, so it is
    // released with g_free.
    char* text = nullptr;
    ASSERT_TRUE(pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr)) << markup;
    EXPECT_STREQ(text, "Fast & <safe> - a \"quoted\" one.");
    g_free(text);
}

class SettingsProfile : public SettingsDialogTest {
protected:
    std::string blue_png() const { return VELMORA_SOURCE_DIR "/fuzz/corpus/fuzz_avatar/blue.png"; }

    // The command 0x3900 fields posted, as name -> value.
    std::map<std::string, std::vector<uint8_t>> node_fields()
    {
        // Fields are keyed by name, so when a field was posted more than once the last value
        // stays. A name missing from the map means that the field was not posted, which is
        // different from one posted with an empty value.
        std::map<std::string, std::vector<uint8_t>> fields;
        for (const auto& m : commands.of_type(0x3900)) {
            if (m.payload.size() < sizeof(p2p_node_field_event))
                continue;
            // The header is copied out because the payload is a plain byte buffer with no promise
            // of alignment for the struct. The field's value is the head.length bytes that follow
            // it.
            p2p_node_field_event head;
            std::memcpy(&head, m.payload.data(), sizeof head);
            fields[id_to_text(head.name.raw)] =
                std::vector<uint8_t>(m.payload.begin() + sizeof head, m.payload.begin() + sizeof head + head.length);
        }
        return fields;
    }
    // Waits for the commands of one "Ok": the pointer-capture one is last.
    void wait_for_ok_commands()
    {
        // Once this command has been recorded, the node fields posted before it are there too.
        // Reading node_fields() or checking that a field is absent before this wait could give an
        // answer too early.
        ASSERT_TRUE(commands.wait_for(0x340A, 1)) << "waited for the pointer-capture command";
    }
};

TEST_F(SettingsProfile, ARefusedNameShowsTheRuleAsWrittenAndAnAcceptedOneIsPublished)
{
    typical_core();
    std::string refusal;
    std::string shown_name;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [&](SettingsDialog& d) {
        // The handlers are set up before the click that needs them, from the outside in: the one
        // for the input first, and inside it the one for the refusal message before the bad name
        // is entered. The label is read straight after on_profile_clicked(), so the whole exchange
        // has to be over when that call returns.
        window_test::when_shown<TextInputDialog>(
            [this] { return app->find_window<TextInputDialog>(WindowKey{}); },
            [&](TextInputDialog& input) {
                window_test::when_shown<MessageDialog>([this] { return app->find_window<MessageDialog>(WindowKey{}); },
                                                       [&](MessageDialog& message) {
                                                           refusal = message.message_label->get_text();
                                                           message.response(Gtk::RESPONSE_OK);
                                                       });
                input.textinput_entry->set_text("Blue/Falcon");
                input.ok_button->clicked();
                EXPECT_TRUE(input.get_visible()) << "a refused name keeps the input open";
                // The same input window takes the second name, which shows that a refusal leaves
                // it usable as well as visible.
                input.textinput_entry->set_text("Blue Falcon");
                input.ok_button->clicked();
            });
        d.on_profile_clicked();
        shown_name = d.velname_label->get_text();
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(refusal, allowed_symbols_message(VelmoraAppInfo().velname(true)));
    EXPECT_NE(refusal.find("<>!@#$^&*"), std::string::npos);
    EXPECT_EQ(shown_name, "Blue Falcon");
    EXPECT_EQ(dialog->user_name, "Blue Falcon");
    EXPECT_EQ(dialog->avatar_changes, 0);

    wait_for_ok_commands();
    EXPECT_EQ(stored()->user_name->to_string(), "Blue Falcon");
    const auto fields = node_fields();
    ASSERT_EQ(fields.count("node.userid.field"), 1u);
    // The whole raw id is compared, not just its text, so any bytes after the name must match as
    // well.
    const ZTRawName id = user_name_id("Blue Falcon");
    EXPECT_EQ(fields.at("node.userid.field"), std::vector<uint8_t>(id.begin(), id.end()));
    EXPECT_EQ(fields.count("node.avatar.field"), 0u) << "the avatar was not changed";
}

TEST_F(SettingsProfile, AChosenPictureIsStoredAndPublishedANonPictureChangesNothing)
{
    typical_core();
    store([](AppSettings& s) { s.user_name->from_string("Blue Falcon"); });
    // The file has a picture's name but holds plain text, so a check of the extension alone would
    // accept it.
    const auto not_a_picture = config_home / "notes.png";
    std::ofstream(not_a_picture) << "not a picture";
    const auto large = config_home / "noise.png";
    noise_picture(900)->save(large.string(), "png");

    bool refused = false, told = false;
    Glib::RefPtr<Gdk::Pixbuf> view_before;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [&](SettingsDialog& d) {
        // This reference keeps the first view alive after the dialog has replaced it, so that its
        // size can still be checked at the end.
        view_before = d.avatar_view;
        window_test::when_shown<MessageDialog>([this] { return app->find_window<MessageDialog>(WindowKey{}); },
                                               [&](MessageDialog& message) {
                                                   told = true;
                                                   message.response(Gtk::RESPONSE_OK);
                                               });
        // A refused file must leave the view, the chosen picture and the change count as they
        // were. Only then is the good file taken, so the later checks on what was stored concern
        // that file alone.
        refused = !d.take_avatar_file(not_a_picture.string());
        EXPECT_EQ(d.avatar_view, view_before);
        EXPECT_FALSE(d.avatar_picture);
        EXPECT_EQ(d.avatar_changes, 0);
        ASSERT_TRUE(d.take_avatar_file(large.string()));
    });
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(told) << "the user is told the file is no picture";
    EXPECT_EQ(view_before->get_width(), 180) << "the initials avatar of the stored name";
    // The dialog holds two sizes of the chosen picture: 480 pixels for storing and sending, 180
    // for its own view.
    EXPECT_EQ(dialog->avatar_picture->get_width(), 480);
    EXPECT_EQ(dialog->avatar_view->get_width(), 180);

    wait_for_ok_commands();
    // A picture whose JPEG at quality 90 is too large is stored at a lower one.
    const auto avatar = stored()->avatar->bytes();
    ASSERT_FALSE(avatar.empty());
    EXPECT_LE(avatar.size(), 131072u);
    const auto decoded = decode_avatar_picture(avatar.data(), avatar.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->get_width(), 480);
    // A missing field would be created empty by the subscript and so fail the comparison, since
    // the stored avatar was found not to be empty above. The name was not edited, so its field
    // must be absent.
    EXPECT_EQ(node_fields()["node.avatar.field"], avatar);
    EXPECT_EQ(node_fields().count("node.userid.field"), 0u);
}

// A PNG with transparent corners chosen in the dialog: the stored and
// published JPEG shows it on the dialog's light background, as the dialog
// showed it, not on the colour that lay under the transparent pixels.
TEST_F(SettingsProfile, ATransparentPictureIsSentOnTheDialogsBackground)
{
    typical_core();
    store([](AppSettings& s) { s.user_name->from_string("Blue Falcon"); });
    // 960 x 960, transparent black but for an opaque blue square in the
    // middle and a red band below it at half opacity.
    const uint32_t light_dialog = 0xf6f5f4;
    const uint32_t blue = 0x2060c0, red = 0xff0000;
    const int half = 128;
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 960, 960);
    picture->fill(0x00000000);
    // A sub-pixbuf shares its pixels with the picture it was made from, so filling it paints that
    // area of the large picture. Shifting the colour by 8 makes room for the alpha byte that
    // fill() expects.
    Gdk::Pixbuf::create_subpixbuf(picture, 320, 320, 320, 320)->fill(blue << 8 | 0xff);
    Gdk::Pixbuf::create_subpixbuf(picture, 320, 720, 320, 160)->fill(red << 8 | uint32_t(half));
    const auto file = config_home / "transparent.png";
    picture->save(file.string(), "png");

    std::string dialog_background;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [&](SettingsDialog& d) {
        // The scheme and the theme mode are set before the background is read and the file taken,
        // so a dark desktop cannot change the colour that the test compares with.
        ASSERT_NO_FATAL_FAILURE(window_test::set_desktop_color_scheme("default"));
        ZUTheme::instance()->set_mode(theme_follow_system);
        dialog_background = window_test::background_of(d);
        ASSERT_TRUE(d.take_avatar_file(file.string()));
    });
    ASSERT_TRUE(dialog);
    char light[8];
    std::snprintf(light, sizeof light, "#%06x", unsigned(light_dialog));
    EXPECT_EQ(dialog_background, light) << "the dialog's background in the light theme";

    wait_for_ok_commands();
    const auto avatar = stored()->avatar->bytes();
    ASSERT_FALSE(avatar.empty());
    EXPECT_EQ(node_fields()["node.avatar.field"], avatar) << "what is stored is what is sent";
    const auto sent = decode_avatar_picture(avatar.data(), avatar.size());
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->get_width(), 480);
    ASSERT_EQ(sent->get_height(), 480);

    // Patches of the 480 x 480 picture well inside each area. JPEG moves a
    // flat area's pixels by a few steps: the mean must be within 4 and every
    // pixel within 12 of the colour.
    const uint32_t band = uint32_t(blended(0xff, 0xf6, half)) << 16 | uint32_t(blended(0, 0xf5, half)) << 8 |
                          uint32_t(blended(0, 0xf4, half));
    // Scaling from 960 to 480 halves all positions: the opaque square covers 160 to 319 both ways,
    // and the band covers rows 360 to 439. The patches of 32 x 32 stay clear of the edges, where
    // scaling mixes colours; the one in the band spans rows 385 to 416. At alpha 128 the band's
    // red is (128 * 255 + 127 * 246) / 255, rounded to 251, and its green and blue are both 122.
    const struct {
        const char* area;
        int x, y;
        uint32_t want;
    } patches[] = {
        {"top left corner", 8, 8, light_dialog},      {"top right corner", 440, 8, light_dialog},
        {"bottom left corner", 8, 440, light_dialog}, {"bottom right corner", 440, 440, light_dialog},
        {"opaque middle", 220, 220, blue},            {"half-transparent band", 220, 385, band},
    };
    for (const auto& p : patches) {
        // The two measures catch different errors: the mean over 1024 pixels shows a slight shift
        // of the whole area, the worst difference a few pixels that are far off.
        int worst = 0;
        double sums[3] = {};
        for (int y = p.y; y < p.y + 32; ++y)
            for (int x = p.x; x < p.x + 32; ++x) {
                const uint32_t seen = pixel(sent, x, y);
                for (int c = 0; c < 3; ++c) {
                    const int channel = int(seen >> (16 - 8 * c) & 0xff);
                    sums[c] += channel;
                    worst = std::max(worst, std::abs(channel - int(p.want >> (16 - 8 * c) & 0xff)));
                }
            }
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sums[c] / (32 * 32), double(p.want >> (16 - 8 * c) & 0xff), 4.0)
                << p.area << ", channel " << c;
        EXPECT_LE(worst, 12) << p.area;
    }
    // The dialog showed the picture as it was sent.
    EXPECT_EQ(pixel(dialog->avatar_view, 2, 2), light_dialog);
}

TEST_F(SettingsProfile, DefaultPutsEveryControlBackAndPublishesAnEmptyAvatar)
{
    typical_core();
    // The settings start away from their defaults, so that a control which "Default" left alone
    // would show up in the checks below.
    store([](AppSettings& s) {
        *s.audio_device = ZTXMLUUIDObject(no_source_id);
        *s.video_device = ZTXMLUUIDObject(filled(0xB2));
        s.bitrate_policy->from_string("constant");
        s.playback_delay->from_string("0");
        *s.video_ontop = ZTXMLBooleanObject(true);
        *s.capture_mouse_pointer = ZTXMLBooleanObject(false);
        *s.video_decoder = ZTXMLNumberObject(2);
        *s.avatar = ZTXMLDataObject(std::vector<uint8_t>{1, 2, 3});
    });
    // The host label goes through the raw id and back, so the expected name is cut to what an id
    // can hold, just as a stored name would be.
    const std::string host = id_to_text(user_name_id(VelmoraAppInfo().host_label()).data());
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [](SettingsDialog& d) {
        // A picture is chosen first so that "Default" has a pending one to drop. Both steps count
        // as a change of the avatar, which is why the count ends at 2 although no picture is left.
        ASSERT_TRUE(d.take_avatar_file(VELMORA_SOURCE_DIR "/fuzz/corpus/fuzz_avatar/blue.png"));
        d.on_default_clicked();
        EXPECT_TRUE(d.capture_mouse_checkbutton->get_active());
        EXPECT_FALSE(d.audio_disable_checkbutton->get_active());
        EXPECT_TRUE(d.audio_source_combobox->get_sensitive());
        EXPECT_EQ(d.audio_source_combobox->get_active_row_number(), 0);
        EXPECT_EQ(d.video_source_combobox->get_active_row_number(), 0);
        EXPECT_EQ(rows(d.video_encoder_combobox).size(), 3u) << "the first display's modes";
        EXPECT_EQ(d.bitrate_policy_combobox->get_active_row_number(), 0);
        // This row is the one stored as "500", as the check after "Ok" shows; the settings began
        // with "0".
        EXPECT_EQ(d.playback_method_combobox->get_active_row_number(), 2);
        EXPECT_FALSE(d.video_ontop_checkbox->get_active());
        EXPECT_EQ(d.video_decoder_combobox->get_active_row_number(), 0);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->user_name, host);
    EXPECT_TRUE(user_name_allowed(host)) << host;
    EXPECT_FALSE(dialog->avatar_picture);
    EXPECT_EQ(dialog->avatar_changes, 2);

    wait_for_ok_commands();
    const auto s = stored();
    EXPECT_EQ(s->user_name->to_string(), host);
    EXPECT_TRUE(s->avatar->bytes().empty());
    EXPECT_EQ(s->audio_device->raw(), filled(0xA1));
    EXPECT_EQ(s->video_device->raw(), filled(0xB1));
    EXPECT_EQ(s->playback_delay->to_string(), "500");
    EXPECT_EQ(s->video_decoder->value(), 0);
    const auto fields = node_fields();
    // The field must be present and empty: that is how a removed avatar is told from an unchanged
    // one, for which no field is posted. The count is asserted first because at() throws on a
    // missing name.
    ASSERT_EQ(fields.count("node.avatar.field"), 1u);
    EXPECT_TRUE(fields.at("node.avatar.field").empty());
}

TEST_F(SettingsProfile, HelpPopoversCloseFiveSecondsAfterTheirOwnClickAndGoWithTheDialog)
{
    using clock = std::chrono::steady_clock;
    // The popover is held weakly, so that the record does not keep it alive and expired() tells
    // when the dialog has let it go. The record itself is shared between the list and the signal
    // handler and stays valid for as long as either needs it.
    struct Opened {
        std::weak_ptr<ZUGtkPopover> popover;
        clock::time_point clicked;
        clock::time_point closed{};
        int closings = 0;
    };
    std::vector<std::shared_ptr<Opened>> opened;
    std::weak_ptr<ZUGtkPopover> left_open;
    Gtk::Button* capture = nullptr;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        for (const auto& [id, button] : d.help_buttons)
            if (id == "capture_help_button")
                capture = button;
        ASSERT_TRUE(capture);
        for (int i = 0; i < 3; ++i) {
            // The second click comes a second after the first, so that a
            // timer shared between them would show.
            if (i == 1) {
                // With clicks at 0 s and 1 s, the popovers should close at about 5 s and 6 s. One
                // timer running from the first click would close the second popover after only 4 s
                // of its own, and the check for at least 5000 ms would fail.
                const auto later = opened[0]->clicked + std::chrono::seconds(1);
                EXPECT_TRUE(window_test::wait_until([&] { return clock::now() >= later; }));
            }
            auto record = std::make_shared<Opened>();
            // The time is taken before the click, so the measured span includes the whole of the
            // popover's timer and cannot come out too short.
            record->clicked = clock::now();
            capture->clicked();
            ASSERT_EQ(d.help_popovers.size(), size_t(i + 1));
            const auto popover = d.help_popovers.back();
            record->popover = popover;
            // Counted beside the dialog's own handling.
            popover->signal_closed().connect([record] {
                record->closed = clock::now();
                ++record->closings;
            });
            opened.push_back(record);
        }
        // The third is closed by the user at once.
        opened[2]->popover.lock()->popdown();
        // Hiding is not enough here: the weak pointer expires once the last owner has released the
        // popover, so the dialog must also have dropped it from its list.
        EXPECT_TRUE(window_test::wait_until([&] { return opened[2]->popover.expired(); }))
            << "waited for the closed popover to be released";
        EXPECT_TRUE(window_test::wait_until([&] { return opened[0]->closings && opened[1]->closings; }))
            << "waited for the two popovers to close by themselves";
        EXPECT_TRUE(d.help_popovers.empty());
        // A click elsewhere on the dialog closes an open one.
        d.help_buttons.back().second->clicked();
        const std::weak_ptr<ZUGtkPopover> clicked_away = d.help_popovers.back();
        GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
        // gdk_event_free() gives up a reference to the event's window, so the event needs one of
        // its own. Without g_object_ref the dialog's window would lose a reference that it still
        // relies on.
        press->button.window = GDK_WINDOW(g_object_ref(d.get_window()->gobj()));
        press->button.button = 1;
        gtk_widget_event(GTK_WIDGET(d.gobj()), press);
        gdk_event_free(press);
        EXPECT_TRUE(window_test::wait_until([&] { return clicked_away.expired(); }))
            << "waited for the popover to close on a click elsewhere";
        // One more, left open when the dialog goes.
        d.help_buttons.back().second->clicked();
        left_open = d.help_popovers.back();
    });
    ASSERT_TRUE(dialog);
    // Only the first two closed by their timers. The third was closed by hand at once, so no
    // minimum time applies to it.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(opened[i]->closings, 1) << i;
        EXPECT_GE(opened[i]->closed - opened[i]->clicked, std::chrono::milliseconds(5000)) << i;
    }
    EXPECT_EQ(opened[2]->closings, 1) << "its timer did not touch it again";
    // Pending work of the main loop gets its turn before the check, as the release need not be
    // finished when the dialog returns.
    window_test::settle();
    EXPECT_TRUE(left_open.expired()) << "closing the dialog released the open popover";
}

// Escape while a help popover is open closes the popover, not the dialog:
// a name typed before stays and is stored on "Ok". Without animations the
// popover hides as the key is handled, long before its own 5 s.
TEST_F(SettingsProfile, EscapeOnAHelpPopoverClosesThePopoverOnly)
{
    typical_core();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    bool stayed = false;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [&](SettingsDialog& d) {
        // Held here: a dialog that closed would be released under the case.
        const auto keep = app->find_window<SettingsDialog>(WindowKey{});
        // The name is put into both places directly, without the input window: the label is what
        // the dialog shows, and user_name holds the value expected in the settings after "Ok".
        d.user_name = "Blue Falcon";
        d.velname_label->set_text("Blue Falcon");
        d.help_buttons.front().second->clicked();
        ASSERT_EQ(d.help_popovers.size(), 1u);
        const std::weak_ptr<ZUGtkPopover> popover = d.help_popovers.front();
        // The popover has to be on screen before the key is pressed, or the test would say nothing
        // about where Escape goes.
        window_test::settle();
        ASSERT_TRUE(popover.lock()->get_visible());
        window_test::press_key(d, GDK_KEY_Escape);
        window_test::settle();
        // The popover may be gone altogether or just hidden by now, and both count as closed.
        // Locking it once keeps it from vanishing between the two tests.
        const auto still = popover.lock();
        EXPECT_FALSE(still && still->get_visible()) << "Escape left the popover open";
        stayed = d.get_visible();
        EXPECT_EQ(d.velname_label->get_text(), "Blue Falcon");
    });
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(stayed) << "Escape closed the settings dialog";
    wait_for_ok_commands();
    EXPECT_EQ(stored()->user_name->to_string(), "Blue Falcon");
}

TEST_F(SettingsProfile, ThemeAndHelpButtonStyle)
{
    using streaming_test::background_of;
    std::vector<std::string> dark, light;
    std::vector<std::pair<int, int>> sizes;
    std::vector<bool> circular;
    // The desktop switches while the dialog is open: the follower tells it.
    ASSERT_NO_FATAL_FAILURE(window_test::set_desktop_color_scheme("default"));
    ZUTheme::instance()->set_mode(theme_follow_system);
    // all_of is also true for an empty list, so the comparisons with eight entries at the end are
    // what prove that the separators exist.
    const auto all_are = [](SettingsDialog& d, const char* colour) {
        return std::all_of(d.separators.begin(), d.separators.end(),
                           [&](Gtk::Separator* s) { return background_of(*s) == colour; });
    };
    run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        for (auto* separator : d.separators)
            light.push_back(background_of(*separator));
        // The colours are polled after the switch because the change reaches the dialog through
        // the main loop. The first light values could be read at once, since the dialog was opened
        // with that scheme already set.
        window_test::set_desktop_color_scheme("prefer-dark");
        EXPECT_TRUE(window_test::wait_until([&] { return all_are(d, "#404040"); }))
            << "waited for the dark separators";
        for (auto* separator : d.separators)
            dark.push_back(background_of(*separator));
        window_test::set_desktop_color_scheme("default");
        EXPECT_TRUE(window_test::wait_until([&] { return all_are(d, "#dedede"); }))
            << "waited for the light separators again";
        for (const auto& [id, button] : d.help_buttons) {
            int w = 0, h = 0;
            // This is the size the button asks for, not the one the layout gave it. Equal width
            // and height together with the "circular" style class make the button round.
            button->get_size_request(w, h);
            sizes.emplace_back(w, h);
            circular.push_back(button->get_style_context()->has_class("circular"));
        }
    });
    EXPECT_EQ(dark, std::vector<std::string>(8, "#404040"));
    EXPECT_EQ(light, std::vector<std::string>(8, "#dedede"));
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>(8, {18, 18})));
    EXPECT_EQ(circular, std::vector<bool>(8, true));
}

}  // namespace
