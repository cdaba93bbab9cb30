// labels: threaded
// The video window against the real services over a daemon host without
// network: core events posted on the event topic reach it through the
// notification centre, its commands are recorded on the command topic and
// its engine calls by a test handler on the engine control signal. Widgets
// are found by their builder ids.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deam_service_control.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/keep_awake.h"
#include "services/runtime_config.h"
#include "services/tests/core_rig.h"
#include "services/tests/test_engine.h"
#include "window/tests/gtk_test_support.h"
#include "avatar/avatar_decoder.h"
#include "avatar/avatar_pace.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"
#include "windows/video_window.h"

#include <gdk/gdkx.h>

#include "windows/tests/video_window_fixture.h"

namespace {

using namespace core_rig;
using namespace video_test;
using window_test::by_id;
using window_test::wait_until;

TEST_F(VideoWindowTest, OpeningHandsOverTheOutputBindsOnceAndHoldsTheDisplayAwake)
{
    announce();
    auto window = create_window<VideoWindow>(handle(), {});
    ASSERT_TRUE(window);
    EXPECT_FALSE(get_window<VideoWindow>(handle(), WindowKey{})) << "found only once shown";
    window->channel_name = raw(channel);
    window->peer_id = raw(peer_node);
    ASSERT_EQ(show_window<VideoWindow>(handle(), window), 0);
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(get_window<VideoWindow>(handle(), WindowKey{}), window);
    EXPECT_TRUE(raise_window<VideoWindow>(handle(), WindowKey{}));
    EXPECT_EQ(text_of(*window, "connect_status"), "Connecting...");
    EXPECT_EQ(text_of(*window, "under_name_label"), "Bert");
    EXPECT_EQ(text_of(*window, "source_label"), "Source: Main channel");

    // 0x5400 then 0x5401, with the drawing area's X11 window and allocation.
    std::vector<uint32_t> codes;
    for (const auto& call : engine.calls())
        if (call.code == 0x5400 || call.code == 0x5401)
            codes.push_back(call.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x5400, 0x5401}));
    auto* view = by_id(*window, "video_view");
    ASSERT_TRUE(view && view->get_window());
    const auto output = engine.last(0x5400).request;
    ASSERT_EQ(output.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 24), std::vector<uint8_t>(24, 0));
    uint64_t xid = 0;
    std::memcpy(&xid, output.data() + 24, 8);
    EXPECT_EQ(xid, GDK_WINDOW_XID(view->get_window()->gobj()));
    int32_t area[4];
    std::memcpy(area, output.data() + 32, 16);
    const auto allocation = view->get_allocation();
    EXPECT_EQ(std::vector<int32_t>(area, area + 4),
              (std::vector<int32_t>{allocation.get_x(), allocation.get_y(), allocation.get_width(),
                                    allocation.get_height()}));
    EXPECT_EQ(engine.last(0x5401).request, std::vector<uint8_t>(8, 0));

    // One bind of kind 1 for the channel and the peer, its sequence id in
    // the upper half: this node's id compares greater.
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    const auto binds = commands.of_type(engine_cmd_bind);
    ASSERT_EQ(binds.size(), 1u);
    ASSERT_EQ(binds[0].payload.size(), sizeof(engine_session_desc));
    engine_session_desc desc;
    std::memcpy(&desc, binds[0].payload.data(), sizeof desc);
    const ZTMediaBindDescriptor bind(desc);
    EXPECT_EQ(bind.kind, 1);
    EXPECT_EQ(bind.channel_name, raw(channel));
    EXPECT_EQ(bind.peer_id, raw(peer_node));
    const std::string sequence(reinterpret_cast<const char*>(bind.sequence_id.data()), 24);
    EXPECT_EQ(sequence.substr(0, 8), "bnd.seq.");
    EXPECT_GE(sequence[8], '8') << sequence;
    EXPECT_EQ(ZTDisplay::instance()->holders(), 1u);

    // The core reports the end: the window goes, the hold with it.
    post(0x810A, own_desc());
    EXPECT_TRUE(goes(window));
    EXPECT_EQ(ZTDisplay::instance()->holders(), 0u);
}

