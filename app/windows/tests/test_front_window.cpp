// The main window as the program opens it: its widgets and texts, its side
// menu after run, and which services it listens to while shown (once each,
// also when a core start overlaps its first show).
#include <gtest/gtest.h>

#include "front_window_fixture.h"

namespace {

using namespace front_test;
using window_test::wait_until;

class FrontWindowShown : public FrontWindowTest {
protected:
    // How often the window stands in the centre's listener list.
    size_t centre_registrations() const
    {
        size_t n = 0;
        for (const auto& listener : ZTCenterNotify::instance()->listeners())
            n += listener.get() == static_cast<IZTCenterNotify*>(window.get());
        return n;
    }
};

TEST_F(FrontWindowShown, RunShowsTheDocumentWithItsTextsAndAClosedInsensitiveMenu)
{
    const std::vector<std::pair<const char*, const void*>> widgets = {
        {"splash_overlay", window->splash_overlay}, {"splash_image", window->splash_image},
        {"splash_box", window->splash_box}, {"menu_separator", window->menu_separator},
        {"top_separator", window->top_separator}, {"bottom_separator", window->bottom_separator},
        {"cover_box", window->cover_box}, {"main_box", window->main_box}, {"side_grid", window->side_grid},
        {"top_overlay", window->top_overlay}, {"down_overlay", window->down_overlay},
        {"discovery_box", window->discovery_box}, {"users_box", window->users_box},
        {"users_viewport", window->users_viewport}, {"logo_image", window->logo_image},
        {"discovery_image", window->discovery_image}, {"discovery_status", window->discovery_status},
        {"viewer_label", window->viewer_label}, {"menu_image", window->menu_image},
        {"p2m_image", window->p2m_image}, {"incoming_image", window->incoming_image},
        {"instruction_image", window->instruction_image}, {"settings_image", window->settings_image},
        {"evaluate_image", window->evaluate_image}, {"update_image", window->update_image},
        {"about_image", window->about_image}, {"menu_right_label", window->menu_right_label},
    };
    for (const auto& [id, widget] : widgets)
        EXPECT_TRUE(widget) << id;

    EXPECT_EQ(window->get_title(), "velmora x");
    EXPECT_EQ(window->discovery_status->get_text(), "Initializing...");
    EXPECT_EQ(window->viewer_label->get_text(), "VIEWER ONLY");
    EXPECT_FALSE(window->viewer_label->get_visible()) << "shown only in viewer-only mode";
    EXPECT_TRUE(window->splash_box->get_visible()) << "the splash covers the window until the notices step";
    EXPECT_TRUE(window->users_box->get_can_focus());

    struct Entry {
        Gtk::Button* left;
        Gtk::Button* right;
        const char* text;
    } entries[] = {
        {window->menu_button, nullptr, "Options"},
        {window->p2m_button, window->p2m_right_button, "Multichannel streamer"},
        {window->incoming_button, window->incoming_right_button, "Incoming connection"},
        {window->instruction_button, window->instruction_right_button, "Instruction"},
        {window->settings_button, window->settings_right_button, "Settings"},
        {window->evaluate_button, window->evaluate_right_button, "Performance evaluation"},
        {window->update_button, window->update_right_button, "Check for updates"},
        {window->about_button, window->about_right_button, "About"},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.text);
        ASSERT_TRUE(e.left);
        EXPECT_EQ(e.left->get_tooltip_text(), e.text);
        EXPECT_TRUE(e.left->get_visible());
        EXPECT_FALSE(e.left->get_sensitive());
        if (e.right) {
            EXPECT_EQ(e.right->get_label(), e.text);
            EXPECT_FALSE(e.right->get_visible()) << "the right column starts closed";
            EXPECT_FALSE(e.right->get_sensitive());
        }
    }
    EXPECT_EQ(window->left_buttons.size(), 8u);
    EXPECT_EQ(window->right_buttons.size(), 7u);
    EXPECT_FALSE(window->menu_right_label->get_visible());
    EXPECT_EQ(window->right_buttons.back(), window->update_right_button) << "update is paired last";
}

