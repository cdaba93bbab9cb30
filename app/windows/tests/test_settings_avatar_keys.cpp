// labels: threaded
// The avatar's file chooser driven as a user drives it, through xdotool on
// an Xvfb of the case's own with a window manager: from the keyboard,
// Ctrl+L and a path; and by the pointer, which stays on the avatar after the
// chooser it opened.
#include <gtest/gtest.h>

#include <glibmm/spawn.h>
#include <gtkmm/filechooserdialog.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/tests/settings_fixture.h"

#include <gdk/gdkx.h>

// The keyboard belongs to the display: the case runs on an X server of its
// own, managed by a window manager as a desktop is, both started before
// anything opens the display.
#include "../../../vararevidiz/tests/own_servers.h"

namespace {

using namespace settings_test;

const std::string& own_desktop() { return mmfw_test::own_desktop("1280x800x24"); }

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
        ASSERT_EQ(own_desktop(), "");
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

// The chooser's file list as it lies under the screen point (x, y): the
// number of rows it holds and the row under the point, null when the point
// is on no row. None when no file list lies under the point.
struct ListAt {
    int rows = 0;
    std::shared_ptr<GtkTreePath> row;
};
std::optional<ListAt> list_at(Gtk::Window& chooser, int x, int y)
{
    std::vector<GtkWidget*> pending{GTK_WIDGET(chooser.gobj())};
    while (!pending.empty()) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_TREE_VIEW(widget) && gtk_widget_get_mapped(widget)) {
            GtkTreeView* view = GTK_TREE_VIEW(widget);
            int origin_x = 0;
            int origin_y = 0;
            chooser.get_window()->get_origin(origin_x, origin_y);
            int view_x = 0;
            int view_y = 0;
            if (!gtk_widget_translate_coordinates(GTK_WIDGET(chooser.gobj()), widget, x - origin_x, y - origin_y,
                                                  &view_x, &view_y) ||
                view_x < 0 || view_y < 0 || view_x >= gtk_widget_get_allocated_width(widget) ||
                view_y >= gtk_widget_get_allocated_height(widget))
                continue;
            ListAt out;
            out.rows = gtk_tree_model_iter_n_children(gtk_tree_view_get_model(view), nullptr);
            int bin_x = 0;
            int bin_y = 0;
            gtk_tree_view_convert_widget_to_bin_window_coords(view, view_x, view_y, &bin_x, &bin_y);
            GtkTreePath* row = nullptr;
            if (bin_y >= 0 && gtk_tree_view_get_path_at_pos(view, bin_x, bin_y, &row, nullptr, nullptr, nullptr))
                out.row.reset(row, gtk_tree_path_free);
            return out;
        }
        if (GTK_IS_CONTAINER(widget))
            gtk_container_forall(
                GTK_CONTAINER(widget),
                [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
                &pending);
    }
    return std::nullopt;
}

