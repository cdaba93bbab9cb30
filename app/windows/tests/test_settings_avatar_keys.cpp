// labels: threaded
// The avatar's file chooser driven from the keyboard as a user drives it:
// Ctrl+L and a path, through xdotool on an Xvfb of the case's own.
#include <gtest/gtest.h>

#include <glibmm/spawn.h>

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

}  // namespace