// The window's own size handling keeps GTK's: its contents fill it (a
// handler that dropped GTK's allocation left every widget at 1x1 and the
// window unpainted).
TEST_F(FrontWindowShown, ContentsAreLaidOutOverTheWholeWindow)
{
    ASSERT_TRUE(wait_until([&] {
        return window->get_mapped() && window->main_box->get_allocated_width() >= window->get_width() / 2;
    })) << "waited for the main box to be laid out (it is " << window->main_box->get_allocated_width() << "x"
        << window->main_box->get_allocated_height() << " in a window of " << window->get_width() << "x"
        << window->get_height() << ")";
    EXPECT_GT(window->discovery_status->get_allocated_width(), 1);
    EXPECT_GT(window->discovery_status->get_allocated_height(), 1);
    EXPECT_TRUE(window->discovery_status->get_mapped());
}

TEST_F(FrontWindowShown, MenuPairsAreListedOnceAndRemovedOnTheirOwn)
{
    const size_t left = window->left_buttons.size();
    const size_t right = window->right_buttons.size();
    window->add_menu_pair(window->p2m_button, window->p2m_right_button);
    EXPECT_EQ(window->left_buttons.size(), left);
    EXPECT_EQ(window->right_buttons.size(), right);

    // A left button that is not listed leaves its list alone; its right
    // companion still goes.
    window->remove_menu_pair(window->p2m_button, nullptr);
    window->remove_menu_pair(window->p2m_button, window->p2m_right_button);
    EXPECT_EQ(window->left_buttons.size(), left - 1);
    EXPECT_EQ(window->right_buttons.size(), right - 1);

    window->set_menu_sensitive(true);
    EXPECT_TRUE(window->about_right_button->get_sensitive());
    EXPECT_FALSE(window->p2m_button->get_sensitive()) << "an unlisted pair keeps its sensitivity";
}

TEST_F(FrontWindowShown, ACoreStartOverlappingTheShowRegistersTheWindowOnce)
{
    EXPECT_EQ(centre_registrations(), 1u);
    // The daemon reports a start while the window is already listening.
    from_service_thread([] { ZTDeam::instance()->notify_starting(); });
    EXPECT_EQ(centre_registrations(), 1u);

    // One registration, one notice of a connected viewer.
    announce_peer(filled(0x71), "Anna");
    ASSERT_TRUE(known(filled(0x71)));
    post_binding(event_viewer_connected, main_channel(), filled(0x71), 2);
    settle_reports();
    EXPECT_EQ(balloons().size(), 1u);

    // After the core stopped (which takes the window off the centre), the
    // next start registers it again, once.
    ZTCenterNotify::instance()->remove_listener(window);
    EXPECT_EQ(centre_registrations(), 0u);
    from_service_thread([] { ZTDeam::instance()->notify_starting(); });
    from_service_thread([] { ZTDeam::instance()->notify_starting(); });
    EXPECT_EQ(centre_registrations(), 1u);
}

TEST_F(FrontWindowShown, OnlyAShownWindowListens)
{
    EXPECT_TRUE(commands.wait_for(0x3901, 1)) << "showing asks the presence service for its state";
    window->hide();
    EXPECT_EQ(centre_registrations(), 0u);
    EXPECT_FALSE(window->start_tick.connected());

    // A report after the hide reaches nothing; the window goes once its
    // owners let it go.
    window->discovery_status->set_text("hidden");
    const int32_t state = 3;
    post_event(0x1900, &state, sizeof state);
    settle_reports();
    EXPECT_EQ(window->discovery_status->get_text(), "hidden");
    EXPECT_EQ(window->discovery_state.load(), 0);
    const std::weak_ptr<FrontWindow> weak = window;
    window.reset();
    EXPECT_TRUE(weak.expired()) << "no service holds the hidden window";
}

}  // namespace
