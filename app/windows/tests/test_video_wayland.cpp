// labels: threaded
// The video window on a Wayland display: a headless weston of the case's
// own, the window over the real services with a test engine
// (video_window_fixture.h) recording the output it hands over, and a
// Wayland sink given that output the way the media framework's consumer
// gives it. The picture is read back from the compositor's output with
// weston-screenshooter.
#include <gtest/gtest.h>

#include <gdk/gdkwayland.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glibmm/spawn.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mmfw_types.h"
#include "platform/wayland_display.h"
#include "windows/tests/video_window_fixture.h"

#include "../../../vararevidiz/tests/own_servers.h"

namespace {

using namespace core_rig;
using namespace video_test;
using window_test::wait_until;

// Started before GTK opens its display; each case is a process of its own.
mmfw_test::weston_server& own_compositor()
{
    static mmfw_test::weston_server server;
    static const bool started [[maybe_unused]] = server.start();
    return server;
}

struct box {
    int x = 0, y = 0, width = 0, height = 0;
};

std::ostream& operator<<(std::ostream& out, const box& b)
{
    return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// The test picture: 320x240 of pure magenta.
constexpr int picture_width = 320;
constexpr int picture_height = 240;

// Where the sink shows the picture in a rectangle: scaled to fit with its
// aspect kept, centred.
box letterboxed(const box& r)
{
    box b = r;
    if (r.width * picture_height > r.height * picture_width) {
        b.width = r.height * picture_width / picture_height;
        b.x = r.x + (r.width - b.width) / 2;
    } else {
        b.height = r.width * picture_height / picture_width;
        b.y = r.y + (r.height - b.height) / 2;
    }
    return b;
}

bool near(const box& a, const box& b)
{
    auto close = [](int p, int q) { return std::abs(p - q) <= 2; };
    return close(a.x, b.x) && close(a.y, b.y) && close(a.width, b.width) && close(a.height, b.height);
}

// The compositor's output as weston-screenshooter saves it: the bounding
// box of its magenta pixels (all zero when there are none); false, with
// why, when no picture could be taken.
bool magenta_on_screen(box* found, std::string* why)
{
    const std::string folder = own_compositor().dir + "/shots";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    int status = -1;
    std::string out, err;
    Glib::spawn_sync(folder, std::vector<std::string>{"weston-screenshooter"}, Glib::SPAWN_SEARCH_PATH, {}, &out,
                     &err, &status);
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".png")
            file = entry.path();
    if (status != 0 || file.empty()) {
        *why = "weston-screenshooter saved no picture (status " + std::to_string(status) + "): " + err;
        return false;
    }
    GError* error = nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!shot) {
        *why = std::string("the screenshot does not load: ") + (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int left = w, top = h, right = -1, bottom = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] > 200 && p[1] < 60 && p[2] > 200) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    g_object_unref(shot);
    *found = right < 0 ? box{} : box{left, top, right - left + 1, bottom - top + 1};
    return true;
}

