// labels: threaded
// The video window's controls driven as a user drives them: pointer motion,
// keys and clicks through xdotool on an Xvfb of the case's own, against the real
// services over a daemon host (video_window_fixture.h). The controls' clock
// is the test's own where a deadline is checked, so a busy machine cannot
// move a boundary.
#include <gtest/gtest.h>

#include <glibmm/spawn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine_reports.h"
#include "windows/bcsh_window.h"
#include "windows/binding_ends.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"
// The picture values the video reads at its start come from a settings
// folder of this process's own.
#include "windows/tests/settings_fixture.h"
#include "windows/tests/video_window_fixture.h"

#include <gdk/gdkx.h>

// The pointer and the keyboard belong to the display: these cases run on
// an X server of their own, on a display number whose lock file it holds,
// so that no window of a case running beside them lies under the pointer or
// takes the focus. Started before anything opens the display; each case is
// a process of its own.
#include "../../../vararevidiz/tests/own_servers.h"

namespace {

mmfw_test::xvfb_server& own_display()
{
    static mmfw_test::xvfb_server server("1280x800x24");
    static const bool started [[maybe_unused]] = server.start();
    return server;
}

using namespace core_rig;
using namespace video_test;
using window_test::shown_tooltip;
using window_test::wait_until;

std::string xid(Gtk::Window& window)
{
    return std::to_string(GDK_WINDOW_XID(window.get_window()->gobj()));
}

// A received-video statistics record: the mode of the receive block (both
// the streamer's capture and the pictures received), its encryption flags
// and bits, audio bits and the connected time.
void post_statistics(netvideo_mode mode, int32_t flags = 0, uint64_t video_bits = 0, uint64_t audio_bits = 0,
                     uint64_t connected_ms = 0)
{
    engine_channel_statistics record;
    std::memset(&record, 0, sizeof record);
    record.kind = 1;
    record.video_in.peer_mode = mode;
    record.video_in.local_mode = mode;
    record.video_in.codec_word = flags;
    record.video_in.bytes = video_bits;
    record.audio_in.bytes = audio_bits;
    record.bound_ms = connected_ms;
    ASSERT_NE(deam_post_event(0x1408, &record, sizeof record), 0u);
}

class VideoControlsTest : public VideoWindowTest {
protected:
    void SetUp() override
    {
        // Never the suite's display: the cases running beside this one
        // move the same pointer and take the same focus there.
        ASSERT_FALSE(own_display().display.empty()) << own_display().missing;
        VideoWindowTest::SetUp();
        clock = [this] { return fake_now.load(); };
    }
    void TearDown() override
    {
        if (app)
            VideoWindowTest::TearDown();
    }

    // Opens a window for the announced peer and plays a video stream with
    // caps; placed at the screen's top left, shown and mapped.
    std::shared_ptr<VideoWindow> open_playing(int32_t caps)
    {
        auto window = open();
        EXPECT_EQ(last_result, 0);
        if (!window || last_result != 0)
            return nullptr;
        window->move(0, 0);
        post(0x8106, session_desc(peer_node, 1));
        post(0x140C, stream_desc("stream.40000001", caps));
        EXPECT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }))
            << "waited for the video to play";
        EXPECT_TRUE(wait_until([&] { return window->get_mapped(); }));
        window_test::settle();
        return window;
    }

    // Waits for n more ticks of the controls' timer.
    static bool ticks_pass(VideoWindow& window, uint64_t n)
    {
        const uint64_t from = window.ticks();
        return wait_until([&] { return window.ticks() >= from + n; });
    }

    // Moves the pointer to x, y of the window and waits until the window
    // took the motion (its deadline follows the clock).
    bool move_inside(VideoWindow& window, int x, int y)
    {
        fake_now += 10;
        const uint64_t expected = fake_now + VideoWindow::controls_linger_ms;
        xdo({"mousemove", "--window", xid(window), std::to_string(x), std::to_string(y)});
        if (wait_until([&] { return window.bars_deadline() == expected && window.pointer_inside(); }))
            return true;
        ADD_FAILURE() << "waited for the motion at " << x << "," << y << ": deadline " << window.bars_deadline()
                      << " (expected " << expected << "), pointer inside " << window.pointer_inside();
        return false;
    }

    // Focuses the window and types keys, then f as a marker: once the window
    // is full screen every key before it was handled. Leaves it with Escape.
    void type(VideoWindow& window, const std::vector<std::string>& keys)
    {
        std::vector<std::string> args{"windowfocus", "--sync", xid(window), "key", "--delay", "20"};
        args.insert(args.end(), keys.begin(), keys.end());
        args.push_back("f");
        xdo(args);
        ASSERT_TRUE(wait_until([&] { return window.is_fullscreen(); })) << "waited for the keys";
        xdo({"key", "Escape"});
        ASSERT_TRUE(wait_until([&] { return !window.is_fullscreen(); })) << "waited for Escape";
    }

    std::atomic<uint64_t> fake_now{100000};
};

