// labels: threaded
// The video window's own size as a user meets it: on an X server of the
// case's own with a 1440 x 900 screen and a window manager (openbox), read
// back from the server with xprop and xwininfo. The window opens at the
// second step of the screen's ladder with the ladder's minimum as its
// smallest size, takes the video's ladder once the received mode is
// complete, restyles its overlay when a resize or full screen crosses a step,
// and comes back from full screen to the size and smallest size it had.
#include <gtest/gtest.h>

#include <gdkmm/screen.h>
#include <glibmm/spawn.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/settings.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mmfw_types.h"
#include "windows/tests/video_window_fixture.h"

#include <gdk/gdkx.h>

#include "../../../vararevidiz/tests/own_servers.h"

namespace {

using namespace core_rig;
using namespace video_test;
using window_test::by_id;
using window_test::wait_until;

constexpr int screen_width = 1440;
constexpr int screen_height = 900;

// What a command printed on its standard output.
std::string output_of(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        pclose(pipe);
    }
    return out;
}

// The screen and its window manager: empty when both are up, else what is
// missing.
std::string own_desktop()
{
    return mmfw_test::own_desktop(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
}

std::string xid(Gtk::Window& window)
{
    return std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()));
}

struct size {
    int width = 0;
    int height = 0;
    bool operator==(const size&) const = default;
};

std::ostream& operator<<(std::ostream& out, const size& s)
{
    return out << s.width << "x" << s.height;
}

// The smallest size the window asks the window manager for, as the server
// has it (WM_NORMAL_HINTS); 0 x 0 when it asks for none.
size minimum_hint(Gtk::Window& window)
{
    const std::string hints = output_of("xprop -id " + xid(window) + " WM_NORMAL_HINTS");
    std::smatch match;
    static const std::regex minimum("program specified minimum size: (\\d+) by (\\d+)");
    if (!std::regex_search(hints, match, minimum))
        return {};
    return {std::stoi(match[1]), std::stoi(match[2])};
}

// Where the window's frame lies on the screen, as xwininfo reports it.
struct frame_place {
    int x = 0, y = 0, width = 0, height = 0;
};
frame_place frame_of(Gtk::Window& window)
{
    const std::string info = output_of("xwininfo -frame -id " + xid(window));
    frame_place place;
    std::smatch match;
    static const std::regex x("Absolute upper-left X: +(-?\\d+)"), y("Absolute upper-left Y: +(-?\\d+)"),
        width("Width: (\\d+)"), height("Height: (\\d+)");
    if (std::regex_search(info, match, x))
        place.x = std::stoi(match[1]);
    if (std::regex_search(info, match, y))
        place.y = std::stoi(match[1]);
    if (std::regex_search(info, match, width))
        place.width = std::stoi(match[1]);
    if (std::regex_search(info, match, height))
        place.height = std::stoi(match[1]);
    return place;
}

size allocated(Gtk::Widget& widget)
{
    return {widget.get_allocated_width(), widget.get_allocated_height()};
}

// What the overlay's styling gave its widgets: the bars' height, a control
// picture's side, a label's font in pixels and the connecting screen's
// spacing.
struct styling {
    int bar = 0;
    int icon = 0;
    int font = 0;
    int spacing = 0;
    bool operator==(const styling&) const = default;
};

std::ostream& operator<<(std::ostream& out, const styling& s)
{
    return out << "bars " << s.bar << ", icons " << s.icon << ", font " << s.font << " px, spacing " << s.spacing;
}

int font_px(Gtk::Widget& widget)
{
    GtkStyleContext* context = widget.get_style_context()->gobj();
    double px = -1;
    gtk_style_context_get(context, gtk_style_context_get_state(context), "font-size", &px, nullptr);
    return int(px + 0.5);
}

styling styled(Gtk::Window& window)
{
    styling s;
    int width = 0;
    if (auto* bar = by_id(window, "top_bar"))
        bar->get_size_request(width, s.bar);
    if (auto* image = by_id<Gtk::Image>(window, "zoom_image"); image && image->get_pixbuf())
        s.icon = image->get_pixbuf()->get_width();
    if (auto* label = by_id(window, "resolution_label"))
        s.font = font_px(*label);
    if (auto* box = by_id<Gtk::Box>(window, "logo_box"))
        s.spacing = box->get_spacing();
    return s;
}

// The styling of the sizes the cases meet, at 96 dpi: bars 18 % of the
// height (64 to 112), icons a third of it less 2, the font a sixth, the
// spacing a 25th of the height (16 to 32).
const styling at_754x472{84, 26, 14, 18};   // the screen's second step
const styling at_708x398{71, 21, 11, 16};   // the video's step for 754 x 472
const styling at_1074x604{108, 34, 18, 24};
const styling at_1440x810{112, 35, 18, 32};  // the video's top step
const styling at_342x192{64, 19, 10, 16};