TEST_F(VideoWindowTest, TheSequenceIdTakesTheUpperHalfExactlyForTheGreaterNodeId)
{
    struct Case {
        uint8_t local;
        uint8_t peer;
        uint64_t sequence;
        const char* id;
    };
    const Case cases[] = {
        {0xEE, 0x11, 5, "bnd.seq.8000000000000005"},
        {0x11, 0xEE, 5, "bnd.seq.0000000000000005"},
        {0x42, 0x42, 5, "bnd.seq.0000000000000005"},
        {0x90, 0x10, 0xFFFFFFFFFFFFFFFEull, "bnd.seq.7ffffffffffffffe"},
    };
    for (const auto& c : cases) {
        const ZTRawName id = VideoWindow::binding_sequence_id(filled(c.local), filled(c.peer), c.sequence);
        EXPECT_EQ(id, raw(c.id)) << std::hex << int(c.local) << " " << int(c.peer);
    }
}

TEST_F(VideoWindowTest, WithoutThePeersRecordNothingIsPostedAndTheWindowGoes)
{
    const auto window = open();
    ASSERT_TRUE(window);
    EXPECT_EQ(last_result, -1);
    EXPECT_TRUE(goes(window)) << "a window that never bound closes on the shell's close request";
    EXPECT_EQ(count(engine_cmd_bind), 0u);
    for (const auto& call : engine.calls())
        EXPECT_NE(call.code, 0x5400u);
    EXPECT_EQ(ZTDisplay::instance()->holders(), 0u);
}

TEST_F(VideoWindowTest, TheOverlayFollowsTheConnectionAndTheControlsTheCapabilities)
{
    announce();
    struct Case {
        int32_t caps;
        std::vector<bool> boxes; // screen, aspect, zoom, bcsh, peer
    };
    const Case cases[] = {
        {0, {true, false, false, false, true}},
        {4, {true, true, false, false, true}},
        {2, {true, true, true, false, true}},
        {7, {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capabilities " + std::to_string(c.caps));
        const auto window = open();
        ASSERT_EQ(last_result, 0);
        post(0x8106, session_desc(peer_node, 1, "Desk"));
        ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::buffering; }));
        EXPECT_EQ(text_of(*window, "connect_status"), "Buffering...");
        EXPECT_EQ(text_of(*window, "user_name_label"), "Bert / Desk");
        // The audio stream alone changes nothing; the video stream plays.
        post(0x140C, stream_desc("stream.00000001", 7));
        post(0x140C, stream_desc("stream.40000001", c.caps));
        ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }));
        EXPECT_EQ(window->stream_caps(), static_cast<uint32_t>(c.caps));
        EXPECT_FALSE(shown(*window, "logo_overlay"));
        const std::vector<bool> boxes = {shown(*window, "screen_box"), shown(*window, "aspect_box"),
                                         shown(*window, "zoom_box"), shown(*window, "bcsh_box"),
                                         shown(*window, "peer_box")};
        EXPECT_EQ(boxes, c.boxes);

        // A delete request while playing: "Disconnecting...", one unbind,
        // and the window waits for the core's end.
        const size_t unbinds = count(engine_cmd_unbind);
        window->close();
        ASSERT_TRUE(commands_reach(engine_cmd_unbind, unbinds + 1));
        EXPECT_EQ(text_of(*window, "connect_status"), "Disconnecting...");
        EXPECT_TRUE(shown(*window, "logo_overlay"));
        EXPECT_FALSE(shown(*window, "screen_box"));
        window_test::settle();
        EXPECT_TRUE(window->get_visible());
        post(0x810A, own_desc());
        EXPECT_TRUE(goes(window));
        EXPECT_EQ(count(engine_cmd_unbind), unbinds + 1) << "one unbind";
    }
}