bool pointer_blank(VideoWindow& window)
{
    const auto cursor = window.get_window()->get_cursor();
    return cursor && cursor->get_cursor_type() == Gdk::BLANK_CURSOR;
}

TEST_F(VideoControlsTest, BarsAndPointerGoAtTheFirstTickAfterTheLingerThePointerOnlyWhileInside)
{
    announce();
    xdo({"mousemove", "1279", "799"});
    const auto window = open_playing(0);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->bars_hidden()) << "the bars first come with a motion";

    ASSERT_TRUE(move_inside(*window, 100, 100)) << "waited for the motion";
    EXPECT_FALSE(window->bars_hidden());
    const uint64_t deadline = window->bars_deadline();
    fake_now = deadline;
    ASSERT_TRUE(ticks_pass(*window, 2));
    EXPECT_FALSE(window->bars_hidden()) << "not before the deadline has passed";
    EXPECT_FALSE(window->cursor_hidden());
    fake_now = deadline + 1;
    ASSERT_TRUE(ticks_pass(*window, 1));
    EXPECT_TRUE(window->bars_hidden());
    EXPECT_TRUE(window->cursor_hidden());
    EXPECT_TRUE(pointer_blank(*window));

    // A motion brings both back; outside, only the bars go.
    ASSERT_TRUE(move_inside(*window, 140, 120));
    EXPECT_FALSE(window->bars_hidden());
    EXPECT_FALSE(window->cursor_hidden());
    EXPECT_FALSE(pointer_blank(*window));
    xdo({"mousemove", "1279", "799"});
    ASSERT_TRUE(wait_until([&] { return !window->pointer_inside(); })) << "waited for the pointer to leave";
    fake_now = window->bars_deadline() + 1;
    ASSERT_TRUE(ticks_pass(*window, 1));
    EXPECT_TRUE(window->bars_hidden());
    EXPECT_FALSE(window->cursor_hidden());
    EXPECT_FALSE(pointer_blank(*window));
}