// A received-video statistics record with its mode.
Payload statistics(uint32_t width, uint32_t height)
{
    return Payload(736).id(4, channel).put<uint32_t>(680, width).put<uint32_t>(684, height).put<uint32_t>(688, 30)
        .put<uint32_t>(692, 1);
}

class VideoWindowSize : public VideoWindowTest {
protected:
    void SetUp() override
    {
        const std::string missing = own_desktop();
        ASSERT_TRUE(missing.empty()) << missing;
        VideoWindowTest::SetUp();
        Gdk::Screen::get_default()->set_resolution(96.0);
        // The windows' clock stands still: these cases wait for sizes, and on
        // a loaded machine a case may outlast the minute after which a window
        // that has shown no picture ends as a streamer's end does.
        clock = [] { return uint64_t{100000}; };
    }
    void TearDown() override
    {
        if (app)
            VideoWindowTest::TearDown();
    }

    // A window for the announced peer, shown and mapped, with the
    // received mode 1920 x 1080 when `with_mode`.
    std::shared_ptr<VideoWindow> open_mapped(bool with_mode)
    {
        announce();
        auto window = open();
        EXPECT_EQ(last_result, 0);
        if (!window || last_result != 0)
            return nullptr;
        EXPECT_TRUE(wait_until([&] { return window->get_mapped(); })) << "waited for the window to be mapped";
        if (with_mode) {
            post(0x1408, statistics(1920, 1080));
            EXPECT_TRUE(wait_until([&] { return window->video_mode().width == 1920; })) << "waited for the mode";
        }
        window_test::settle();
        return window;
    }