// What the streamer announces while its window is open reaches the window:
// its new name at once, and its new picture right after it once the
// window's pace lets it (a peer is drawn again at most once an interval),
// so the last change is what shows.
TEST_F(VideoWindowTest, TheStreamersNewNameAndPictureReachTheWindow)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    post(0x8102, Payload(280).id(0, peer_node).id(136, "node.userid.field").put<uint64_t>(272, 6).text(280, "Bertha"));
    ASSERT_TRUE(wait_until([&] { return text_of(*window, "under_name_label") == "Bertha"; }));

    auto green = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 64, 64);
    green->fill(0x00ff00ff);
    gchar* data = nullptr;
    gsize size = 0;
    green->save_to_buffer(data, size, "png");
    const std::string png(data, data + size);
    g_free(data);
    post(0x8102,
         Payload(280).id(0, peer_node).id(136, "node.avatar.field").put<uint64_t>(272, png.size()).text(280, png));
    auto* avatar = dynamic_cast<Gtk::Image*>(by_id(*window, "avatar_image"));
    ASSERT_TRUE(avatar);
    EXPECT_TRUE(wait_until([&] {
        const auto shown = avatar->get_pixbuf();
        if (!shown)
            return false;
        const guint8* middle = shown->get_pixels() + shown->get_height() / 2 * shown->get_rowstride() +
                               shown->get_width() / 2 * shown->get_n_channels();
        return middle[0] == 0 && middle[1] == 0xff && middle[2] == 0;
    })) << "the picture never showed";
}

// A PNG of one colour, side x side, as a peer would announce it.
std::string solid_png(int side, uint32_t rgb)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, side, side);
    picture->fill(rgb << 8 | 0xff);
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, "png");
    std::string png(data, data + size);
    g_free(data);
    return png;
}

uint32_t middle_of(const Glib::RefPtr<Gdk::Pixbuf>& shown)
{
    if (!shown)
        return 0xffffffff;
    const guint8* middle = shown->get_pixels() + shown->get_height() / 2 * shown->get_rowstride() +
                           shown->get_width() / 2 * shown->get_n_channels();
    return uint32_t(middle[0] << 16 | middle[1] << 8 | middle[2]);
}

// A watched streamer that changes its picture every few milliseconds, with
// its video window and its information window open: each window asks the
// decoder for the streamer's picture at most once an interval and draws it
// at most once an interval, the video window's overlay is not restyled for
// it, and both end with the last picture. The bounds follow from the pace
// over the time the case measured, whatever the machine's speed.
TEST_F(VideoWindowTest, AStreamerChangingItsPictureIsDrawnAtMostOnceAnIntervalAndEndsWithTheLast)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    const auto information = IncomingWindowsManager::instance()->create_window(
        handle(), "Information", raw(peer_node), raw(channel), statistic_kind_information);
    ASSERT_TRUE(information);
    auto* avatar = dynamic_cast<Gtk::Image*>(by_id(*window, "avatar_image"));
    auto* control = dynamic_cast<Gtk::Image*>(by_id(*window, "screen_image"));
    ASSERT_TRUE(avatar && control && information->icon_image);
    window_test::settle();

    // Every picture set: the avatar and the information window's picture
    // for a drawing, a control's picture for a restyle; and every picture
    // of the streamer the decoder finished.
    int avatar_drawn = 0;
    int information_drawn = 0;
    int restyled = 0;
    int decoded = 0;
    avatar->property_pixbuf().signal_changed().connect([&] { ++avatar_drawn; });
    information->icon_image->property_pixbuf().signal_changed().connect([&] { ++information_drawn; });
    control->property_pixbuf().signal_changed().connect([&] { ++restyled; });
    sigc::connection told = AvatarDecoder::instance().signal_decoded().connect(
        [&](const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>&) { decoded += node == raw(peer_node); });

    const auto avatar_field = [&](const std::string& png) {
        post(0x8102,
             Payload(280).id(0, peer_node).id(136, "node.avatar.field").put<uint64_t>(272, png.size()).text(280, png));
    };
    const std::string pictures[] = {solid_png(256, 0xff0000), solid_png(256, 0x0000ff), solid_png(256, 0xffff00)};
    const std::string last = solid_png(256, 0x00ff00);
    const auto context = Glib::MainContext::get_default();
    const auto started = std::chrono::steady_clock::now();
    // Two seconds of changes, one every 5 ms, with the main loop running.
    for (int i = 0; std::chrono::steady_clock::now() - started < std::chrono::seconds(2); ++i) {
        avatar_field(pictures[i % 3]);
        auto tick = Glib::signal_timeout().connect([] { return false; }, 5);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < until)
            context->iteration(true);
        tick.disconnect();
    }
    avatar_field(last);
    EXPECT_TRUE(wait_until([&] { return middle_of(avatar->get_pixbuf()) == 0x00ff00; }))
        << "the video window never showed the last picture";
    EXPECT_TRUE(wait_until([&] { return middle_of(information->icon_image->get_pixbuf()) == 0x00ff00; }))
        << "the information window never showed the last picture";
    // What is still due within an interval of the last drawing.
    wait_until([] { return false; }, std::chrono::seconds(1));
    window_test::settle();
    told.disconnect();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

    // A window draws at most once an interval; its asks, each of which
    // may have one picture decoded, are paced alike: two windows. One
    // more for the pace's clock, which counts whole milliseconds.
    const int intervals = int(ms / double(avatar_redraw_interval_ms)) + 2;
    SCOPED_TRACE(std::to_string(ms) + " ms");
    EXPECT_GE(avatar_drawn, 1);
    EXPECT_LE(avatar_drawn, intervals);
    EXPECT_GE(information_drawn, 1);
    EXPECT_LE(information_drawn, intervals);
    EXPECT_GE(decoded, 1);
    EXPECT_LE(decoded, 2 * intervals);
    EXPECT_EQ(restyled, 0) << "the streamer's pictures restyled the overlay";
    EXPECT_EQ(middle_of(avatar->get_pixbuf()), 0x00ff00u);
    EXPECT_EQ(middle_of(information->icon_image->get_pixbuf()), 0x00ff00u);
    information->hide();
}

