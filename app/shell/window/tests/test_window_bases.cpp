// The window bases on an X server of their own (1280 x 800, no window
// manager): children and parent, the icon, a dialog's modal run, centring
// on every show and the dark title bar. Each case runs in a process of its
// own.
#include <gtest/gtest.h>

#include <gdkmm/pixbufloader.h>
#include <gtkmm/settings.h>

#include <string>
#include <vector>

#include "base/platform/window_system.h"
#include "resources/resources.h"
#include "style/theme.h"
#include "window/tests/gtk_test_support.h"
#include "window/tests/own_screen.h"
#include "window/tests/stand_in_windows.h"

namespace {

using stand_in::AnswerDialog;
using stand_in::PlainWindow;
using window_test::screen_origin;
using window_test::wait_until;

class WindowBases : public window_test::GtkApp {
protected:
    // The screen has to be there before GtkApp::SetUp() brings GTK up, since GTK connects to its
    // display at that point. own_screen() answers with a text of what is missing, empty on
    // success. When it is not empty the assertion leaves SetUp() early, and GoogleTest then skips
    // the body of the case.
    void SetUp() override
    {
        // The places the cases expect are those of a 1280 x 800 screen.
        const std::string missing = window_test::own_screen("1280x800x24");
        ASSERT_TRUE(missing.empty()) << missing;
        GtkApp::SetUp();
    }

    // Builds the window without showing it; a case that needs it on screen calls run() itself.
    std::shared_ptr<PlainWindow> plain(const std::shared_ptr<Gtk::Window>& parent = {})
    {
        return app->build_window<PlainWindow>(stand_in::window_document_text, "plain_window", parent);
    }

    // Waits until the X server has the window's corner at (x, y).
    void expect_origin(Gtk::Window& window, int x, int y)
    {
        // A move reaches the X server some time after the call that asked for it, so the place is
        // polled, not compared once. On failure the message reads the place again and shows where
        // the window ended up.
        const std::pair<int, int> expected{x, y};
        EXPECT_TRUE(wait_until([&] { return screen_origin(window) == expected; }))
            << "waited for the window at (" << x << ", " << y << "); it is at (" << screen_origin(window).first
            << ", " << screen_origin(window).second << ")";
    }
};

// One row of the table below: the windows are named by index, so the same window can be added
// twice and the expected order can be written as numbers.
struct ChildrenCase {
    const char* name;
    std::vector<int> added;  // indexes into three windows
    int removed;             // index of the window given to remove_child
    std::vector<int> left;
};

TEST_F(WindowBases, RemoveChildTakesOutTheFirstEntryOfThatWindowOnly)
{
    const std::vector<ChildrenCase> cases = {
        {"a stranger changes nothing", {0, 1}, 2, {0, 1}},
        {"a window added twice loses its earlier entry", {0, 1, 0}, 0, {1, 0}},
        {"the others keep their order", {0, 1, 2}, 1, {0, 2}},
        {"from an empty list", {}, 0, {}},
    };
    // The windows are shared by all rows, while the owner is built anew for each row, so no
    // children are left over from the row before.
    const std::vector<std::shared_ptr<Gtk::Window>> windows = {plain(), plain(), plain()};
    for (const auto& c : cases) {
        const auto owner = plain();
        for (int i : c.added)
            owner->add_child(windows[i]);
        owner->remove_child(windows[c.removed]);
        // Raw pointers compare identity and order at once. In the second row {0, 1, 0} loses its
        // entry at the front and becomes {1, 0}; removing the last entry would give {0, 1}, and
        // removing both would give {1}.
        std::vector<Gtk::Window*> left;
        for (const auto& child : owner->children())
            left.push_back(child.get());
        std::vector<Gtk::Window*> expected;
        for (int i : c.left)
            expected.push_back(windows[i].get());
        EXPECT_EQ(left, expected) << c.name;
    }
}

TEST_F(WindowBases, HidingReleasesTheChildrenWhichStayShown)
{
    const auto owner = plain();
    const auto child = plain();
    owner->run();
    child->run();
    std::weak_ptr<Gtk::Window> weak_child = child;
    // Added twice on purpose: hiding has to drop both entries, and one left behind would keep the
    // use count below above 1.
    owner->add_child(child);
    owner->add_child(child);
    owner->hide();
    EXPECT_TRUE(owner->children().empty());
    EXPECT_TRUE(child->get_visible());
    EXPECT_EQ(weak_child.use_count(), 1) << "only the test holds the child now";
}

TEST_F(WindowBases, AWindowKeepsItsParentAliveAfterTheParentHidAndWasDropped)
{
    auto parent = plain();
    parent->run();
    auto child = plain(parent);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->get_transient_for(), parent.get());
    EXPECT_EQ(child->parent(), parent);
    std::weak_ptr<PlainWindow> weak_parent = parent;
    parent->hide();
    parent.reset();
    // Lets the main loop finish whatever the hide queued, so that a release which comes late would
    // show in the next check.
    window_test::settle();
    ASSERT_FALSE(weak_parent.expired());
    EXPECT_EQ(child->get_transient_for(), weak_parent.lock().get());
    // The child held the last strong pointer to its parent, so destroying the child has to destroy
    // the parent too. A cycle between the two would keep both alive and fail the check below.
    child.reset();
    EXPECT_TRUE(weak_parent.expired()) << "the child was the last holder";
}