// Takes pictures of the output until the magenta box is where expected;
// a failure names the last box seen.
::testing::AssertionResult shown_at(const box& expected)
{
    box seen;
    std::string why;
    if (wait_until([&] { return magenta_on_screen(&seen, &why) && near(seen, expected); }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited for the picture at " << expected << ", last seen at " << seen
                                         << " " << why;
}

box rectangle_of(const std::vector<uint8_t>& record, size_t at)
{
    int32_t r[4];
    std::memcpy(r, record.data() + at, sizeof r);
    return {r[0], r[1], r[2], r[3]};
}

class VideoWaylandTest : public VideoWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(own_compositor().dir.empty() || !own_compositor().missing.empty()) << own_compositor().missing;
        gst_init(nullptr, nullptr);
        VideoWindowTest::SetUp();
        ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) << "GTK is not on the Wayland display";
        // The bars stay as the test leaves them: the controls' clock stands.
        clock = [] { return uint64_t{1000000}; };
        // What the program chooses on a Wayland display.
        ZTConfig::instance()->video_consumer_pipe = MMFW_VAPI_WAYLAND;
    }
    void TearDown() override
    {
        if (app)
            VideoWindowTest::TearDown();
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        mmfw_wayland_set_display(nullptr);
    }

    // A live magenta picture into a Wayland sink given the output as the
    // consumer gives it.
    GstElement* play(uint64_t surface, const box& r)
    {
        GError* error = nullptr;
        pipeline = gst_parse_launch(("videotestsrc is-live=true pattern=solid-color foreground-color=0xffff00ff ! "
                                     "video/x-raw,width=" + std::to_string(picture_width) +
                                     ",height=" + std::to_string(picture_height) +
                                     " ! videoconvert ! waylandsink name=sink")
                                        .c_str(),
                                    &error);
        EXPECT_TRUE(pipeline) << (error ? error->message : "");
        g_clear_error(&error);
        if (!pipeline)
            return nullptr;
        GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        const int32_t rectangle[4] = {r.x, r.y, r.width, r.height};
        EXPECT_TRUE(mmfw_video_sink_set_output(out, MMFW_VAPI_WAYLAND, surface, rectangle));
        EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        gst_object_unref(out);
        return pipeline;
    }

    GstElement* pipeline = nullptr;
};

TEST_F(VideoWaylandTest, ThePictureIsDrawnInTheWindowAndMakesRoomForTheBars)
{
    announce();
    // Full screen, so that the window's coordinates are the output's.
    auto window = create_window<VideoWindow>(handle(), {});
    ASSERT_TRUE(window);
    window->clock = clock;
    window->channel_name = raw(channel);
    window->peer_id = raw(peer_node);
    window->fullscreen();
    ASSERT_EQ(show_window<VideoWindow>(handle(), window), 0);
    ASSERT_TRUE(wait_until([&] { return window->get_mapped(); })) << "waited for the window to be mapped";
    window_test::settle();

    // The output: the toplevel's surface and the drawing area's place in
    // it; the display's connection went to the media framework.
    const auto output = engine.last(0x5400).request;
    ASSERT_EQ(output.size(), 48u);
    uint64_t surface = 0;
    std::memcpy(&surface, output.data() + 24, 8);
    EXPECT_EQ(surface, reinterpret_cast<uintptr_t>(gdk_wayland_window_get_wl_surface(window->get_window()->gobj())));
    EXPECT_EQ(mmfw_wayland_display(), gdk_wayland_display_get_wl_display(gdk_display_get_default()));
    const box area = rectangle_of(output, 32);
    ASSERT_GT(area.width, 0);
    ASSERT_GT(area.height, 0);
    ASSERT_TRUE(play(surface, area));
    EXPECT_TRUE(shown_at(letterboxed(area)));

    // The stream plays and the bars come: the window moves the picture
    // between them (0x5447), in the toplevel's coordinates.
    post(0x8106, session_desc(peer_node, 1));
    post(0x140C, stream_desc("stream.40000001", 0));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }))
        << "waited for the video to play";
    window->next_aspect_mode();
    ASSERT_FALSE(window->bars_hidden());
    auto* top = by_id(*window, "top_bar");
    auto* down = by_id(*window, "down_bar");
    ASSERT_TRUE(top && down);
    // Full screen on the output, the overlay is the whole window.
    const int width = own_compositor().width, height = own_compositor().height;
    box between;
    ASSERT_TRUE(wait_until([&] {
        const auto calls = engine.calls();
        const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.code == 0x5447; });
        if (top->get_allocated_height() <= 1 || last == calls.rend())
            return false;
        between = rectangle_of(last->request, 0);
        return near(between, box{0, top->get_allocated_height(), width,
                                 height - top->get_allocated_height() - down->get_allocated_height()});
    })) << "waited for the rectangle between the bars of the full-screen window, last " << between;

    // Hidden, the window takes its surface back from the engine.
    window->hide();
    EXPECT_EQ(engine.last(0x5400).request, std::vector<uint8_t>(48, 0));
}

}  // namespace