// The video stream's start may be reported before the streamer's
// connection (the core sends them from different threads): the window
// plays all the same, and the connection's report then only names the
// binding.
TEST_F(VideoWindowTest, AVideoStreamReportedBeforeTheStreamersConnectionPlays)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    post(0x140C, stream_desc("stream.40000001", 4));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }))
        << "state " << window->connect_state();
    post(0x8106, session_desc(peer_node, 1, "Desk"));
    ASSERT_TRUE(wait_until([&] { return text_of(*window, "user_name_label") == "Bert / Desk"; }));
    window_test::settle();
    EXPECT_EQ(window->connect_state(), VideoWindow::playing);
    EXPECT_FALSE(shown(*window, "logo_overlay")) << "\"" << text_of(*window, "connect_status") << "\" over the picture";
    EXPECT_TRUE(shown(*window, "screen_box"));
    EXPECT_TRUE(shown(*window, "aspect_box"));
}

TEST_F(VideoWindowTest, ReportsReachTheWindowWhileItsConnectPictureSpinsOnSlowFrames)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    // The connect picture spins while connecting; with frames longer than
    // the frame interval the next frame is always due.
    auto slow = window_test::slow_frames(*window);
    post(0x8106, session_desc(peer_node, 1, "Desk"));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::buffering; }))
        << "waited for the streamer's connection to reach the window";
    slow.disconnect();
    EXPECT_EQ(text_of(*window, "connect_status"), "Buffering...");
}

TEST_F(VideoWindowTest, ADeleteRequestWhileConnectingUnbindsAndLeavesTheText)
{
    announce();
    const auto window = open();
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    window->close();
    ASSERT_TRUE(commands_reach(engine_cmd_unbind, 1));
    window_test::settle();
    EXPECT_EQ(text_of(*window, "connect_status"), "Connecting...");
    EXPECT_TRUE(window->get_visible()) << "the binding's end is still to come";
    EXPECT_EQ(window->connect_state(), VideoWindow::connecting);
    post(0x8109, own_desc());
    post(0x810A, own_desc());
    EXPECT_TRUE(goes(window));
    EXPECT_EQ(count(engine_cmd_unbind), 1u);
}