// "Buffering..." without a picture for VideoWindow::no_picture_ms, before
// the first picture or after the pictures stopped, ends as a streamer's end
// does: the window unbinds, tells its user that the streamer disconnected
// and goes. Pictures that arrive meanwhile hold it.
TEST_F(VideoControlsTest, BufferingWithoutPicturesForTheBoundEndsAsTheStreamersEnd)
{
    announce();
    for (const bool played : {false, true}) {
        SCOPED_TRACE(played ? "after the pictures stopped" : "before the first picture");
        const size_t unbinds = count(engine_cmd_unbind);
        std::shared_ptr<VideoWindow> window;
        if (played) {
            window = open_playing(0);
            ASSERT_TRUE(window);
        } else {
            window = open();
            ASSERT_TRUE(window);
            ASSERT_EQ(last_result, 0);
            post(0x8106, session_desc(peer_node, 1));
            ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::buffering; }));
        }
        const auto binds = commands.of_type(engine_cmd_bind);
        ASSERT_FALSE(binds.empty());
        ZTRawName sequence{};
        std::memcpy(sequence.data(), binds.back().payload.data() + 412, sequence.size());

        // Pictures received within the bound hold the window.
        fake_now += VideoWindow::no_picture_ms - 1;
        ASSERT_TRUE(ticks_pass(*window, 2));
        EXPECT_TRUE(window->get_visible());
        EXPECT_EQ(played, window->stalled());
        post_statistics({1280, 800, 30, 1}, 0, 999);
        ASSERT_TRUE(wait_until([&] { return text_of(*window, "bitrate_label") == "Bitrate: 999 bit/sec"; }));
        fake_now += VideoWindow::no_picture_ms - 1;
        ASSERT_TRUE(ticks_pass(*window, 2));
        EXPECT_TRUE(window->get_visible()) << "the pictures that came held the window";
        EXPECT_EQ(text_of(*window, "connect_status"), "Buffering...");
        EXPECT_EQ(count(engine_cmd_unbind), unbinds);

        fake_now += 1;
        EXPECT_TRUE(goes(window));
        EXPECT_TRUE(commands_reach(engine_cmd_unbind, unbinds + 1));
        EXPECT_FALSE(binding_end_untold(sequence)) << "the user was not told of the end";
    }
}

TEST_F(VideoControlsTest, AWindowNotAboveTheVideosSmallSizeInBothSidesGetsNoBars)
{
    announce();
    auto window = open();
    ASSERT_EQ(last_result, 0);
    window->move(0, 0);
    // A 1920 x 1080 stream: the small size is 480 x 270.
    post_statistics({1920, 1080, 30, 1});
    ASSERT_TRUE(wait_until([&] { return window->video_mode().width == 1920; }));
    struct Case {
        int width;
        int height;
        bool bars;
    };
    const Case cases[] = {{480, 600, false}, {1280, 270, false}, {481, 271, true}, {800, 600, true}};
    int x = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        window->resize(c.width, c.height);
        ASSERT_TRUE(wait_until([&] {
            return window->get_allocated_width() == c.width && window->get_allocated_height() == c.height;
        })) << "waited for the size; have " << window->get_allocated_width() << "x" << window->get_allocated_height();
        fake_now = window->bars_deadline() + 1;
        ASSERT_TRUE(ticks_pass(*window, 1));
        ASSERT_TRUE(window->bars_hidden());
        ASSERT_TRUE(move_inside(*window, x, c.height / 2));
        x += 7;
        EXPECT_EQ(!window->bars_hidden(), c.bars);
        // Not playing yet: the connecting screen's pictures and texts
        // leave a window too small for them.
        EXPECT_EQ(shown(*window, "connect_status"), c.bars);
        EXPECT_EQ(shown(*window, "avatar_image"), c.bars);
    }
}