    ::testing::AssertionResult size_becomes(Gtk::Window& window, size wanted)
    {
        if (wait_until([&] { return allocated(window) == wanted; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for the window at " << wanted << "; it is at "
                                             << allocated(window);
    }
    ::testing::AssertionResult minimum_becomes(Gtk::Window& window, size wanted)
    {
        if (wait_until([&] { return minimum_hint(window) == wanted; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for the smallest size " << wanted << "; it is "
                                             << minimum_hint(window);
    }
    ::testing::AssertionResult styled_as(Gtk::Window& window, const styling& wanted)
    {
        if (wait_until([&] { return styled(window) == wanted; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for " << wanted << "; have " << styled(window);
    }
};

TEST_F(VideoWindowSize, OpensAtTheScreensSecondStepAndTakesTheVideosLadderWithItsMode)
{
    const auto window = open_mapped(false);
    ASSERT_TRUE(window);
    // The 1440 x 900 screen's ladder: 640 x 400, 754 x 472, ...
    EXPECT_TRUE(size_becomes(*window, {754, 472}));
    EXPECT_TRUE(minimum_becomes(*window, {640, 400}));
    EXPECT_TRUE(styled_as(*window, at_754x472));

    // A 1920 x 1080 video: the ladder runs from 160 x 90 in its shape, the
    // window keeps its size and stands on that ladder's step 708 x 398.
    post(0x1408, statistics(1920, 1080));
    ASSERT_TRUE(wait_until([&] { return window->video_mode().width == 1920; }));
    EXPECT_TRUE(minimum_becomes(*window, {160, 90}));
    EXPECT_TRUE(styled_as(*window, at_708x398));
    window_test::settle();
    EXPECT_EQ(allocated(*window), (size{754, 472}));

    // The window may now be as small as the video's smallest step.
    window->resize(200, 120);
    EXPECT_TRUE(size_becomes(*window, {200, 120}));
}

TEST_F(VideoWindowSize, AWaylandSinkKeepsTheWindow240HighInTheVideosShape)
{
    // The sink is what counts, not the display: this one is X11.
    ZTConfig::instance()->video_consumer_pipe = MMFW_VAPI_WAYLAND;
    const auto window = open_mapped(true);
    ASSERT_TRUE(window);
    EXPECT_TRUE(minimum_becomes(*window, {1920 * 240 / 1080, 240}));
}

TEST_F(VideoWindowSize, CrossingALadderStepRestylesTheOverlay)
{
    const auto window = open_mapped(true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(styled_as(*window, at_708x398));
    // The video's ladder on this screen: 160 x 90, 342 x 192, 480 x 270,
    // 526 x 296, 708 x 398, 892 x 502, 1074 x 604, 1258 x 708, 1440 x 810.
    struct Case {
        size to;
        styling expected;
    };
    const Case cases[] = {
        {{1100, 650}, at_1074x604},
        {{400, 250}, at_342x192},
        {{760, 480}, at_708x398},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("resized to " + std::to_string(c.to.width) + "x" + std::to_string(c.to.height));
        window->resize(c.to.width, c.to.height);
        ASSERT_TRUE(size_becomes(*window, c.to));
        EXPECT_TRUE(styled_as(*window, c.expected));
    }
}

TEST_F(VideoWindowSize, LeavingFullScreenGivesBackTheSizeAndTheSmallestSize)
{
    // The two presses of a double click count as one however slow the
    // machine; the double clicks lie far enough apart not to make a triple.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time",
                 int(std::chrono::milliseconds(window_test::hang_deadline).count()), nullptr);
    const auto window = open_mapped(false);
    ASSERT_TRUE(window);
    // A stream whose drawing area the window places by the video's aspect.
    post(0x8106, session_desc(peer_node, 1));
    post(0x140C, stream_desc("stream.40000001", 4));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }));
    post(0x1408, statistics(1920, 1080));
    ASSERT_TRUE(wait_until([&] { return window->video_mode().width == 1920; }));
    auto* view = by_id(*window, "video_view");
    ASSERT_TRUE(view);

    // The picture's area placed as the window lays it out for its size:
    // `top` down from the window's top, `area` large.
    const auto picture_placed = [&](int top, size area) -> ::testing::AssertionResult {
        if (wait_until([&] { return view->get_allocation().get_y() == top && allocated(*view) == area; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for the picture's area at " << area << " +" << top
                                             << "; it is at " << allocated(*view) << " +"
                                             << view->get_allocation().get_y();
    };

    const size before{754, 472};
    ASSERT_TRUE(size_becomes(*window, before));
    ASSERT_TRUE(minimum_becomes(*window, {160, 90}));
    // 16:9 in 754 x 472: 754 x 424, centred.
    EXPECT_TRUE(picture_placed(24, {754, 424}));

    struct Way {
        const char* name;
        std::function<void()> enter;
        std::function<void()> leave;
    };
    auto* button = by_id<Gtk::Button>(*window, "screen_button");
    ASSERT_TRUE(button);
    // The presses the window takes (held by the handler, which the window
    // keeps past the case's end).
    const auto presses = std::make_shared<int>(0);
    window->signal_button_press_event().connect(
        [presses](GdkEventButton* event) {
            if (event->type == GDK_BUTTON_PRESS && event->button == 1)
                ++*presses;
            return false;
        },
        false);
    // Two clicks of the first button, which GTK makes a double click. They
    // count as one only where they land at one place in the window that
    // takes them (within GTK's double-click distance, 5 px), and that window
    // is the picture area's own, which entering and leaving full screen
    // move (24 and 45 px down). The window makes that move as it lays
    // itself out, but the X server places each press by the requests it has
    // taken so far: on a loaded machine it took the move only between the
    // two presses, the second lay 21 px from the first, and no double click
    // came. So the server has taken every request of the window (a round
    // trip) before each click; the test's main loop, and with it the
    // window, does not run while a click is sent. And the window manager
    // holds each press over a window (openbox focuses and raises the window
    // first, then lets the press go on to it): a second press sent while
    // it still held the first went missing on a loaded machine. So the
    // second click comes once the window has taken the first press.
    const auto double_click = [&](int x, int y) {
        gdk_display_sync(gdk_display_get_default());
        const int before = *presses;
        xdo({"mousemove", "--window", xid(*window), std::to_string(x), std::to_string(y), "click", "1"});
        EXPECT_TRUE(wait_until([&] { return *presses > before; })) << "the window took no press";
        gdk_display_sync(gdk_display_get_default());
        xdo({"click", "1"});
    };
    const Way ways[] = {
        {"f and Escape", [&] { xdo({"windowactivate", "--sync", xid(*window), "key", "f"}); },
         [&] { xdo({"windowactivate", "--sync", xid(*window), "key", "Escape"}); }},
        {"the button", [&] { button->clicked(); }, [&] { button->clicked(); }},
        {"a double click", [&] { double_click(300, 200); }, [&] { double_click(700, 500); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        way.enter();
        ASSERT_TRUE(size_becomes(*window, {screen_width, screen_height}));
        EXPECT_TRUE(window->is_fullscreen());
        EXPECT_TRUE(styled_as(*window, at_1440x810));
        // 16:9 in 1440 x 900: 1440 x 810, centred.
        EXPECT_TRUE(picture_placed(45, {1440, 810}));

        way.leave();
        ASSERT_TRUE(size_becomes(*window, before));
        EXPECT_FALSE(window->is_fullscreen());
        EXPECT_TRUE(minimum_becomes(*window, {160, 90}));
        EXPECT_TRUE(styled_as(*window, at_708x398));
        EXPECT_TRUE(picture_placed(24, {754, 424}));
        // The whole frame, title bar and close button included, on the screen.
        const frame_place frame = frame_of(*window);
        EXPECT_GE(frame.x, 0);
        EXPECT_GE(frame.y, 0);
        EXPECT_LE(frame.x + frame.width, screen_width);
        EXPECT_LE(frame.y + frame.height, screen_height);
    }
}

}  // namespace