TEST_F(VideoWindowTest, EveryEndingReportClosesTheWindowWithItsStatisticsWindowAndReleasesTheHold)
{
    announce();
    struct Case {
        const char* name;
        std::function<void()> report;
    };
    const std::vector<Case> cases = {
        {"bind closed", [this] { post(0x810A, own_desc()); }},
        {"bind refused", [this] { post(0x8107, own_desc()); }},
        {"peer broadcast stopped", [] { post(0x810C, session_desc(peer_node, 1)); }},
        {"daemon stopping", [] { std::thread([] { ZTDeam::instance()->notify_stopping(); }).join(); }},
        // Last: the peer's session goes with its only endpoint.
        {"node gone", [] { post(0x8104, Payload(420).id(0, peer_node).id(136, "ep1")); }},
    };
    size_t binds = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = open();
        ASSERT_EQ(last_result, 0);
        ASSERT_TRUE(commands_reach(engine_cmd_bind, ++binds));
        EXPECT_EQ(ZTDisplay::instance()->holders(), 1u);
        const auto statistics = create_window<StatisticWindow>(handle(), window);
        ASSERT_EQ(show_window<StatisticWindow>(handle(), statistics), 0);
        c.report();
        EXPECT_TRUE(goes(window));
        EXPECT_FALSE(statistics->get_visible());
        EXPECT_EQ(ZTDisplay::instance()->holders(), 0u);
    }
    EXPECT_EQ(count(engine_cmd_bind), cases.size());
}

// A window that ends without its binding's end (here the streamer's
// broadcast stopped; a minute without pictures and the streamer's leaving
// do the same) leaves that end on its way, against a streamer that does not
// answer for up to its silence limit. The window of the next click plays on
// when it comes, and ends with its own binding's end.
TEST_F(VideoWindowTest, TheLateEndOfAnEarlierWindowsBindingLeavesTheNewWindowPlaying)
{
    announce();
    const auto earlier = open();
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    const ZTRawName old_sequence = bound_sequence();
    const Payload old_binding = own_desc();
    post(0x810C, old_binding);
    ASSERT_TRUE(goes(earlier));

    const auto window = open();
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 2));
    ASSERT_NE(bound_sequence(), old_sequence) << "each binding has an id of its own";
    post(0x8106, own_desc());
    post(0x140C, stream_desc("stream.40000001", 7));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }));

    // Every end report of the earlier binding, in the order an end brings
    // them, and the two a peer's answer ends it with.
    const size_t unbinds = count(engine_cmd_unbind);
    for (const uint32_t report : {0x8109u, 0x810Au, 0x8107u, 0x8108u})
        post(report, old_binding);
    window_test::settle();
    EXPECT_TRUE(window->get_visible()) << "an earlier binding's end ended the new window";
    EXPECT_EQ(window->connect_state(), VideoWindow::playing);
    EXPECT_FALSE(shown(*window, "logo_overlay"));
    EXPECT_EQ(count(engine_cmd_unbind), unbinds) << "the new binding was let go";
    EXPECT_EQ(count(engine_cmd_bind), 2u);
    EXPECT_EQ(ZTDisplay::instance()->holders(), 1u);

    post(0x810A, own_desc());
    EXPECT_TRUE(goes(window));
    EXPECT_EQ(ZTDisplay::instance()->holders(), 0u);
}

TEST_F(VideoWindowTest, AFailedBindingIsBoundAgainUntilItsDeadlineThenTheWindowCloses)
{
    announce();
    const auto window = open();
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    // Failures within the window's ten seconds (kept ahead here: a slow
    // machine must not reach it while the test runs): unbind, bind again.
    window->bind_deadline = nettime_mono_ns() / 1000000 + 3600 * 1000;
    for (size_t failure = 1; failure <= 3; ++failure) {
        post(0x8108, own_desc());
        ASSERT_TRUE(commands_reach(engine_cmd_unbind, failure));
        ASSERT_TRUE(commands_reach(engine_cmd_bind, failure + 1));
        EXPECT_TRUE(window->get_visible());
        EXPECT_EQ(window->connect_state(), VideoWindow::connecting) << "the state stays during the retries";
    }
    // One at the deadline closes it.
    window->bind_deadline = nettime_mono_ns() / 1000000;
    post(0x8108, own_desc());
    EXPECT_TRUE(goes(window));
    window_test::settle();
    EXPECT_EQ(count(engine_cmd_bind), 4u);
}