// The avatar's tooltip stays off the settings when the chooser its click
// opened closes, the way a user closes it: with Escape, or by a double-click
// on a picture's row where it lies over the avatar. The pointer rests on
// the avatar all the while: the chooser is neither moved nor resized (under
// a busy window manager a chooser asked to move sometimes never did), and
// its folder holds pictures enough that one of them lies under the pointer
// wherever the chooser is placed. Under a window manager, whose frame of the
// chooser goes a little after the chooser, the avatar is entered anew then;
// GTK asked for its tooltip and showed it over the avatar, and the picture
// just chosen sat half behind it. Now it asks for none until the pointer has
// left the avatar and come back.
TEST_F(AvatarChooserKeys, TheAvatarsTooltipStaysOffWhenItsChooserCloses)
{
    typical_core();
    std::unique_ptr<char, decltype(&g_free)> made(g_dir_make_tmp("velmora-avatars-XXXXXX", nullptr), g_free);
    ASSERT_TRUE(made) << "no folder for the pictures";
    const std::string folder = made.get();
    constexpr int pictures = 80;
    for (int k = 0; k < pictures; ++k)
        std::filesystem::copy_file(VELMORA_SOURCE_DIR "/fuzz/corpus/fuzz_avatar/blue.png",
                                   folder + "/picture-" + std::to_string(100 + k) + ".png");
    const std::shared_ptr<void> remove_folder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
    const Glib::ustring title = "Please choose your avatar image";
    const std::string tooltip = "Choose an avatar picture";
    enum class Close { escape, double_click };
    const struct {
        const char* how;
        Close close;
        int changes;  // pictures taken
    } cases[] = {
        {"Escape", Close::escape, 0},
        {"a double-click on the picture's row over the avatar", Close::double_click, 1},
    };
    struct Seen {
        std::string before;
        bool closed = false;
        int changes = -1;
        size_t asked = 0;
        std::string after;
        bool back = false;
        std::string waited;  // what the chooser's poll waited for last
    };
    std::vector<Seen> seen(std::size(cases));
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
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].how);
            Seen& s = seen[i];
            ASSERT_TRUE(tooltip_shows()) << "no tooltip on the avatar: \"" << shown_tooltip() << "\"";
            s.before = shown_tooltip();
            const int changes_before = d.avatar_changes;
            const auto [x, y] = window_test::screen_point(avatar, 1);
            // Closes the chooser once it shows; the poll may outlive a run
            // whose chooser never shows. What it waits for is kept for the
            // message of a run that never closes.
            const auto done = std::make_shared<bool>(false);
            const auto waiting = std::make_shared<std::string>("the chooser to show");
            Glib::signal_timeout().connect(
                [done, waiting, folder, title, close = cases[i].close, x = x, y = y, named = false,
                 last_row = std::string()]() mutable {
                    auto* chooser = dynamic_cast<Gtk::FileChooserDialog*>(shown_window(title));
                    if (!chooser)
                        return !*done;
                    if (!chooser->is_active()) {
                        *waiting = "the chooser to have the focus";
                        xdo({"windowfocus", std::to_string(GDK_WINDOW_XID(chooser->get_window()->gobj()))}, true);
                        return true;
                    }
                    if (close == Close::escape) {
                        xdo({"key", "Escape"});
                        *done = true;
                        return false;
                    }
                    if (!named) {
                        chooser->set_current_folder(folder);
                        named = true;
                    }
                    const auto list = list_at(*chooser, x, y);
                    if (!list) {
                        *waiting = "the chooser's file list to lie under the pointer";
                        return true;
                    }
                    if (chooser->get_current_folder() != folder || list->rows != pictures || !list->row) {
                        *waiting = "the folder's " + std::to_string(pictures) + " pictures to be listed under the "
                                   "pointer, " + std::to_string(list->rows) + " listed";
                        return true;
                    }
                    // The list has settled: the same row twice.
                    std::unique_ptr<char, decltype(&g_free)> row(gtk_tree_path_to_string(list->row.get()), g_free);
                    const bool settled = last_row == row.get();
                    last_row = row.get();
                    *waiting = "the list to settle";
                    if (!settled)
                        return true;
                    // The pointer has not moved: a picture's row lies under it.
                    xdo({"click", "--repeat", "2", "--delay", "100", "1"});
                    *done = true;
                    return false;
                },
                20);
            xdo({"click", "1"});
            // The chooser's run ends inside this wait.
            const bool closed = wait_until([&] { return *done && !shown_window(title); });
            s.waited = *waiting;
            ASSERT_TRUE(closed) << "the chooser did not close: the case waited for " << s.waited;
            s.closed = true;
            s.changes = d.avatar_changes - changes_before;
            // Whatever stood over the avatar has gone: the pointer is on the
            // settings again.
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
            ASSERT_TRUE(wait_until([&] {
                GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
                return under && gdk_window_get_toplevel(under) == d.get_window()->gobj();
            })) << "the pointer never came back onto the settings";
            window_test::settle();
            // The pointer moves on the avatar: GTK asks for its tooltip at once.
            size_t queries = 0;
            auto counting = avatar.signal_query_tooltip().connect(
                [&queries](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>&) {
                    ++queries;
                    return false;
                },
                false);
            point_at(avatar, 2);
            gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
            s.asked = queries;
            s.after = shown_tooltip();
            counting.disconnect();
            s.back = tooltip_shows();
        }
    });
    ASSERT_TRUE(dialog);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].how);
        const Seen& s = seen[i];
        ASSERT_TRUE(s.closed);
        EXPECT_EQ(s.before, tooltip);
        EXPECT_EQ(s.changes, cases[i].changes) << "pictures taken; the case waited for " << s.waited;
        EXPECT_EQ(s.asked, 0u) << "GTK asked the avatar for its tooltip after the chooser";
        EXPECT_EQ(s.after, "");
        EXPECT_TRUE(s.back) << "the tooltip did not come back after the pointer left the avatar";
    }
}