TEST_F(VideoControlsTest, KeysActOnlyWithTheirCapabilityAndTheModesCycleBack)
{
    announce();
    struct Case {
        int32_t caps;
        bool aspect;   // a steps the aspect mode
        bool scale;    // z steps the scale mode
        bool picture;  // p opens the picture window
    };
    const Case cases[] = {
        {0, false, false, false},
        {4, true, false, false},
        {2, true, true, false},
        {1, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capabilities " + std::to_string(c.caps));
        const auto window = open_playing(c.caps);
        ASSERT_TRUE(window);
        type(*window, {"a", "z", "p"});
        EXPECT_EQ(window->aspect_mode(), c.aspect ? 1 : 0);
        EXPECT_EQ(window->scale_mode(), c.scale ? 1u : 0u);
        EXPECT_EQ(bool(get_window<BCSHWindow>(handle(), WindowKey{})), c.picture);
        if (c.aspect) {
            // Nine more presses of a: back at Default.
            type(*window, std::vector<std::string>(8, "a"));
            EXPECT_EQ(window->aspect_mode(), 9);
            type(*window, {"A"});
            EXPECT_EQ(window->aspect_mode(), 0);
        }
        if (c.scale) {
            type(*window, std::vector<std::string>(12, "z"));
            EXPECT_EQ(window->scale_mode(), 13u);
            type(*window, {"Z"});
            EXPECT_EQ(window->scale_mode(), 0u);
            // 16:9 and 150 % in the title.
            type(*window, {"a", "a", "z", "z", "z", "z", "z", "z"});
            EXPECT_EQ(window->get_title(), "Bert / 16:9 / 150%");
        } else if (c.aspect) {
            type(*window, {"a", "a"});
            EXPECT_EQ(window->get_title(), "Bert / 16:9");
        } else {
            EXPECT_EQ(window->get_title(), "Bert");
        }
        window->hide();
        ASSERT_TRUE(wait_until([&] { return !get_window<BCSHWindow>(handle(), WindowKey{}); }));
    }
}

TEST_F(VideoControlsTest, FullScreenEntersWithFLeavesWithEscapeAndADoubleClickTogglesBothWays)
{
    announce();
    // The two presses of a double click count as one however slow the
    // machine. Set through GTK's settings: they hand their own time (400 ms
    // unless set) to the display when they are made and when it changes,
    // so a time set on the display alone may not stay. The second double
    // click is far enough away from the first not to make a triple click.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time",
                 int(std::chrono::milliseconds(window_test::hang_deadline).count()), nullptr);
    const auto window = open_playing(4);
    ASSERT_TRUE(window);
    // f while full screen and Escape while not change nothing; a marks
    // where the window stands.
    xdo({"windowfocus", "--sync", xid(*window), "key", "--delay", "20", "f", "f", "a"});
    ASSERT_TRUE(wait_until([&] { return window->aspect_mode() == 1; }));
    EXPECT_TRUE(window->is_fullscreen());
    xdo({"key", "--delay", "20", "Escape", "Escape", "a"});
    ASSERT_TRUE(wait_until([&] { return window->aspect_mode() == 2; }));
    EXPECT_FALSE(window->is_fullscreen());

    xdo({"mousemove", "--window", xid(*window), "320", "200", "click", "--repeat", "2", "--delay", "1", "1"});
    ASSERT_TRUE(wait_until([&] { return window->is_fullscreen(); })) << "waited for the double click";
    xdo({"mousemove", "--window", xid(*window), "420", "300", "click", "--repeat", "2", "--delay", "1", "1"});
    ASSERT_TRUE(wait_until([&] { return !window->is_fullscreen(); })) << "waited for the second double click";
}