TEST_F(VideoWindowTest, ADeleteRequestBetweenAFailureAndItsRetryClosesWithoutBindingAgain)
{
    announce();
    const auto window = open();
    ASSERT_TRUE(commands_reach(engine_cmd_bind, 1));
    window->bind_deadline = nettime_mono_ns() / 1000000 + 3600 * 1000;
    // The retry waits longer than any machine takes to bring the delete
    // request: it comes between the failure and the retry.
    VideoWindow::set_rebind_delay_for_test(3600 * 1000);
    struct Restore {
        ~Restore() { VideoWindow::set_rebind_delay_for_test(0); }
    } restore;
    post(0x8108, own_desc());
    ASSERT_TRUE(commands_reach(engine_cmd_unbind, 1));
    ASSERT_TRUE(window->rebind_waiting()) << "the failure arms the retry";
    window->close();
    EXPECT_TRUE(goes(window)) << "no binding is outstanding: nothing else would end the window";
    EXPECT_FALSE(window->rebind_waiting()) << "the delete request cancels the retry";
    window_test::settle();
    EXPECT_EQ(count(engine_cmd_bind), 1u);
}

TEST_F(VideoWindowTest, TheFirstCompleteReceivedModeStays)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    // The received picture's mode: the peer's mode of the receive block.
    const auto statistics = [](uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
        return Payload(736).id(4, channel).put<uint32_t>(680, w).put<uint32_t>(684, h).put<uint32_t>(688, num)
            .put<uint32_t>(692, den);
    };
    const auto mode_is = [&](uint32_t w, uint32_t h) {
        return wait_until([&] { return window->video_mode().width == w && window->video_mode().height == h; });
    };
    post(0x1408, statistics(1920, 0, 30, 1));
    EXPECT_TRUE(mode_is(1920, 0)) << "an incomplete mode is taken";
    post(0x1408, statistics(1920, 1080, 0xFFFFFFFF, 1));
    EXPECT_TRUE(mode_is(1920, 1080));
    post(0x1408, statistics(1080, 1920, 30, 1));
    EXPECT_TRUE(mode_is(1080, 1920));
    // Complete now: a later mode does not replace it. The rotation report
    // posted after it tells when it was handled.
    post(0x1408, statistics(1280, 720, 60, 1));
    post(0x1410, Payload(140).id(0, "stream.40000001").put<int32_t>(136, 2));
    ASSERT_TRUE(wait_until([&] { return window->rotation() == 2; }));
    EXPECT_EQ(window->video_mode().width, 1080u);
    EXPECT_EQ(window->video_mode().height, 1920u);
    EXPECT_EQ(window->video_mode().rate_num, 30u);
}

}  // namespace

