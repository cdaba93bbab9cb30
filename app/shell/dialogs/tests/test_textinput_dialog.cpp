// The text-input dialog built by the factory from the program's document,
// run modally on the suite's display and ended by main-loop timeouts. The
// desktop's light/dark choice comes from GSettings on GLib's in-memory
// backend, which the test changes as the desktop would.
#include <gtest/gtest.h>

#include <giomm/settings.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "../../window/tests/gtk_test_support.h"
#include "dialogs/textinput_dialog.h"
#include "base/text_utils.h"
#include "style/theme.h"
#include "window/window_factory.h"

namespace {

using window_test::GtkApp;

using window_test::background_of;

class TextInput : public GtkApp {
protected:
    void SetUp() override
    {
        // Before anything of GLib opens a settings backend.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        GtkApp::SetUp();
    }

    std::shared_ptr<TextInputDialog> create(const WindowKey& key = WindowKey{})
    {
        auto dialog = create_window<TextInputDialog>(handle(), nullptr, key);
        if (dialog) {
            dialog->ok_label = "Ok";
            dialog->cancel_label = "Cancel";
        }
        return dialog;
    }

    // Once the dialog shows, act on it.
    void when_shown(const std::shared_ptr<TextInputDialog>& dialog, std::function<void(TextInputDialog&)> act)
    {
        std::weak_ptr<TextInputDialog> weak = dialog;
        window_test::when_shown<TextInputDialog>([weak] { return weak.lock(); },
                                                 [act = std::move(act), this](TextInputDialog& shown) {
                                                     ++acted;
                                                     act(shown);
                                                 });
    }

    int acted = 0;
};

TEST_F(TextInput, ShowsWhatTheCallerSetAndNothingElse)
{
    // Any 32 bytes name the dialog, zero and 0xff bytes among them.
    WindowKey key;
    for (size_t i = 0; i < WindowKey::size; ++i)
        key.bytes[i] = uint8_t(i * 37 + 255);
    key.bytes[5] = 0;
    const auto dialog = create(key);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->key, key);
    dialog->title = "Please enter your velname";
    dialog->text = "viewer-one";
    dialog->placeholder = "Velname";
    dialog->editable = false;
    dialog->focus_ok = false;
    when_shown(dialog, [&](TextInputDialog& shown) {
        EXPECT_EQ(shown.get_title(), "Please enter your velname");
        // No picture and an empty details line.
        EXPECT_FALSE(shown.top_image->get_visible());
        EXPECT_EQ(shown.details_label->get_text(), "");
        // The text shows but cannot be changed.
        EXPECT_EQ(shown.textinput_entry->get_text(), "viewer-one");
        EXPECT_FALSE(shown.textinput_entry->get_sensitive());
        EXPECT_EQ(shown.textinput_entry->get_placeholder_text(), "Velname");
        EXPECT_TRUE(shown.cancel_button->is_focus()) << "focus_ok false gives Cancel the focus";
        EXPECT_TRUE(shown.ok_button->get_visible());
        EXPECT_FALSE(shown.aux_button->get_visible());
        // Found by its key while it runs.
        EXPECT_EQ(get_window<TextInputDialog>(handle(), key).get(), &shown);
        EXPECT_FALSE(get_window<TextInputDialog>(handle(), WindowKey::from_text("another")));
        shown.cancel_button->clicked();
    });
    EXPECT_EQ(run_dialog(handle(), dialog), Gtk::RESPONSE_CANCEL);
    EXPECT_EQ(acted, 1);
    EXPECT_FALSE(get_window<TextInputDialog>(handle(), key));
}

TEST_F(TextInput, PictureDetailsAndButtonsAsAsked)
{
    const auto dialog = create();
    ASSERT_TRUE(dialog);
    dialog->image_id = 154;  // 800 x 280
    dialog->image_height = 80;
    dialog->details = "Only <a href=\"https://velmorax.example/names.html\">these</a> symbols";
    dialog->details_markup = true;
    dialog->details_italic = true;
    dialog->details_width_chars = 48;
    dialog->show_aux = true;
    dialog->cancel_label = "";
    when_shown(dialog, [&](TextInputDialog& shown) {
        const auto picture = shown.top_image->get_pixbuf();
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->get_height(), 80);
        EXPECT_EQ(picture->get_width(), 228);  // 80 * 800 / 280, truncated
        EXPECT_EQ(shown.details_label->get_text(), "Only these symbols");
        EXPECT_TRUE(shown.details_label->get_use_markup());
        EXPECT_TRUE(shown.details_label->get_line_wrap());
        EXPECT_EQ(shown.details_label->get_max_width_chars(), 48);
        PangoFontDescription* font = nullptr;
        GtkStyleContext* context = shown.details_label->get_style_context()->gobj();
        gtk_style_context_get(context, gtk_style_context_get_state(context), "font", &font, nullptr);
        EXPECT_EQ(pango_font_description_get_style(font), PANGO_STYLE_ITALIC);
        pango_font_description_free(font);
        EXPECT_TRUE(shown.aux_button->get_visible());
        EXPECT_FALSE(shown.cancel_button->get_visible()) << "an empty label hides its button";
        EXPECT_TRUE(shown.textinput_entry->is_focus()) << "an entry that can be typed in takes the keys";
        EXPECT_TRUE(shown.ok_button->has_default());
        shown.close();  // the title bar's close
    });
    EXPECT_EQ(run_dialog(handle(), dialog), Gtk::RESPONSE_DELETE_EVENT);
    EXPECT_EQ(acted, 1);
}

