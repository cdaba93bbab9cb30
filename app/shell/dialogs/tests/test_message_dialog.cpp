// Message dialogs built by the factory from the program's own document and
// pictures, run modally on the suite's display. Each run is ended by a
// main-loop timeout that waits for the dialog to show, looks at it, and
// then presses a button or closes it.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <pango/pango.h>

#include <functional>
#include <string>
#include <vector>

#include "../../window/tests/gtk_test_support.h"
#include "dialogs/message_dialog.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "window/window_factory.h"

namespace {

using window_test::GtkApp;

// How a run is ended.
enum class End { positive, negative, title_bar };

// Ends the run from inside its nested main loop, by the same signals a user's click would raise,
// so the response passes through the dialog's own wiring and is not set by the test.
void end_run(MessageDialog& dialog, End how)
{
    switch (how) {
    case End::positive:
        dialog.positive_button->clicked();
        break;
    case End::negative:
        dialog.negative_button->clicked();
        break;
    case End::title_bar:
        dialog.close();  // what the title bar's close button sends
        break;
    }
}

// Fixture for dialogs that block while they run. A test calls when_shown first, which arms a
// main-loop callback, and then starts the run; in the other order the run would block with nothing
// to end it.
class MessageDialogs : public GtkApp {
protected:
    // Once the next message dialog shows: look at it, then end its run.
    void when_shown(std::function<void(MessageDialog&)> look, End how)
    {
        // The dialog is looked up by the empty key, so this serves dialogs created with
        // WindowKey{}, as the info, question and error helpers do.
        window_test::when_shown<MessageDialog>(
            [app = app] { return app->find_window<MessageDialog>(WindowKey{}); },
            [look = std::move(look), how, this](MessageDialog& dialog) {
                // The look comes before the ending, while the dialog is still visible and its
                // widgets hold what the run gave them.
                look(dialog);
                ++looked;
                end_run(dialog, how);
            });
    }

    // Counts the looks that ran; expectations inside a callback prove nothing unless the callback
    // was called.
    int looked = 0;
};

// Whether some stretch of the label's text has a bold weight attribute. One bold stretch is
// enough, so "The <b>streamer</b> is busy" gives true although most of it is plain.
bool shows_bold(Gtk::Label& label)
{
    // The list belongs to the layout and is not freed here, unlike the iterator, which is
    // destroyed below. A layout without attributes gives null.
    PangoAttrList* attributes = pango_layout_get_attributes(label.get_layout()->gobj());
    if (!attributes)
        return false;
    PangoAttrIterator* at = pango_attr_list_get_iterator(attributes);
    bool bold = false;
    // A new iterator already stands on the first range, so the body runs before the first step
    // forward. A range without a weight attribute gives null and is passed over.
    do {
        if (auto* weight = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(at, PANGO_ATTR_WEIGHT)))
            bold = bold || weight->value >= PANGO_WEIGHT_BOLD;
    } while (pango_attr_iterator_next(at));
    pango_attr_iterator_destroy(at);
    return bold;
}

TEST_F(MessageDialogs, InfoShowsOneOkButtonAndItsPicture)
{
    auto parent = std::make_shared<Gtk::Window>();
    // The callback is only armed here; it runs inside show_info_dialog below, so capturing parent
    // by reference is fine.
    when_shown(
        [&](MessageDialog& dialog) {
            EXPECT_TRUE(dialog.positive_button->get_visible());
            EXPECT_EQ(dialog.positive_button->get_label(), "Ok");
            EXPECT_FALSE(dialog.negative_button->get_visible()) << "an empty label hides its button";
            EXPECT_EQ(dialog.get_title(), "Information");
            EXPECT_EQ(dialog.message_label->get_text(), "The stream has ended.");
            EXPECT_EQ(dialog.get_transient_for(), parent.get());
            const auto icon = dialog.icon_image->get_pixbuf();
            ASSERT_TRUE(icon);
            EXPECT_EQ(icon->get_width(), 64);
            EXPECT_EQ(icon->get_height(), 64);
        },
        End::positive);
    const auto dialog = show_info_dialog(handle(), parent, "Information", "The stream has ended.");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(looked, 1);
    // The callback pressed the positive button, which turns the initial 1 into 0.
    EXPECT_EQ(dialog->result, 0);
    EXPECT_EQ(dialog->kind, message_info);
    // Ended: hidden, and let go by the registry.
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_TRUE(app->windows().empty());
}