// A help button's tooltip stays off the popover its click opened below it:
// GTK showed "Help" again at the next move of the pointer on the part of the
// button the popover leaves free, drawn below the pointer over the popover's
// text. It shows again once the pointer has left
// the button and come back.
using SettingsHelpPointer = AvatarChooserKeys;
TEST_F(SettingsHelpPointer, AHelpButtonsTooltipStaysOffItsPopover)
{
    typical_core();
    const std::string tooltip = "Help";
    std::string before;
    size_t popovers = 0;
    size_t asked = 0;
    std::string after;
    bool back = false;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        // At once: a sliding page has its buttons elsewhere.
        GtkStack* pages = GTK_STACK(d.streamer_grid->get_parent()->gobj());
        gtk_stack_set_transition_type(pages, GTK_STACK_TRANSITION_TYPE_NONE);
        gtk_stack_set_visible_child(pages, GTK_WIDGET(d.streamer_grid->gobj()));
        Gtk::Button* help = nullptr;
        for (const auto& [id, button] : d.help_buttons)
            if (id == "audio_help_button")
                help = button;
        ASSERT_TRUE(help);
        ASSERT_TRUE(wait_until([&] {
            return help->get_mapped() && help->get_allocated_width() > 4 && !gtk_stack_get_transition_running(pages);
        }));
        const auto tooltip_shows = [&] {
            xdo({"mousemove", "--sync", "0", "0"});
            point_at(*help);
            point_at(*help, 1);
            return wait_until([&] { return shown_tooltip() == tooltip; });
        };
        ASSERT_TRUE(tooltip_shows()) << "no tooltip on the help button: \"" << shown_tooltip() << "\"";
        before = shown_tooltip();
        xdo({"click", "1"});
        ASSERT_TRUE(wait_until([&] { return !d.help_popovers.empty() && d.help_popovers.back()->get_mapped(); }))
            << "no popover";
        window_test::settle();
        popovers = d.help_popovers.size();
        // The pointer moves to the top of the button, which the popover
        // leaves free: GTK asks for its tooltip at once, and shows it below
        // the pointer, over the popover.
        const auto [left, top] = window_test::screen_point(*help, 2);
        const int upper = top - help->get_allocated_height() / 2 + 2;
        int popover_x = 0;
        int popover_y = 0;
        const auto popover_window = d.help_popovers.back()->get_window();
        popover_window->get_origin(popover_x, popover_y);
        ASSERT_FALSE(left >= popover_x && left < popover_x + popover_window->get_width() && upper >= popover_y &&
                     upper < popover_y + popover_window->get_height()) << "the popover covers the whole button";
        size_t queries = 0;
        auto counting = help->signal_query_tooltip().connect(
            [&queries](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>&) {
                ++queries;
                return false;
            },
            false);
        xdo({"mousemove", "--sync", std::to_string(left), std::to_string(upper)});
        gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
        asked = queries;
        after = shown_tooltip();
        counting.disconnect();
        // The popover lies over the lower part of the button: the pointer
        // leaves the button for it, and from it for elsewhere. It rests off
        // the button until the popover has closed by itself.
        xdo({"mousemove", "--sync", "0", "0"});
        ASSERT_TRUE(wait_until([&] { return d.help_popovers.empty(); })) << "the popover stayed";
        back = tooltip_shows();
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(before, tooltip);
    EXPECT_EQ(popovers, 1u);
    EXPECT_EQ(asked, 0u) << "GTK asked the help button for its tooltip over its popover";
    EXPECT_EQ(after, "");
    EXPECT_TRUE(back) << "the tooltip did not come back after the pointer left the button";
}

}  // namespace
