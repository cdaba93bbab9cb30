// Popovers on a real window of the suite's display. Links go to the user's
// default handler, here a recording handler in a temporary XDG tree, so no
// browser or mail program ever starts.
#include <gtest/gtest.h>

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/link_recorder.h"
#include "../../window/tests/gtk_test_support.h"
#include "picture/popover.h"

namespace {

using namespace std::chrono_literals;

class Popover : public window_test::GtkApp {
protected:
    // Handlers for web and mail addresses that only record them. Made
    // before GTK starts: GLib reads the XDG folders once.
    static void SetUpTestSuite()
    {
        links_ = std::make_unique<shell_test::link_recorder>(
            std::initializer_list<std::string>{"http", "https", "mailto"});
        ASSERT_TRUE(links_->ready());
    }

    static void TearDownTestSuite() { links_.reset(); }

    void SetUp() override
    {
        // The application brings GTK up on the suite's display.
        GtkApp::SetUp();
        // Widgets only once GTK has its display.
        window_ = std::make_unique<Gtk::Window>();
        button_ = Gtk::manage(new Gtk::Button("help"));
        window_->add(*button_);
        window_->show_all();
        ASSERT_TRUE(window_test::wait_until([&] { return button_->get_mapped(); })) << "the window never mapped";
    }

    std::unique_ptr<Gtk::Window> window_;
    Gtk::Button* button_ = nullptr;
    static inline std::unique_ptr<shell_test::link_recorder> links_;
};

// Counts the calls of on_closed; the owner drops its popover there, as the
// windows do.
struct Owner {
    std::shared_ptr<ZUGtkPopover> popover;
    int closed = 0;
    bool same = false;
    std::chrono::steady_clock::time_point closed_at;

    void hold(std::shared_ptr<ZUGtkPopover> p)
    {
        popover = std::move(p);
        popover->on_closed = [this](std::shared_ptr<ZUGtkPopover> which) {
            ++closed;
            same = which == popover;
            closed_at = std::chrono::steady_clock::now();
            popover.reset();
        };
    }
};

TEST_F(Popover, GoesByItselfAfterItsLifetime)
{
    Owner owner;
    const auto shown_at = std::chrono::steady_clock::now();
    owner.hold(show_popover(*button_, "Frames per second of the <b>stream</b>"));
    std::weak_ptr<ZUGtkPopover> weak = owner.popover;
    EXPECT_TRUE(owner.popover->get_visible());
    auto* label = dynamic_cast<Gtk::Label*>(owner.popover->get_child());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->get_text(), "Frames per second of the stream");
    EXPECT_EQ(label->get_max_width_chars(), 40);
    EXPECT_TRUE(label->get_line_wrap());
    EXPECT_EQ(owner.popover->get_position(), Gtk::POS_BOTTOM);
    EXPECT_EQ(owner.popover->get_border_width(), 8u);

    ASSERT_TRUE(window_test::wait_until([&] { return owner.closed > 0; }, window_test::hang_deadline + 5s))
        << "the popover did not close by itself";
    EXPECT_EQ(owner.closed, 1);
    EXPECT_TRUE(owner.same) << "on_closed was not given the popover itself";
    // A timer never fires early.
    EXPECT_GE(owner.closed_at - shown_at, std::chrono::milliseconds(popover_lifetime_ms));
    // Dropped by its owner, it is gone once GTK is done with it.
    EXPECT_TRUE(window_test::wait_until([&] { return weak.expired(); })) << "the popover outlived its owner";
}