// Checks the response id and result side by side, since two of the three endings leave the same
// result and differ only in the response.
TEST_F(MessageDialogs, ResponsesAndTheResultTheyLeave)
{
    struct Case {
        End how;
        int response;
        int32_t result;
    } cases[] = {
        {End::positive, Gtk::RESPONSE_OK, 0},
        {End::negative, Gtk::RESPONSE_CANCEL, 1},
        {End::title_bar, Gtk::RESPONSE_DELETE_EVENT, 1},  // as after construction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        // A new dialog for each case, so result starts at 1 and the title bar case can show that
        // the value was left untouched rather than carried over from the OK case.
        const auto dialog = create_window<MessageDialog>(handle(), nullptr, WindowKey{});
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->result, 1);
        dialog->kind = message_question;
        dialog->message = "Disconnect every viewer?";
        dialog->positive_label = "Yes";
        dialog->negative_label = "No";
        when_shown([](MessageDialog&) {}, c.how);
        // run_dialog is called directly because show_message_dialog does not hand the response
        // back.
        EXPECT_EQ(run_dialog(handle(), dialog), c.response);
        EXPECT_EQ(dialog->result, c.result);
        EXPECT_FALSE(dialog->get_visible());
    }

    // A question closed by its title bar reads as "No".
    when_shown([](MessageDialog& dialog) { EXPECT_TRUE(dialog.negative_button->get_visible()); }, End::title_bar);
    const auto question = show_question_dialog(handle(), nullptr, "Question", "Stop the broadcast?");
    ASSERT_TRUE(question);
    EXPECT_EQ(question->result, 1);
    EXPECT_EQ(question->positive_label, "Yes");
    EXPECT_EQ(question->negative_label, "No");
    // Three runs from the table and one question.
    EXPECT_EQ(looked, 4);
}