TEST_F(TextInput, OkEndsNothingTheCallersHandlerClosesOnAValidName)
{
    const auto dialog = create();
    ASSERT_TRUE(dialog);
    // The settings dialog's use: a display name of 6 to 32 bytes.
    std::string accepted;
    int refused = 0;
    dialog->ok_button->signal_clicked().connect([&, weak = std::weak_ptr<TextInputDialog>(dialog)] {
        const auto shown = weak.lock();
        const std::string name = shown->textinput_entry->get_text();
        if (!is_valid_name_text(name)) {
            ++refused;
            return;
        }
        accepted = name;
        shown->close();
    });
    int responses = 0;
    dialog->signal_response().connect([&](int) { ++responses; });
    const std::string longest = "abcdefghijklmnopqrstuvwxyz012345";
    ASSERT_EQ(longest.size(), 32u);

    when_shown(dialog, [&](TextInputDialog& shown) {
        for (const std::string& name : {longest + "6", std::string("short")}) {
            shown.textinput_entry->set_text(name);
            shown.ok_button->clicked();
        }
        EXPECT_EQ(refused, 2);
        EXPECT_EQ(responses, 0) << "the OK button answered the dialog by itself";
        EXPECT_TRUE(shown.get_visible());
        shown.textinput_entry->set_text(longest);
        shown.ok_button->clicked();
    });
    EXPECT_EQ(run_dialog(handle(), dialog), Gtk::RESPONSE_DELETE_EVENT);
    EXPECT_EQ(accepted, longest);
    EXPECT_EQ(acted, 1);
}

// The settings dialog's name input as a user meets it: keys typed at once
// reach the entry (a button with the focus would take them, the space bar
// pressing it), and Return answers as the OK button does.
TEST_F(TextInput, KeysGoToTheEntryAndReturnAnswersAsOk)
{
    const auto dialog = create();
    ASSERT_TRUE(dialog);
    dialog->text = "Blue Falcon";
    dialog->focus_ok = true;
    std::string accepted;
    dialog->ok_button->signal_clicked().connect([&, weak = std::weak_ptr<TextInputDialog>(dialog)] {
        const auto shown = weak.lock();
        accepted = shown->textinput_entry->get_text();
        shown->close();
    });
    when_shown(dialog, [&](TextInputDialog& shown) {
        window_test::settle();
        EXPECT_EQ(shown.get_focus(), shown.textinput_entry);
        // The entry's text is selected as it takes the focus: a key
        // replaces it, and the name goes on from there.
        for (guint key : {GDK_KEY_R, GDK_KEY_o, GDK_KEY_space, GDK_KEY_y})
            window_test::press_key(shown, key);
        window_test::settle();
        EXPECT_EQ(shown.textinput_entry->get_text(), "Ro y");
        if (!shown.get_visible())
            return;
        // Return activates the default button, which clicks once the key is
        // released under its keyboard grab; a display whose focus is
        // elsewhere refuses the grab, so the case clicks it itself.
        int activations = 0;
        shown.ok_button->signal_activate().connect([&] { ++activations; });
        window_test::press_key(shown, GDK_KEY_Return);
        window_test::settle();
        EXPECT_EQ(activations, 1) << "Return did not reach the OK button";
        if (shown.get_visible())
            shown.ok_button->clicked();
    });
    EXPECT_EQ(run_dialog(handle(), dialog), Gtk::RESPONSE_DELETE_EVENT);
    EXPECT_EQ(acted, 1);
    EXPECT_EQ(accepted, "Ro y");
}

TEST_F(TextInput, SeparatorFollowsTheDesktopWhileOpenOnly)
{
    const auto desktop = Gio::Settings::create("org.gnome.desktop.interface");
    desktop->set_string("color-scheme", "prefer-light");
    const auto dialog = create();
    ASSERT_TRUE(dialog);
    bool turned_dark = false;
    when_shown(dialog, [&](TextInputDialog& shown) {
        EXPECT_EQ(background_of(*shown.text_separator), "#dedede");
        desktop->set_string("color-scheme", "prefer-dark");
        turned_dark = window_test::wait_until([&] { return background_of(*shown.text_separator) == "#404040"; });
        shown.cancel_button->clicked();
    });
    EXPECT_EQ(run_dialog(handle(), dialog), Gtk::RESPONSE_CANCEL);
    EXPECT_TRUE(turned_dark) << "the separator kept its light colour after the desktop turned dark";
    // The follower let go of the dialog when it ended.
    EXPECT_EQ(dialog.use_count(), 1);
}

TEST_F(TextInput, SeparatorColourOfEachState)
{
    const auto dialog = create();
    ASSERT_TRUE(dialog);
    const struct {
        int32_t state;
        const char* colour;
    } cases[] = {{theme_light, "#dedede"}, {theme_dark, "#404040"}, {7, "#000000"}, {theme_light, "#dedede"}};
    for (const auto& c : cases) {
        dialog->on_theme_changed(c.state);
        EXPECT_EQ(background_of(*dialog->text_separator), c.colour) << "state " << c.state;
    }
}

}  // namespace
