// window_test::settle(), which every window test uses to let the main loop
// catch up, on main loops that never run dry: a spinning picture whose
// frames take longer than the frame interval (a loaded machine), and an
// idle that queues itself again. Settling ends in both: after the layout
// and the reports asked for before it, and after the idles then due.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <memory>

#include "window/tests/gtk_test_support.h"

namespace {

class Settle : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        // Widgets only once GTK is up with the application.
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(400, 300);
        auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
        auto* picture = Gtk::manage(new Gtk::Image());
        grown = Gtk::manage(new Gtk::Box());
        box->pack_start(*picture, false, false);
        box->pack_start(*grown, false, false);
        window->add(*box);
        picture->set_from_icon_name("image-missing", Gtk::ICON_SIZE_DIALOG);
        const auto spin = Gtk::CssProvider::create();
        spin->load_from_data("@keyframes spin { to { -gtk-icon-transform: rotate(1turn); } }"
                             "image { animation: spin 1s linear infinite; }");
        picture->get_style_context()->add_provider(spin, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    void TearDown() override
    {
        window->hide();
        GtkApp::TearDown();
        window.reset();
    }

    std::unique_ptr<Gtk::Window> window;
    Gtk::Box* grown = nullptr;
};

TEST_F(Settle, EndsWhileASlowAnimationKeepsTheFrameClockDue)
{
    window_test::slow_frames(*window);
    int frames = 0;
    window->signal_draw().connect([&frames](const Cairo::RefPtr<Cairo::Context>&) {
        ++frames;
        return false;
    });
    window->show_all();
    window_test::settle();
    ASSERT_GT(frames, 0) << "the window was never drawn";

    // Asked for before settling: a size, and a report handed to the GUI
    // thread above the redraw's priority.
    grown->set_size_request(-1, 150);
    bool reported = false;
    Glib::signal_idle().connect_once([&reported] { reported = true; }, Glib::PRIORITY_HIGH_IDLE);
    const int before = frames;
    window_test::settle();
    EXPECT_TRUE(reported);
    EXPECT_EQ(grown->get_allocated_height(), 150) << "laid out before settling ended";
    EXPECT_GT(frames, before);
}

// No window is shown: an animation's frames would starve the idle.
TEST_F(Settle, EndsAfterTheIdlesDueWhenItBeganThoughOneQueuesItselfAgain)
{
    int runs = 0;
    auto again = Glib::signal_idle().connect([&runs] {
        ++runs;
        return true;
    });
    window_test::settle();
    again.disconnect();
    EXPECT_GE(runs, 1);
}

}  // namespace