TEST_F(WindowBases, EveryWindowAndDialogCarriesTheProgramIcon)
{
    const std::vector<uint8_t> png = load_png_resource(190);
    ASSERT_FALSE(png.empty()) << "picture 190 is in the resources";
    const auto loader = Gdk::PixbufLoader::create();
    loader->write(png.data(), png.size());
    // The loader has to be closed before its picture is taken: closing ends the decoding and
    // reports a picture that was cut short.
    loader->close();
    const auto expected = loader->get_pixbuf();

    const auto window = plain();
    const auto dialog = app->build_window<AnswerDialog>(stand_in::dialog_document_text, "answer_dialog", {});
    // The two pointers are cast to their common base because a braced list in a range-for needs
    // one element type.
    for (Gtk::Window* w : {static_cast<Gtk::Window*>(window.get()), static_cast<Gtk::Window*>(dialog.get())}) {
        const auto icon = w->get_icon();
        ASSERT_TRUE(icon);
        // The sizes are asserted before the pixels, because the byte count below is worked out
        // from the icon alone and then used to read both pictures.
        ASSERT_EQ(icon->get_width(), expected->get_width());
        ASSERT_EQ(icon->get_height(), expected->get_height());
        const size_t bytes = size_t(icon->get_rowstride()) * icon->get_height();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon->get_pixels()), bytes),
                  std::string(reinterpret_cast<const char*>(expected->get_pixels()), bytes));
    }
    EXPECT_TRUE(dialog->get_destroy_with_parent());
}

struct RunCase {
    const char* name;
    bool press_button;  // else the dialog is closed as by its frame's close button
    int response;
};

TEST_F(WindowBases, ADialogRunAnswersHowItEndedAndLeavesItHidden)
{
    for (const RunCase& c : {RunCase{"the OK button", true, Gtk::RESPONSE_OK},
                             RunCase{"closed", false, Gtk::RESPONSE_DELETE_EVENT}}) {
        const auto dialog = app->build_window<AnswerDialog>(stand_in::dialog_document_text, "answer_dialog", {});
        ASSERT_TRUE(dialog && dialog->ok_button);
        // Has to be set up before run(), which does not return until the dialog is answered. The
        // action is carried out from inside that modal run, once the dialog is shown.
        window_test::when_shown<AnswerDialog>([dialog] { return dialog; },
                                              [&c](AnswerDialog& shown) {
                                                  if (c.press_button)
                                                      shown.ok_button->clicked();
                                                  else
                                                      shown.close();
                                              });
        EXPECT_EQ(dialog->run(), c.response) << c.name;
        EXPECT_FALSE(dialog->get_visible()) << c.name;
        // Closing can leave work queued in the main loop after run() has returned. It is run here,
        // so that a dialog brought back by it would be caught.
        window_test::settle();
        EXPECT_FALSE(dialog->get_visible()) << c.name << ": the close after the run hides it, never shows it";
    }
}

// The screen is 1280 x 800 and has no window manager, so no frame:
// the title bar adds nothing and the client area is placed.
TEST_F(WindowBases, AWindowIsCentredOnEveryShowWhateverWasDoneToItBetween)
{
    const auto window = plain();
    window->run();
    // The expected corner follows from this size: (1280 - 400) / 2 = 440 and (800 - 300) / 2 =
    // 250. With another size the places below would mean nothing, so the case stops here.
    ASSERT_EQ(window->get_window()->get_width(), 400);
    ASSERT_EQ(window->get_window()->get_height(), 300);
    expect_origin(*window, 440, 250);

    // The window is moved away first, and the move is waited for; otherwise a show that does not
    // centre would pass by leaving the window where it was.
    window->move(17, 23);
    expect_origin(*window, 17, 23);
    window->hide();
    window->show();
    expect_origin(*window, 440, 250);
}

// The width is odd and just past the screen's to tell two roundings apart: -3 / 2 is -1 when
// truncated and would be -2 when rounded down. The height is unchanged, so y stays 250.
TEST_F(WindowBases, AWindowWiderThanTheScreenStartsLeftOfIt)
{
    const auto window = plain();
    window->set_default_size(1283, 300);
    window->run();
    ASSERT_EQ(window->get_window()->get_width(), 1283);
    // (1280 - 1283) / 2 truncates toward zero.
    expect_origin(*window, -1, 250);
}

// Reads the title bar variant back from the X property on the window, which is what a window
// manager would see. The window must be realized, as its GDK window is used. Without the property
// the read fails and the answer is an empty string.
std::string theme_variant(Gtk::Window& window)
{
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    std::string variant;
    if (gdk_property_get(window.get_window()->gobj(), gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
                         gdk_atom_intern_static_string("UTF8_STRING"), 0, 64, FALSE, &type, &format, &length,
                         &data)) {
        // The length comes from the property read, and the buffer belongs to the caller, so it is
        // copied and then freed.
        variant.assign(reinterpret_cast<const char*>(data), size_t(length));
        g_free(data);
    }
    return variant;
}

TEST_F(WindowBases, ADarkThemeAsksForADarkTitleBarOnShow)
{
    const auto theme = ZUTheme::instance();
    ASSERT_EQ(theme->effective_state(), theme_light) << "no desktop to ask: light";
    const auto light = plain();
    light->run();
    window_test::settle();
    EXPECT_EQ(theme_variant(*light), "");

    // The mode alone, without GTK's dark preference: the variant below is
    // the window base's, not what GTK sets from its preference.
    theme->mode = theme_dark;
    ASSERT_FALSE(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme().get_value());
    const auto dark = plain();
    dark->run();
    window_test::settle();
    EXPECT_EQ(theme_variant(*dark), "dark");
    // The light window was shown before the mode changed. Hiding and showing it again proves that
    // the variant is set at every show and not just when the window is built.
    light->hide();
    light->show();
    window_test::settle();
    EXPECT_EQ(theme_variant(*light), "dark") << "on its next show";
}

}  // namespace