TEST_F(VideoWindowTest, ThePictureIsScaledOnlyOnceTheReceivedModeIsComplete)
{
    announce();
    const auto window = open();
    ASSERT_EQ(last_result, 0);
    const auto scale_calls = [&] {
        std::vector<std::vector<uint8_t>> found;
        for (const auto& call : engine.calls())
            if (call.code == 0x543B)
                found.push_back(call.request);
        return found;
    };
    const auto statistics = [](uint32_t w, uint32_t h) {
        return Payload(736).id(4, channel).put<uint32_t>(680, w).put<uint32_t>(684, h).put<uint32_t>(688, 30)
            .put<uint32_t>(692, 1);
    };
    // A stream the sink scales, before any mode and with a zero side: no
    // factors (a ratio over an unknown side is no picture size).
    post(0x8106, session_desc(peer_node, 1));
    post(0x140C, stream_desc("stream.40000001", 2));
    ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }));
    post(0x1408, statistics(1920, 0));
    post(0x1410, Payload(140).id(0, "stream.40000001").put<int32_t>(136, 1));
    ASSERT_TRUE(wait_until([&] { return window->rotation() == 1; }));
    EXPECT_TRUE(scale_calls().empty());

    post(0x1408, statistics(1920, 1080));
    ASSERT_TRUE(wait_until([&] { return !scale_calls().empty(); })) << "waited for the scale factors";
    const auto request = scale_calls().back();
    ASSERT_EQ(request.size(), 16u);
    double factors[2];
    std::memcpy(factors, request.data(), sizeof factors);
    for (const double f : factors) {
        EXPECT_TRUE(std::isfinite(f)) << f;
        EXPECT_GT(f, 0.0);
    }
}

namespace {

// Where the window's GTK object went: the thread that disposed of it.
struct Finalized {
    std::mutex mutex;
    bool done = false;
    std::thread::id on;

    GObject* watched = nullptr;

    void watch(Gtk::Window& window)
    {
        watched = G_OBJECT(window.gobj());
        g_object_weak_ref(watched, &Finalized::notify, this);
    }
    // A test that ends early (a failed assertion) leaves the window to the
    // fixture's tear-down: it must not tell a watcher that is gone.
    ~Finalized()
    {
        if (watched && !is_done())
            g_object_weak_unref(watched, &Finalized::notify, this);
    }
    bool is_done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    static void notify(gpointer data, GObject*)
    {
        auto* self = static_cast<Finalized*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->done = true;
        self->on = std::this_thread::get_id();
    }
};

TEST_F(VideoWindowTest, ALastReferenceDroppedOnAServiceThreadIsReleasedOnTheGuiThread)
{
    auto window = create_window<VideoWindow>(handle(), {});
    ASSERT_TRUE(window);
    Finalized finalized;
    finalized.watch(*window);
    std::thread service([held = std::move(window)]() mutable { held.reset(); });
    service.join();
    EXPECT_FALSE(finalized.is_done()) << "destroyed on the service thread";
    ASSERT_TRUE(wait_until([&] { return finalized.is_done(); })) << "waited for the GUI thread to destroy it";
    EXPECT_EQ(finalized.on, std::this_thread::get_id());
}

TEST_F(VideoWindowTest, WindowsHiddenWhileReportsStreamAreDestroyedOnTheGuiThread)
{
    announce();
    std::atomic<bool> streaming{true};
    // Statistics and rotation reports without pause: the centre calls the
    // listeners on copies of its list all the while.
    // Stopped and joined however the test ends (a failed assertion returns
    // early, and a joinable thread would end the program).
    struct Joined {
        std::atomic<bool>& streaming;
        std::thread thread;
        ~Joined()
        {
            streaming = false;
            if (thread.joinable())
                thread.join();
        }
    } reports{streaming, std::thread([&] {
        const Payload statistics = Payload(736).id(4, channel).put<uint32_t>(680, 640).put<uint32_t>(684, 360);
        const Payload rotation = Payload(140).id(0, "stream.40000001").put<int32_t>(136, 1);
        while (streaming.load()) {
            deam_post_event(0x1408, statistics.bytes.data(), statistics.bytes.size());
            deam_post_event(0x1410, rotation.bytes.data(), rotation.bytes.size());
            // A stream, not a flood: on a starved machine an unpaced writer
            // queues faster than the centre delivers, and a new window's
            // first report waits behind all of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    })};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto window = open();
        ASSERT_EQ(last_result, 0);
        Finalized finalized;
        finalized.watch(*window);
        ASSERT_TRUE(wait_until([&] { return window->rotation() == 1; })) << "waited for the reports to reach it";
        window->hide();
        window.reset();
        ASSERT_TRUE(wait_until([&] { return finalized.is_done(); })) << "waited for the window to be destroyed";
        EXPECT_EQ(finalized.on, std::this_thread::get_id());
    }
}

}  // namespace
