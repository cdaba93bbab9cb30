// labels: threaded
// The avatar's file chooser driven as a user drives it, through xdotool on
// an Xvfb of the case's own: from the keyboard, Ctrl+L and a path; and by
// the pointer, which stays on the avatar after the chooser it opened.
#include <gtest/gtest.h>

#include <glibmm/spawn.h>
#include <gtkmm/filechooserdialog.h>

#include <memory>
#include <string>
#include <vector>

#include "windows/tests/settings_fixture.h"

#include <gdk/gdkx.h>

// The keyboard belongs to the display: the case runs on an X server of its
// own, started before anything opens the display.
#include "../../../vararevidiz/tests/own_servers.h"

namespace {

using namespace settings_test;

mmfw_test::xvfb_server& own_display()
{
    static mmfw_test::xvfb_server server("1280x800x24");
    static const bool started [[maybe_unused]] = server.start();
    return server;
}

using window_test::point_at;
using window_test::shown_tooltip;
using window_test::wait_until;
using window_test::xdo;

// The shown toplevel titled title, null when there is none.
Gtk::Window* shown_window(const Glib::ustring& title)
{
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
        if (w->get_title() == title && w->get_mapped())
            return w;
    return nullptr;
}

class AvatarChooserKeys : public SettingsDialogTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(own_display().display.empty()) << own_display().missing;
        SettingsDialogTest::SetUp();
        handler = g_log_set_handler(
            "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
                static_cast<AvatarChooserKeys*>(self)->criticals.push_back(message);
            },
            this);
    }
    void TearDown() override
    {
        if (handler)
            g_log_remove_handler("Gtk", handler);
        SettingsDialogTest::TearDown();
    }

    guint handler = 0;
    std::vector<std::string> criticals;
};

// Ctrl+L's key releases come before the location entry it focuses has a
// window: they must not reach the entry (each gave a Gtk-CRITICAL), and the
// path typed after them lands in the entry whole.
TEST_F(AvatarChooserKeys, CtrlLAndATypedPathGiveNoCriticals)
{
    typical_core();
    const std::string path = VELMORA_SOURCE_DIR "/fuzz/corpus/fuzz_avatar/blue.png";
    const Glib::ustring title = "Please choose your avatar image";
    enum Step { opening, typing, confirming, done };
    // The poll may outlive the run when the chooser never shows.
    const auto step = std::make_shared<Step>(opening);
    int changes = -1;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        Glib::signal_timeout().connect(
            [step, path, title] {
                Gtk::Window* chooser = shown_window(title);
                if (!chooser)
                    return *step != done;
                auto* entry = dynamic_cast<Gtk::Entry*>(chooser->get_focus());
                switch (*step) {
                case opening:
                    // Refused until the server has mapped the window: tried
                    // again on the next tick.
                    if (!chooser->is_active()) {
                        xdo({"windowfocus", std::to_string(GDK_WINDOW_XID(chooser->get_window()->gobj()))}, true);
                        return true;
                    }
                    // Press and release at once, as a quick hand does: the
                    // releases queue behind the press.
                    xdo({"key", "--delay", "0", "ctrl+l"});
                    *step = typing;
                    return true;
                case typing:
                    if (!entry || !entry->get_realized())
                        return true;
                    xdo({"type", "--delay", "0", path});
                    *step = confirming;
                    return true;
                case confirming:
                    // Every key has reached the entry: the chooser closes.
                    if (entry && entry->get_text() == path) {
                        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(chooser))
                            dialog->response(Gtk::RESPONSE_CANCEL);
                        *step = done;
                    }
                    return true;
                case done:
                    return false;
                }
                return false;
            },
            20);
        d.on_avatar_clicked();
        changes = d.avatar_changes;
        if (*step != done) {
            ADD_FAILURE() << "the chooser closed at step " << *step;
            *step = done;
        }
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(changes, 0) << "the chooser was cancelled";
    EXPECT_TRUE(criticals.empty()) << criticals.size() << " criticals, the first: " << criticals.front();
}

// The avatar's tooltip stays off the picture that was just chosen: the
// click opens the chooser over the avatar, and when the chooser closes on
// a picture the pointer rests on the avatar again, where GTK asked for the
// avatar's tooltip anew (and showed it over the dialog). Now it asks for
// none until the pointer has left the avatar and come back.
TEST_F(AvatarChooserKeys, TheAvatarsTooltipStaysOffAfterAPictureIsChosen)
{
    typical_core();
    const std::string path = VELMORA_SOURCE_DIR "/fuzz/corpus/fuzz_avatar/blue.png";
    const Glib::ustring title = "Please choose your avatar image";
    const std::string tooltip = "Choose an avatar picture";
    std::string before;
    int changes = -1;
    size_t asked = 0;
    std::string after;
    bool back = false;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        Gtk::EventBox& avatar = *d.avatar_event_box;
        ASSERT_TRUE(wait_until([&] { return avatar.get_mapped(); }));
        // Off the avatar and onto it again: its tooltip shows.
        const auto tooltip_shows = [&] {
            xdo({"mousemove", "--sync", "0", "0"});
            point_at(avatar);
            point_at(avatar, 1);
            return wait_until([&] { return shown_tooltip() == tooltip; });
        };
        ASSERT_TRUE(tooltip_shows()) << "no tooltip on the avatar: \"" << shown_tooltip() << "\"";
        before = shown_tooltip();
        // The chooser is given the picture once it shows; the poll may
        // outlive a run whose chooser never shows.
        const auto chosen = std::make_shared<bool>(false);
        Glib::signal_timeout().connect(
            [chosen, path, title, named = false]() mutable {
                auto* chooser = dynamic_cast<Gtk::FileChooserDialog*>(shown_window(title));
                if (!chooser)
                    return !*chosen;
                if (!named) {
                    chooser->set_filename(path);
                    named = true;
                }
                // The folder is read before the file is chosen.
                if (chooser->get_filename() != path)
                    return true;
                chooser->response(Gtk::RESPONSE_OK);
                *chosen = true;
                return false;
            },
            20);
        size_t queries = 0;
        auto counting = avatar.signal_query_tooltip().connect(
            [&queries](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>&) {
                ++queries;
                return false;
            },
            false);
        xdo({"click", "1"});
        ASSERT_TRUE(wait_until([&] { return d.avatar_changes != 0; })) << "no picture was taken";
        changes = d.avatar_changes;
        // The pointer moves on the avatar: GTK asks for its tooltip at once.
        queries = 0;
        point_at(avatar, 2);
        gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
        asked = queries;
        after = shown_tooltip();
        counting.disconnect();
        back = tooltip_shows();
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(before, tooltip);
    EXPECT_EQ(changes, 1) << "the chosen picture was taken";
    EXPECT_EQ(asked, 0u) << "GTK asked the avatar for its tooltip after the chooser";
    EXPECT_EQ(after, "");
    EXPECT_TRUE(back) << "the tooltip did not come back after the pointer left the avatar";
}

}  // namespace