TEST_F(Popover, PopdownClosesItOnceAndTheTimerFindsNothing)
{
    Owner owner;
    owner.hold(show_popover(*button_, "Audio source"));
    std::weak_ptr<ZUGtkPopover> weak = owner.popover;
    // Set after the popover's own timer: it fires after that one.
    bool past_lifetime = false;
    Glib::signal_timeout().connect_once([&] { past_lifetime = true; }, popover_lifetime_ms + 100);

    owner.popover->popdown();
    ASSERT_TRUE(window_test::wait_until([&] { return owner.closed > 0; })) << "popdown did not close the popover";
    EXPECT_TRUE(owner.same);
    ASSERT_TRUE(window_test::wait_until([&] { return past_lifetime; }, window_test::hang_deadline + 5s));
    EXPECT_EQ(owner.closed, 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(Popover, StaysWithAnOwnerAndClosesOnlyOnce)
{
    // An owner that keeps the popover after it closed: the timer's popdown
    // on a closed popover does not report it again.
    auto popover = show_popover(*button_, "Bit rate");
    int closed = 0;
    popover->on_closed = [&](std::shared_ptr<ZUGtkPopover>) { ++closed; };
    bool past_lifetime = false;
    Glib::signal_timeout().connect_once([&] { past_lifetime = true; }, popover_lifetime_ms + 100);
    popover->popdown();
    ASSERT_TRUE(window_test::wait_until([&] { return past_lifetime; }, window_test::hang_deadline + 5s));
    window_test::settle();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(popover->get_visible());
}

TEST_F(Popover, WebLinksOpenInTheBrowserAndMailIsLeftToGtk)
{
    auto popover = show_popover(*button_, "See <a href=\"https://velmorax.example/help\">help</a>");
    auto* label = dynamic_cast<Gtk::Label*>(popover->get_child());
    ASSERT_NE(label, nullptr);

    struct Case {
        const char* address;
        bool handled;       // opened by the popover itself
        const char* opens;  // what the handler was given
    } cases[] = {
        {"https://velmorax.example/help", true, "https://velmorax.example/help"},
        {"http://velmorax.example/faq", true, "http://velmorax.example/faq"},
        {"streaming.html", true, "http://streaming.html"},
        {"mailto:support@velmorax.example", false, "mailto:support@velmorax.example"},
    };
    std::vector<std::string> expect;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ZUGtkPopover::on_activate_link(c.address), c.handled);
        // The same through the label's signal: what the popover leaves,
        // GTK's own handler opens.
        gboolean handled = FALSE;
        g_signal_emit_by_name(label->gobj(), "activate-link", c.address, &handled);
        EXPECT_TRUE(handled);
        expect.push_back(c.opens);
        if (c.handled)
            expect.push_back(c.opens);  // once more, from the direct call
    }
    std::sort(expect.begin(), expect.end());

    std::vector<std::string> opened;
    const bool all = window_test::wait_until([&] {
        opened = links_->opened();
        return opened.size() >= expect.size();
    });
    std::sort(opened.begin(), opened.end());
    EXPECT_TRUE(all) << "the handler was started " << opened.size() << " times of " << expect.size();
    EXPECT_EQ(opened, expect);
}

// A window may go while a popover on it is still held: by its owner, or by
// the closed handler's hold until GTK has finished with it (a window closed
// in the same turn of the main loop as its popover). GTK takes the popover
// down with the window; the popover object stays its holders' until the
// last lets go, and is freed once.
TEST_F(Popover, AHeldPopoverOutlivesItsWindow)
{
    for (bool closed_first : {false, true}) {
        SCOPED_TRACE(closed_first ? "closed, then its window went" : "its window went while it was up");
        auto window = std::make_unique<Gtk::Window>();
        auto* button = Gtk::manage(new Gtk::Button("help"));
        window->add(*button);
        window->show_all();
        ASSERT_TRUE(window_test::wait_until([&] { return button->get_mapped(); })) << "the window never mapped";
        auto popover = show_popover(*button, "Audio source");
        std::weak_ptr<ZUGtkPopover> weak = popover;
        int closed = 0;
        popover->on_closed = [&](std::shared_ptr<ZUGtkPopover>) { ++closed; };
        if (closed_first) {
            popover->popdown();
            ASSERT_TRUE(window_test::wait_until([&] { return closed > 0; })) << "popdown did not close the popover";
        }
        window.reset();
        window_test::settle();
        popover->popdown(); // on a popover whose window is gone: nothing happens
        popover.reset();
        window_test::settle();
        EXPECT_TRUE(weak.expired());
    }
}

}  // namespace
