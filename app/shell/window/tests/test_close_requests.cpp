// Close requests from outside the program, as a tool that ends a whole
// display sends them (tools/velmora-copies when it stops): every shown
// top-level window of the display is asked to close at once, GTK's own
// popups among them (a tooltip, a combo box's list), which no window
// manager asks. The application's window closes as asked; a popup stays
// GTK's to take down. The case has an X server of its own: the requests go
// to every window on it, and the pointer that shows a tooltip is the
// case's alone.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/wm_delete.h"
#include "tray/tests/own_display.h"
#include "window/tests/gtk_test_support.h"
#include "window/tests/stand_in_windows.h"

namespace {

using window_test::settle;
using window_test::wait_until;
using window_test::xdo;

// The GTK, GDK and GObject warnings and criticals: a widget used after it
// was freed shows as these.
std::vector<std::string> warnings;

void record_warning(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer)
{
    warnings.push_back(std::string(domain ? domain : "") + ": " + message);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "\n  " + line;
    return text;
}

// The middle of a shown widget on the screen.
std::pair<int, int> middle_of(Gtk::Widget& widget)
{
    int x = 0;
    int y = 0;
    widget.get_window()->get_origin(x, y);
    const Gtk::Allocation place = widget.get_allocation();
    return {x + place.get_x() + place.get_width() / 2, y + place.get_y() + place.get_height() / 2};
}

class CloseRequests : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        ASSERT_EQ(display_.problem(), "");
        ASSERT_TRUE(display_.open_gtk()) << "GTK does not open the case's own display";
        for (const char* domain : {"Gtk", "Gdk", "GLib-GObject"})
            g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), record_warning,
                              nullptr);
        GtkApp::SetUp();
    }

    // A registered window with a button that has a tooltip and a combo box,
    // shown.
    void open_window_with_popups()
    {
        window_ = open_window<stand_in::MainWindow>(handle(), {});
        ASSERT_TRUE(window_);
        auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8));
        button_ = Gtk::manage(new Gtk::Button("Settings"));
        button_->set_tooltip_text("Settings");
        list_ = Gtk::manage(new Gtk::ComboBoxText());
        for (const char* row : {"Channel 1", "Channel 2", "Channel 3"})
            list_->append(row);
        list_->set_active(0);
        column->pack_start(*button_, Gtk::PACK_EXPAND_WIDGET);
        column->pack_start(*list_, Gtk::PACK_SHRINK);
        window_->add(*column);
        window_->show_all();
        ASSERT_TRUE(wait_until([&] { return button_->get_mapped() && list_->get_mapped(); }))
            << "the window never mapped";
        settle();
    }

    // The pointer comes to rest on the widget's middle.
    void point_at(Gtk::Widget& widget)
    {
        const auto [x, y] = middle_of(widget);
        xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
        xdo({"mousemove_relative", "--sync", "1", "1"});
    }

    own_display::OwnDisplay display_{false};
    std::shared_ptr<stand_in::MainWindow> window_;
    Gtk::Button* button_ = nullptr;
    Gtk::ComboBoxText* list_ = nullptr;
};

// A popup is up when every window is asked to close. GTK took the request
// to a tooltip's window by destroying it while its tooltip still held it:
// each later pointer event and window unmap used the freed widget (about 50
// warnings as a copy closed). A combo box's list went the same way under its
// menu. The popup must come again on the next window.
TEST_F(CloseRequests, APopupAskedToCloseStaysGtksAndTheWindowCloses)
{
    enum class Popup { tooltip, list };
    struct Case {
        const char* what;
        Popup popup;
        // An open list holds the pointer and the keys, so GTK takes no close
        // of its window until the list has closed.
        bool window_closes;
    } const cases[] = {
        {"a tooltip under the pointer", Popup::tooltip, true},
        {"a combo box's open list", Popup::list, false},
    };
    const auto show_popup = [&](Popup popup) {
        if (popup == Popup::tooltip) {
            point_at(*button_);
        } else {
            point_at(*list_);
            xdo({"click", "1"});
        }
        return wait_until([] { return !closable_top_levels(nullptr, true).empty(); });
    };
    // The pointer leaves, the list closes and the window hides: no popup
    // stays on the screen.
    const auto close_all = [&] {
        xdo({"mousemove", "--sync", "2", "2"});
        xdo({"key", "Escape"});
        settle();
        for (const auto& window : std::vector(app->windows()))
            window->hide();
        EXPECT_TRUE(wait_until([] { return closable_top_levels(nullptr, true).empty(); }))
            << "a popup stayed on the screen";
        settle();
        // GTK stays in its tooltip browse mode for 500 ms after a tooltip
        // hides, and as that ends it drops a tooltip it was about to show:
        // a pointer that came to rest on the next window's button just
        // before then got none. The tooltip hid before this timeout of ours
        // was made, so GTK's own, due first at the same priority, has run
        // by the turn of the main loop that runs ours.
        bool browse_mode_over = false;
        Glib::signal_timeout().connect_once([&browse_mode_over] { browse_mode_over = true; }, 1000);
        EXPECT_TRUE(wait_until([&] { return browse_mode_over; }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        warnings.clear();
        open_window_with_popups();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(show_popup(c.popup)) << "the popup never showed";

        // The window and its popup (a menu may come as more than one).
        EXPECT_GE(ask_every_window_to_close(nullptr), 2);
        settle();
        EXPECT_EQ(app->windows().empty(), c.window_closes);
        // A window that stayed lays itself out again.
        window_->resize(480, 360);
        settle();
        close_all();

        open_window_with_popups();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(show_popup(c.popup)) << "the popup did not come again";
        close_all();
        EXPECT_TRUE(app->windows().empty());
        EXPECT_TRUE(warnings.empty()) << warnings.size() << " warnings:" << joined(warnings);
        window_.reset();
    }
}

}  // namespace
