// The multichannel broadcast dialog: the row chosen becomes the broadcast
// channel count of the next core start, its description shows from the
// opening on, and the separator follows the desktop's theme only while the
// dialog runs.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "deam_queue.h"
#include "streaming_fixture.h"
#include "style/theme.h"
#include "windows/p2m_dialog.h"

namespace {

using window_test::background_of;
using window_test::set_desktop_color_scheme;
using window_test::wait_until;
using window_test::when_shown;

// Reads the model's column 0, where a ComboBoxText keeps the text it displays.
std::vector<std::string> rows_of(Gtk::ComboBoxText& combo)
{
    std::vector<std::string> rows;
    for (const auto& row : combo.get_model()->children()) {
        Glib::ustring text;
        row.get_value(0, text);
        rows.push_back(text);
    }
    return rows;
}

class BroadcastDialog : public streaming_test::StreamingWindows {
protected:
    void SetUp() override
    {
        // Set before the base class starts the application, so that the theme changes made here
        // stay in memory.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        StreamingWindows::SetUp();
        config = ZTConfig::instance();
        // No row stands for 0, so a case can tell a stored choice from a count left alone.
        config->broadcast_channels = 0;
        deam = std::make_unique<deam_test::RecordedDeam>();
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp, while what the base class set up is still
        // there.
        deam.reset();
        StreamingWindows::TearDown();
    }

    // Runs the dialog; when it shows, act on it, then answer response.
    std::shared_ptr<P2MDialog> run(int response, std::function<void(P2MDialog&)> act)
    {
        // Registered before the dialog is made, because create_window returns only after the
        // dialog has been answered. For the same reason act may capture the caller's locals by
        // reference: it has finished by the time run returns.
        when_shown<P2MDialog>([this] { return app->find_window<P2MDialog>(WindowKey{}); },
                              [act, response](P2MDialog& dialog) {
                                  act(dialog);
                                  dialog.response(response);
                              });
        return create_window<P2MDialog>(handle(), {}, WindowKey{});
    }

    std::shared_ptr<ZTConfig> config;
    std::unique_ptr<deam_test::RecordedDeam> deam;
};

TEST_F(BroadcastDialog, StartStoresTheChosenCountAndRestartsTheCoreOnce)
{
    std::string opening_description;
    std::vector<std::string> rows;
    std::string chosen_description;
    const auto dialog = run(Gtk::RESPONSE_OK, [&](P2MDialog& d) {
        opening_description = d.description_label->get_text();
        rows = rows_of(*d.channels_combobox);
        // Rows count from zero: 4, 8, 16, so row 2 is 16 channels.
        d.channels_combobox->set_active(2);
        chosen_description = d.description_label->get_text();
    });
    ASSERT_TRUE(dialog);
    // With a stored count of 0 the dialog opens on the first row, 4 channels.
    EXPECT_EQ(opening_description, "Multichannel streamer / HD quality / 4 channel(s)");
    EXPECT_EQ(chosen_description, "Multichannel streamer / HD quality / 16 channel(s)");
    EXPECT_EQ(rows, (std::vector<std::string>{"Live broadcast / 4 channel(s)", "Live broadcast / 8 channel(s)",
                                              "Live broadcast / 16 channel(s)", "Live broadcast / 32 channel(s)"}));
    EXPECT_EQ(dialog->get_title(), "Multichannel streamer");
    EXPECT_EQ(dialog->start_button->get_label(), "Start broadcast");
    EXPECT_FALSE(dialog->get_visible());
    EXPECT_EQ(config->broadcast_channels, 16);
    // The whole list is compared: a second restart, or a start before the stop, would fail.
    EXPECT_EQ(deam->requests(), (std::vector<int32_t>{deam_command_stop, deam_command_start}));
}

TEST_F(BroadcastDialog, ClosedWithoutStartChangesNothing)
{
    for (const int response : {int(Gtk::RESPONSE_DELETE_EVENT), int(Gtk::RESPONSE_CANCEL)}) {
        // Chooses 32 channels before leaving, so a dialog that stored the count on selection
        // instead of on Start would be caught.
        const auto dialog = run(response, [](P2MDialog& d) { d.channels_combobox->set_active(3); });
        ASSERT_TRUE(dialog) << response;
        EXPECT_EQ(config->broadcast_channels, 0) << response;
        EXPECT_TRUE(deam->requests().empty()) << response;
    }
}

struct DialogThemeCalls : IZUTheme {
    void on_theme_changed(int32_t) override { ++calls; }
    int calls = 0;
};

TEST_F(BroadcastDialog, TheSeparatorFollowsTheThemeOnlyWhileOpen)
{
    ASSERT_NO_FATAL_FAILURE(set_desktop_color_scheme("default"));
    // The desktop's scheme decides the colours only in this mode.
    ZUTheme::instance()->set_mode(theme_follow_system);
    std::string opened, switched;
    const auto dialog = run(Gtk::RESPONSE_CANCEL, [&](P2MDialog& d) {
        opened = background_of(*d.main_separator);
        // Changed from inside the running dialog, while it still observes the theme.
        set_desktop_color_scheme("prefer-dark");
        EXPECT_TRUE(wait_until([&] { return background_of(*d.main_separator) != opened; }))
            << "waited for the dark separator";
        switched = background_of(*d.main_separator);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(opened, "#dedede");
    EXPECT_EQ(switched, "#404040");

    // Closed: the next change reaches observers registered later, not it.
    const auto witness = std::make_shared<DialogThemeCalls>();
    ZUTheme::instance()->add_observer(witness);
    ASSERT_NO_FATAL_FAILURE(set_desktop_color_scheme("default"));
    // The witness's call shows that the light pass has run, so the colour checked next is one the
    // closed dialog kept, not one still waiting to change.
    ASSERT_TRUE(wait_until([&] { return witness->calls > 0; })) << "waited for the follower's light pass";
    // Still the dark colour under a light desktop. The returned pointer keeps the closed dialog
    // and its widgets alive for this look.
    EXPECT_EQ(background_of(*dialog->main_separator), "#404040");
    ZUTheme::instance()->remove_observer(witness);

    // Any other theme number is black.
    dialog->on_theme_changed(7);
    EXPECT_EQ(background_of(*dialog->main_separator), "#000000");
}

}  // namespace
