// The help window: the help text's structure from its entries, the entries
// of the user's language, the text's sizes and pictures as proportions of
// the layout size, and when the text is built again (a ladder step, a theme
// change while shown; never a resize inside one step). Each case runs in a
// process of its own.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "resources/resources.h"
#include "style/theme.h"
#include "window/tests/gtk_test_support.h"
#include "windows/instruction_window.h"
#include "windows/text_layout.h"

namespace {

using window_test::text_tag_int;
using window_test::set_desktop_color_scheme;
using window_test::wait_until;

// Drops the tags and keeps the text in order, which is the form a text buffer's get_text can be
// compared with.
std::string joined(const std::vector<InstructionPiece>& pieces)
{
    std::string text;
    for (const auto& piece : pieces)
        text += piece.text;
    return text;
}

// Pieces are compared with their tags, so a line break carrying the wrong tag fails as surely as
// wrong text does.
TEST(InstructionPieces, SectionsKeepTheirLinesAndNotesLoseTheirEmptyLines)
{
    using enum instruction_tag;
    // In the first case the title keeps its own leading space, and each later line gets four more:
    // " • item" comes out with five. The entry's final line break leaves an empty last line, which
    // is indented too. Then come one blank line closing the section, one closing all sections, and
    // a "tool" line break closing the notes. The last two are there even when there are no
    // sections or no notes.
    const struct {
        const char* name;
        std::vector<std::string> sections;
        std::string notes;
        std::vector<InstructionPiece> expected;
    } cases[] = {
        {"a section as the bundle writes it",
         {" Title\n\n • item\n"},
         "",
         {{" Title", head}, {"\n", head},
          {"    ", text}, {"\n", text},
          {"     • item", text}, {"\n", text},
          {"    ", text}, {"\n", text},
          {"\n", text},
          {"\n", text},
          {"\n", tool}}},
        {"no final line break: no indented empty line",
         {"Title\nbody"},
         "",
         {{"Title", head}, {"\n", head}, {"    body", text}, {"\n", text}, {"\n", text}, {"\n", text}, {"\n", tool}}},
        {"a title alone, and an empty entry: a title line and one blank line each",
         {"Title", ""},
         "",
         {{"Title", head}, {"\n", head}, {"\n", text}, {"", head}, {"\n", head}, {"\n", text}, {"\n", text},
          {"\n", tool}}},
        {"notes line by line, empty lines leave no trace",
         {},
         "\n first\n\n\n second\n",
         {{"\n", text}, {" first", tool}, {"\n", tool}, {" second", tool}, {"\n", tool}, {"\n", tool}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(instruction_pieces(c.sections, c.notes), c.expected) << c.name;
}

class InstructionWindowTest : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        // The machine's own LANGUAGE must not choose the entries; a case that wants a language
        // sets it before it builds its window.
        g_unsetenv("LANGUAGE");
        html_register_resource();
        GtkApp::SetUp();
    }

    std::shared_ptr<InstructionWindow> build() const
    {
        return app->build_window<InstructionWindow>(ZUApplication::glade_xml<InstructionWindow>(),
                                                    ZUApplication::glade_id<InstructionWindow>(), {});
    }

    static Glib::RefPtr<Gtk::TextBuffer> buffer_of(InstructionWindow& window)
    {
        // Asked for afresh on each call, because building the text again gives the view another
        // buffer. The cases tell a rebuild from its absence by comparing these pointers.
        return text_view(window).get_buffer();
    }

    static Gtk::TextView& text_view(InstructionWindow& window)
    {
        // Follows the window's child, a bin, to its own child, the text view. A widget put between
        // them in the layout has to be followed here as well.
        auto* scrolled = dynamic_cast<Gtk::Bin*>(window.get_child());
        return *dynamic_cast<Gtk::TextView*>(scrolled->get_child());
    }

    // The pictures of the buffer, in order.
    static std::vector<Glib::RefPtr<Gdk::Pixbuf>> pictures(const Glib::RefPtr<Gtk::TextBuffer>& buffer)
    {
        std::vector<Glib::RefPtr<Gdk::Pixbuf>> found;
        // A picture takes one character position in the buffer, and get_pixbuf is empty at every
        // other position. The word-mark therefore comes first in the result and the large picture
        // second.
        for (auto at = buffer->begin(); at != buffer->end(); ++at)
            if (const auto picture = at.get_pixbuf())
                found.push_back(picture);
        return found;
    }

    static bool same_pixels(const Glib::RefPtr<Gdk::Pixbuf>& a, const Glib::RefPtr<Gdk::Pixbuf>& b)
    {
        // A missing picture equals nothing, not even another missing one. The lengths are compared
        // before the bytes, since std::equal reads as many bytes from b as a has.
        return a && b && a->get_width() == b->get_width() && a->get_height() == b->get_height() &&
               a->get_byte_length() == b->get_byte_length() &&
               std::equal(a->get_pixels(), a->get_pixels() + a->get_byte_length(), b->get_pixels());
    }

    static Glib::RefPtr<Gdk::Pixbuf> picture_at_width(uint32_t id, int width)
    {
        const auto png = load_png_resource(id);
        const auto picture = pixbuf_from_bytes(png.data(), png.size());
        // The height follows from the width by integer division, rounding down. The comparison is
        // byte for byte, so size and interpolation here must agree with what the window uses.
        return picture->scale_simple(width, picture->get_height() * width / picture->get_width(),
                                     Gdk::INTERP_BILINEAR);
    }
};

TEST_F(InstructionWindowTest, ShowsTheEntriesOfTheFirstKnownLanguage)
{
    // The cases cover a region that falls back to its language (fr_CA to fr), an unknown first
    // choice that is passed over (xx), no setting at all (English), a codeset suffix that is
    // ignored, and a Chinese region that leads to a script's entries.
    const struct {
        std::optional<std::string> language;
        const char* code;
    } cases[] = {
        {"fr_CA:de", "fr"}, {"xx:it", "it"}, {std::nullopt, "en"}, {"de_DE.UTF-8", "de"}, {"zh_CN", "zh_hans"},
    };
    GResource* bundle = html_get_resource();
    for (const auto& c : cases) {
        if (c.language)
            g_setenv("LANGUAGE", c.language->c_str(), TRUE);
        else
            g_unsetenv("LANGUAGE");
        std::vector<std::string> sections;
        for (const char* section : instruction_sections) {
            sections.push_back(read_resource_text(bundle, instruction_entry_path(section, c.code)));
            // An entry read as empty would shorten the expected text and let the comparison below
            // pass on less than the whole help.
            ASSERT_FALSE(sections.back().empty()) << section << " in " << c.code;
        }
        // Built with the same function as the window's text, so this case checks which language
        // was chosen; the structure has its own test above.
        const std::string expected =
            joined(instruction_pieces(sections, read_resource_text(bundle, instruction_entry_path("copyrights", c.code))));

        const auto window = build();
        ASSERT_TRUE(window);
        const std::string shown = buffer_of(*window)->get_text(true).raw();
        // The sizes are unsigned: with a shorter text the subtraction in the next check would wrap
        // around.
        ASSERT_GE(shown.size(), expected.size()) << c.code;
        // Only the end is compared, because the window puts lines of its own, the word-mark's
        // among them, before the entries.
        EXPECT_EQ(shown.substr(shown.size() - expected.size()), expected) << "LANGUAGE=" << c.language.value_or("");
    }
}

TEST_F(InstructionWindowTest, LaysOutAt800By480WithTheThemesWordMark)
{
    const auto window = build();
    ASSERT_TRUE(window);
    for (const int32_t dark : {theme_light, theme_dark}) {
        // Called directly with a layout size, so the numbers below don't depend on the screen or
        // on the window's allocation.
        window->fill_text(dark, 800, 480);
        const auto buffer = buffer_of(*window);
        const struct {
            const char* tag;
            int32_t points;
        } sizes[] = {{"head", 21}, {"text", 16}, {"tool", 9}};
        for (const auto& s : sizes) {
            // The tag holds Pango units, 1024 to a point: 21 points are stored as 21504.
            EXPECT_EQ(text_tag_int(buffer, s.tag, "size"), s.points * PANGO_SCALE) << s.tag;
            // 5 percent of the layout width: 800 * 5 / 100 = 40.
            EXPECT_EQ(text_tag_int(buffer, s.tag, "left-margin"), 40) << s.tag;
            EXPECT_EQ(text_tag_int(buffer, s.tag, "right-margin"), 40) << s.tag;
        }
        EXPECT_EQ(text_tag_int(buffer, "head", "weight"), 700);
        EXPECT_EQ(text_tag_int(buffer, "tool", "style"), int32_t(PANGO_STYLE_ITALIC));
        EXPECT_EQ(text_tag_int(buffer, "head", "justification"), int32_t(GTK_JUSTIFY_CENTER));

        const auto shown = pictures(buffer);
        ASSERT_EQ(shown.size(), 2u);
        // The word-mark takes 20 percent of the width, 160 of 800, and the second picture 80
        // percent, 640 of 800.
        EXPECT_EQ(shown[0]->get_width(), 160);
        EXPECT_EQ(shown[0]->get_height(), 38);
        EXPECT_EQ(shown[1]->get_width(), 640);
        EXPECT_EQ(shown[1]->get_height(), 149);
        const auto for_light = picture_at_width(131, 160);
        const auto for_dark = picture_at_width(132, 160);
        // If both themes had the same picture, the next check would hold whichever one was shown.
        ASSERT_FALSE(same_pixels(for_light, for_dark));
        EXPECT_TRUE(same_pixels(shown[0], dark ? for_dark : for_light)) << "dark " << dark;
        // get_slice, unlike get_text, puts U+FFFC where a picture stands. The seven bytes are a
        // line break, a space, the three bytes of U+FFFC, a space and a line break.
        EXPECT_EQ(buffer->get_slice(buffer->begin(), buffer->end(), true).raw().substr(0, 7), "\n \xEF\xBF\xBC \n")
            << "the word-mark's line";
    }
}

TEST_F(InstructionWindowTest, OpensAtTheSecondLadderStepAndRebuildsOnlyOnAStepOrTheTheme)
{
    const auto window = build();
    ASSERT_TRUE(window);
    ASSERT_GE(window->scaler.ladder.size(), 3u) << "the suite's 1280x800 screen";
    const AppSize opening = window->scaler.ladder[1];
    EXPECT_EQ(window->scaler.current, opening);
    EXPECT_EQ(window->layout_size, opening);
    // A baseline rather than a fixed number: only the one reference gained by showing and lost
    // again by hiding matters here.
    const long held_before = window.use_count();

    window->show();
    ASSERT_TRUE(wait_until([&] { return window->get_allocated_width() == int(opening.width); }))
        << "the window shown at " << opening.width << "x" << opening.height;
    EXPECT_EQ(window->get_allocated_height(), int(opening.height));
    EXPECT_EQ(window.use_count(), held_before + 1) << "the theme follower holds the shown window";
    // Holding a reference keeps the old buffer alive, so a new one can't appear at the same
    // address and pass for it.
    auto built = buffer_of(*window);

    // Larger, inside the same step: the same text.
    window->resize(opening.width + 4, opening.height + 2);
    ASSERT_TRUE(wait_until([&] { return window->get_allocated_width() == int(opening.width + 4); }))
        << "the resize inside the step";
    EXPECT_EQ(buffer_of(*window), built);

    // Into the third step, well inside it: built for that step's size.
    const AppSize third = window->scaler.ladder[2];
    ASSERT_GT(window->scaler.ladder[3].width, third.width + 40);
    ASSERT_GT(window->scaler.ladder[3].height, third.height + 24);
    // The window ends up larger than the step by 40 by 24, so the checks below can tell a layout
    // made for the step's size from one made for the window's.
    window->resize(third.width + 40, third.height + 24);
    ASSERT_TRUE(wait_until([&] { return window->get_allocated_width() == int(third.width + 40); }))
        << "the resize into the third step";
    EXPECT_NE(buffer_of(*window), built);
    EXPECT_EQ(window->layout_size, third);
    built = buffer_of(*window);
    EXPECT_EQ(text_tag_int(built, "text", "left-margin"), layout_share(third.width, 5));

    // A theme change: new colours and pictures, the sizes of the step.
    window->on_theme_changed(theme_dark);
    // No wait is needed: the direct call builds the text before it returns.
    EXPECT_NE(buffer_of(*window), built);
    EXPECT_EQ(window->layout_size, third);
    for (const char* property : {"size", "left-margin"})
        EXPECT_EQ(text_tag_int(buffer_of(*window), "text", property), text_tag_int(built, "text", property)) << property;
    EXPECT_TRUE(same_pixels(pictures(buffer_of(*window))[0], picture_at_width(132, layout_share(third.width, 20))));

    window->hide();
    EXPECT_EQ(window.use_count(), held_before) << "hidden, the theme follower lets it go";
}

// Counts the theme passes that reach it, as proof that a pass took place.
struct ThemeCalls : IZUTheme {
    void on_theme_changed(int32_t) override { ++calls; }
    int calls = 0;
};

TEST_F(InstructionWindowTest, FollowsTheDesktopsThemeOnlyWhileShown)
{
    // The memory backend keeps the colour scheme set here out of the user's stored settings.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    ASSERT_NO_FATAL_FAILURE(set_desktop_color_scheme("default"));
    const auto window = build();
    ASSERT_TRUE(window);
    // A theme change keeps the layout size, so one width serves for both the light and the dark
    // picture.
    const int32_t wordmark_width = layout_share(window->layout_size.width, 20);
    window->show();
    const auto light = buffer_of(*window);
    EXPECT_TRUE(same_pixels(pictures(light)[0], picture_at_width(131, wordmark_width)));

    ASSERT_NO_FATAL_FAILURE(set_desktop_color_scheme("prefer-dark"));
    ASSERT_TRUE(wait_until([&] { return buffer_of(*window) != light; })) << "the text built for the dark theme";
    EXPECT_TRUE(same_pixels(pictures(buffer_of(*window))[0], picture_at_width(132, wordmark_width)));

    window->hide();
    const auto dark = buffer_of(*window);
    // Called after the window would have been, in the same pass.
    const auto witness = std::make_shared<ThemeCalls>();
    ZUTheme::instance()->add_observer(witness);
    ASSERT_NO_FATAL_FAILURE(set_desktop_color_scheme("default"));
    // That nothing happened can't be waited for directly. Once the witness has been called the
    // pass is known to have run, so an unchanged buffer means the window was left out, not that
    // the test looked too early.
    ASSERT_TRUE(wait_until([&] { return witness->calls > 0; })) << "the follower's pass for the light theme";
    EXPECT_EQ(buffer_of(*window), dark) << "hidden: not laid out again";
    ZUTheme::instance()->remove_observer(witness);
}

}  // namespace