TEST_F(VideoControlsTest, EachButtonsTooltipGivesItsKeyAndTheAspectAndScaleTheirModeNow)
{
    announce();
    xdo({"mousemove", "1279", "799"});
    // All four boxes of a playing stream, and the information button.
    const auto window = open_playing(7);
    ASSERT_TRUE(window);
    ASSERT_TRUE(move_inside(*window, 300, 300)) << "the motion that shows the bars";
    window_test::settle();
    ASSERT_FALSE(window->bars_hidden());

    // Points at the middle of the button, moved by dx so that a second
    // point on the same button is a motion of its own.
    const auto point_at = [&](const std::string& id, int dx = 0) {
        Gtk::Widget* button = by_id(*window, id);
        int x = 0;
        int y = 0;
        if (!button || !button->translate_coordinates(*window, button->get_allocated_width() / 2 + dx,
                                                      button->get_allocated_height() / 2, x, y)) {
            ADD_FAILURE() << "no shown " << id;
            return;
        }
        xdo({"mousemove", "--window", xid(*window), std::to_string(x), std::to_string(y)});
    };
    std::string last;
    const auto tooltip_reads = [&](const std::string& expected) {
        return wait_until([&] { return (last = shown_tooltip()) == expected; });
    };

    struct Case {
        const char* button;
        const char* tooltip;
    };
    const Case cases[] = {
        {"screen_button", "Full screen (f / esc)"},
        {"aspect_button", "Aspect ratio (a)\nDefault"},
        {"zoom_button", "Picture scale (z)\nNo scale"},
        {"bcsh_button", "Adjust picture (p)"},
        {"peer_button", "Stream info (i)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        point_at(c.button);
        EXPECT_TRUE(tooltip_reads(c.tooltip)) << "the tooltip read \"" << last << "\"";
    }

    // The mode line follows the mode while the pointer stays on the
    // button: a key, then a click, each followed by a small motion (both
    // take the tooltip away until the pointer moves).
    point_at("aspect_button");
    ASSERT_TRUE(tooltip_reads("Aspect ratio (a)\nDefault")) << last;
    xdo({"windowfocus", "--sync", xid(*window), "key", "a"});
    ASSERT_TRUE(wait_until([&] { return window->aspect_mode() == 1; }));
    // The new mode lays the picture out again: the button is pointed at
    // where it lies after that.
    window_test::settle();
    point_at("aspect_button", 1);
    EXPECT_TRUE(tooltip_reads("Aspect ratio (a)\nStretch")) << "after a: \"" << last << "\"";
    xdo({"click", "1"});
    ASSERT_TRUE(wait_until([&] { return window->aspect_mode() == 2; }));
    window_test::settle();
    point_at("aspect_button", 2);
    EXPECT_TRUE(tooltip_reads("Aspect ratio (a)\n16:9")) << "after a click: \"" << last << "\"";

    point_at("zoom_button");
    ASSERT_TRUE(tooltip_reads("Picture scale (z)\nNo scale")) << last;
    xdo({"key", "z"});
    ASSERT_TRUE(wait_until([&] { return window->scale_mode() == 1u; }));
    window_test::settle();
    point_at("zoom_button", 1);
    EXPECT_TRUE(tooltip_reads("Picture scale (z)\nCrop")) << "after z: \"" << last << "\"";
}

TEST_F(VideoControlsTest, InfoAndPictureKeysRaiseTheirWindowAndBothGoWithTheVideo)
{
    announce();
    // A statistics window of something this node sends: neither raised for
    // i nor hidden with the video.
    const auto sending = IncomingWindowsManager::instance()->create_window(
        handle(), "Incoming connection", filled(0x44), raw("p2m.bnd.00000000.chnl"), statistic_kind_incoming);
    ASSERT_TRUE(sending);
    const auto window = open_playing(1);
    ASSERT_TRUE(window);
    const auto information = [&] {
        std::vector<std::shared_ptr<StatisticWindow>> found;
        for (const auto& w : std::vector(app->windows()))
            if (auto s = std::dynamic_pointer_cast<StatisticWindow>(w); s && s != sending)
                found.push_back(s);
        return found;
    };
    const auto pictures = [&] {
        size_t n = 0;
        for (const auto& w : std::vector(app->windows()))
            n += std::dynamic_pointer_cast<BCSHWindow>(w) ? 1 : 0;
        return n;
    };
    type(*window, {"i", "p"});
    ASSERT_EQ(information().size(), 1u);
    const auto info = information().front();
    EXPECT_EQ(info->kind, statistic_kind_information);
    EXPECT_EQ(info->source_node_id, raw(peer_node));
    EXPECT_EQ(info->channel_id, raw(channel));
    EXPECT_EQ(pictures(), 1u);
    // Again: the same two, raised.
    type(*window, {"I", "P"});
    EXPECT_EQ(information(), std::vector<std::shared_ptr<StatisticWindow>>{info});
    EXPECT_EQ(pictures(), 1u);

    post(0x810A, own_desc());
    EXPECT_TRUE(goes(window));
    EXPECT_FALSE(info->get_visible());
    EXPECT_EQ(pictures(), 0u);
    EXPECT_TRUE(sending->get_visible());
}

TEST_F(VideoControlsTest, TheBottomBarShowsTheReceivedFigures)
{
    announce();
    const auto window = open_playing(0);
    ASSERT_TRUE(window);
    EXPECT_EQ(text_of(*window, "resolution_label"), "Resolution: N/A");
    EXPECT_EQ(text_of(*window, "connected_label"), "Connected time: N/A");
    struct Case {
        netvideo_mode mode;
        int32_t flags;
        uint64_t video_bits;
        uint64_t audio_bits;
        uint64_t connected_ms;
        const char* resolution;
        const char* encryption;
        const char* bitrate;
        const char* connected;
    };
    const Case cases[] = {
        {{1080, 1920, 30, 1}, 3, 1500000, 500000, 90000000, "Resolution: 1920x1080@30 Hz", "Encryption: AES-256",
         "Bitrate: 2.00 Mbit/sec", "Connected time: 01:00:00"},
        {{1280, 720, 25, 0}, 1, 999, 0, 61000, "Resolution: 1280x720@25 Hz", "Encryption: AES-128",
         "Bitrate: 999 bit/sec", "Connected time: 00:01:01"},
        {{640, 480, 60, 1}, 0, 0, 0, 0, "Resolution: 640x480@60 Hz", "Encryption: N/A", "Bitrate: 0 bit/sec",
         "Connected time: 00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        post_statistics(c.mode, c.flags, c.video_bits, c.audio_bits, c.connected_ms);
        EXPECT_TRUE(wait_until([&] { return text_of(*window, "resolution_label") == c.resolution; }))
            << text_of(*window, "resolution_label");
        EXPECT_EQ(text_of(*window, "encryption_label"), c.encryption);
        EXPECT_EQ(text_of(*window, "bitrate_label"), c.bitrate);
        EXPECT_EQ(text_of(*window, "connected_label"), c.connected);
    }
}

// A streamer whose 1920x1080@60 screen is encoded down to 1600x900@30:
// the bar and the information window both give the pictures received, and
// the streamer's incoming-connection window the pictures it sends.
TEST_F(VideoControlsTest, TheBarAndTheInformationWindowGiveTheReceivedModeNotTheCaptures)
{
    announce();
    const auto window = open_playing(0);
    ASSERT_TRUE(window);
    type(*window, {"i"});
    std::shared_ptr<StatisticWindow> info;
    for (const auto& w : std::vector(app->windows()))
        if (auto s = std::dynamic_pointer_cast<StatisticWindow>(w))
            info = s;
    ASSERT_TRUE(info);
    const auto sending = IncomingWindowsManager::instance()->create_window(
        handle(), "Incoming connection", filled(0), raw(channel), statistic_kind_incoming);
    ASSERT_TRUE(sending);

    const netvideo_mode capture{1920, 1080, 60, 1};
    const netvideo_mode pictures{1600, 900, 30, 1};
    const auto record = [&](int32_t kind) {
        return Payload(sizeof(engine_channel_statistics)).put(0, kind).id(4, channel).id(140, peer_node);
    };
    // The viewer's record: the receive block's capture and pictures.
    post(0x1408, record(1)
                     .put(offsetof(engine_channel_statistics, video_in.peer_mode), capture)
                     .put(offsetof(engine_channel_statistics, video_in.local_mode), pictures));
    EXPECT_TRUE(wait_until([&] { return info->resolution_value_label->get_text() == "1600x900@30 Hz"; }))
        << info->resolution_value_label->get_text();
    EXPECT_EQ(text_of(*window, "resolution_label"), "Resolution: 1600x900@30 Hz");

    // The same binding from the streamer's side: the pictures sent.
    post(0x1408, record(2)
                     .put(offsetof(engine_channel_statistics, video_out.peer_mode), pictures)
                     .put(offsetof(engine_channel_statistics, video_out.local_mode), pictures));
    EXPECT_TRUE(wait_until([&] { return sending->resolution_value_label->get_text() == "1600x900@30 Hz"; }))
        << sending->resolution_value_label->get_text();
}

}  // namespace