// Both outcomes of the markup check: accepted text loses its tags and entities, refused text keeps
// every character and gets no bold.
TEST_F(MessageDialogs, MessageIsMarkupAndWhatPangoRefusesIsShownAsItIs)
{
    // In "a<b>&c" the tag is never closed and the ampersand starts no entity, so the whole text is
    // refused and even its <b> shows literally. "Rock &amp; roll" is well formed, so its entity
    // becomes a plain ampersand.
    struct Case {
        const char* message;
        const char* shown;
        bool bold;
    } cases[] = {
        {"The <b>streamer</b> is busy", "The streamer is busy", true},
        {"Rock &amp; roll", "Rock & roll", false},
        // Display names may hold "<", ">" and "&": not markup, shown as given.
        {"User 'a<b>&c' connected", "User 'a<b>&c' connected", false},
        {"User '<<me>>' disconnected", "User '<<me>>' disconnected", false},
        {"R&D is busy", "R&D is busy", false},
        {"<b>left open", "<b>left open", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        when_shown(
            [&](MessageDialog& dialog) {
                EXPECT_EQ(dialog.message_label->get_text(), c.shown);
                EXPECT_EQ(shows_bold(*dialog.message_label), c.bold);
            },
            End::positive);
        ASSERT_TRUE(show_error_dialog(handle(), nullptr, "Error", c.message));
    }
    // One look for each row, so no case was skipped.
    EXPECT_EQ(looked, int(std::size(cases)));
}

TEST_F(MessageDialogs, LongMessageWrapsAt48Characters)
{
    // 56 characters with the closing space, so three copies make 168; at 48 to a line that needs
    // more than three lines.
    const std::string sentence = "The viewer could not start its decoder for this stream. ";
    when_shown(
        [&](MessageDialog& dialog) {
            EXPECT_TRUE(dialog.message_label->get_line_wrap());
            EXPECT_EQ(dialog.message_label->get_max_width_chars(), 48);
            // A lower bound, because the limit is measured in average character widths and the
            // exact breaks depend on the font.
            EXPECT_GE(dialog.message_label->get_layout()->get_line_count(), 3);
        },
        End::positive);
    show_info_dialog(handle(), nullptr, "Information", sentence + sentence + sentence);
    EXPECT_EQ(looked, 1);
}

// Compares pixels rather than resource numbers, so a wrong table entry, a wrong size or a picture
// used twice would each show up.
TEST_F(MessageDialogs, EachKindShowsItsPictureAndOthersNone)
{
    // The picture of each kind, as the decoded resource at 64 x 64.
    const uint32_t pictures[] = {193, 157, 158, 163, 166, 189};
    std::vector<std::vector<uint8_t>> shown_pixels;
    // Goes one step past each end of the valid kinds, 0 to 5, to test both bounds.
    for (int32_t kind = -1; kind <= 6; ++kind) {
        SCOPED_TRACE(kind);
        const auto dialog = create_window<MessageDialog>(handle(), nullptr, WindowKey{});
        ASSERT_TRUE(dialog);
        // Called without a run, so nothing blocks and no callback is needed.
        dialog->set_icon(kind);
        const auto icon = dialog->icon_image->get_pixbuf();
        // Has to come before pictures[kind] below, which these two kinds would index out of range.
        if (kind < 0 || kind > 5) {
            EXPECT_FALSE(icon) << "the picture area stays empty";
            continue;
        }
        ASSERT_TRUE(icon);
        const auto png = load_png_resource(pictures[kind]);
        // The comparison is byte for byte, so the expected picture must be scaled with the same
        // filter as the dialog's.
        const auto expected = pixbuf_from_bytes(png.data(), png.size())->scale_simple(64, 64, Gdk::INTERP_BILINEAR);
        ASSERT_EQ(icon->get_width(), 64);
        ASSERT_EQ(icon->get_height(), 64);
        // The pixels are compared as one block, which lines up only when both pictures have
        // equally long rows.
        ASSERT_EQ(icon->get_rowstride(), expected->get_rowstride());
        // A row of 64 pixels takes 192 bytes with three channels or 256 with four. Both are
        // multiples of four, so no padding bytes enter the comparison.
        const size_t size = size_t(icon->get_rowstride()) * 64;
        std::vector<uint8_t> pixels(icon->get_pixels(), icon->get_pixels() + size);
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), expected->get_pixels())) << "picture " << pictures[kind];
        for (const auto& other : shown_pixels)
            EXPECT_NE(pixels, other) << "two kinds share a picture";
        // Stored after the comparison, or the picture would be compared with itself; by the last
        // kind, 15 pairs have been compared.
        shown_pixels.push_back(std::move(pixels));
    }
}

TEST_F(MessageDialogs, NothingWithoutTheProgramsApplication)
{
    // An ordinary GTK application, not the program's own class; non-unique, so it does not look
    // for another running instance.
    const auto plain = Gtk::Application::create("net.velmora.plaintest", Gio::APPLICATION_NON_UNIQUE);
    // No callback is armed in this test: each call must return empty at once, without entering a
    // nested loop.
    EXPECT_FALSE(show_info_dialog(plain, nullptr, "Information", "text"));
    EXPECT_FALSE(show_question_dialog(plain, nullptr, "Question", "text"));
    EXPECT_FALSE(show_error_dialog(plain, nullptr, "Error", "text"));
    EXPECT_FALSE(show_message_dialog(plain, nullptr, message_warning, "Warning", "text", "Ok", "", WindowKey{}));
    // The refused calls must not have left a window in the fixture's application either.
    EXPECT_TRUE(app->windows().empty());
}

}  // namespace
