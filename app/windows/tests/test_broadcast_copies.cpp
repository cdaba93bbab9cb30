// labels: network copies
// A multichannel broadcast between two copies of the program: A starts
// eight channels from its side menu, B sees the marker on A's tile, picks
// a channel and watches it; A follows the channel and stops the broadcast,
// and B's user hears of the channel's end once. After a broadcast that had
// a viewer, both copies stream point to point again, and A broadcasts again.
#include <cstdio>
#include <string>
#include <tuple>

#include "program_copy_fixture.h"

namespace {

using namespace program_copies;
using copies::Copy;
using copies::Screen;
using copies::Widget;

const std::string description = "Multichannel streamer / HD quality / 8 channel(s)";

// The avatar picture of the tile whose name band reads `name` in the main
// window, and the multichannel marker in its corner when it shows one.
struct TileIcons {
    const Widget* avatar = nullptr;
    const Widget* marker = nullptr;
};

TileIcons tile_icons(const Screen& s, const std::string& name)
{
    TileIcons icons;
    const Widget* band = s.find("label", name, main_title);
    if (!band)
        return icons;
    const auto inside = [](const Widget& outer, int x, int y) {
        return outer.x <= x && x < outer.x + outer.width && outer.y <= y && y < outer.y + outer.height;
    };
    for (const Widget& w : s.widgets)
        if (w.window == main_title && w.id == "icon" && inside(w, band->x + band->width / 2, band->y) &&
            (!icons.avatar || w.width > icons.avatar->width))
            icons.avatar = &w;
    if (!icons.avatar)
        return icons;
    for (const Widget& w : s.widgets)
        if (w.window == main_title && w.id == "icon" && &w != icons.avatar && w.width > 0 &&
            w.width == w.height && w.width * 4 <= icons.avatar->width && inside(*icons.avatar, w.x, w.y) &&
            inside(*icons.avatar, w.x + w.width - 1, w.y + w.height - 1) &&
            w.x + w.width / 2 > icons.avatar->x + icons.avatar->width / 2 &&
            w.y + w.height / 2 < icons.avatar->y + icons.avatar->height / 2)
            icons.marker = &w;
    return icons;
}

// "HH:MM:SS" in seconds; -1 for anything else.
long seconds_of(const std::string& text)
{
    int h = 0;
    int m = 0;
    int s = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &end) != 3)
        return -1;
    return h * 3600L + m * 60L + s;
}

// The title of the showing statistics window (the one with a connected
// time), empty when none shows.
std::string statistics_title(const Screen& s)
{
    for (const Widget& w : s.windows)
        if (s.find("label", "Connected time", w.window))
            return w.window;
    return {};
}

class BroadcastCopies : public ProgramCopyTest {
protected:
    // Starts A and B past their licence agreements.
    void start_both() { std::tie(a_, b_) = start_pair(); }

    // The viewer's click on the broadcasting streamer's tile, the channel
    // list's first channel and Connect: the channel plays in the viewer's
    // video window.
    void join_first_channel(Copy& viewer, const std::string& streamer)
    {
        ASSERT_TRUE(viewer.wait_screen([&](const Screen& s) { return tile_icons(s, streamer).marker != nullptr; }))
            << streamer << "'s tile in " << viewer.name() << " never showed the multichannel marker\n"
            << rig_->logs();
        click_tile(viewer, streamer);
        press(viewer, "Channels list", "Connect");
        expect_picture(viewer, streamer);
    }

    // Closes the viewer's video window of the streamer, as its user does,
    // and waits until it has gone.
    void close_video(Copy& viewer, const std::string& streamer)
    {
        const unsigned long video = video_window_id(viewer, streamer);
        ASSERT_NE(video, 0u) << viewer.name() << "'s video window left by itself\n" << rig_->logs();
        ASSERT_TRUE(viewer.close_window(video));
        ASSERT_TRUE(viewer.wait_screen([&](const Screen& s) { return !video_window(s, streamer); }))
            << viewer.name() << "'s video window stayed after closing\n"
            << rig_->logs();
    }

    Copy* a_ = nullptr;
    Copy* b_ = nullptr;
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");
};

TEST_F(BroadcastCopies, EightChannelsAreWatchedFollowedAndStopped)
{
    start_both();
    ASSERT_FALSE(HasFailure());
    Copy& a = *a_;
    Copy& b = *b_;
    const auto before = b.wait_screen([&](const Screen& s) { return tile_icons(s, a_user).avatar != nullptr; });
    ASSERT_TRUE(before) << "no avatar on A's tile in B\n" << rig_->logs();
    EXPECT_FALSE(tile_icons(*before, a_user).marker) << "A's tile showed the marker before any broadcast";

    // A: the side menu's entry, eight channels, start.
    const auto sockets = udp_sockets(rig_->rig(), 0);
    ASSERT_FALSE(sockets.empty()) << "A's core has no socket open";
    ASSERT_EQ(start_broadcast(a, 1), description);

    // The core restarts once and the broadcast starts: the notice, the
    // totals window titled with the broadcast's description.
    ASSERT_TRUE(a.wait_screen([](const Screen& s) { return s.window(description) != nullptr; }))
        << "A opened no totals window\n"
        << rig_->logs();
    ASSERT_TRUE(copies::wait_for([&] {
        return lines_with(a.notifications_log(), {"Notify", "Live broadcast is started. " + description}) > 0;
    })) << "A gave no notice of the start\n"
        << rig_->logs();

    for (const auto& socket : udp_sockets(rig_->rig(), 0))
        EXPECT_EQ(sockets.count(socket), 0u) << "A's core did not restart: socket " << socket << " stayed open";

    // B: the marker on A's tile; a click lists the eight channels.
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return tile_icons(s, a_user).marker != nullptr; }))
        << "A's tile in B never showed the multichannel marker\n"
        << rig_->logs();
    // Moving pictures on A's screen: the megabyte B awaits comes in
    // seconds, not in the minute a still screen takes.
    copies::Group moving;
    ASSERT_TRUE(a.show_moving_pictures(moving));
    click_tile(b, a_user);
    std::string output;
    act(b, "Channels list", "combo-box", "Channel 1", {"items"}, &output);
    std::string expected;
    for (int i = 1; i <= 8; ++i)
        expected += "Channel " + std::to_string(i) + "\n";
    EXPECT_EQ(output, expected) << "the channels B was offered";
    act(b, "Channels list", "combo-box", "Channel 1", {"select", "2"});
    ASSERT_TRUE(b.wait_screen([](const Screen& s) { return s.find("combo-box", "Channel 3", "Channels list"); }))
        << rig_->logs();
    press(b, "Channels list", "Connect");

    // Channel 3 plays in B's video window; A tells of the viewer.
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return video_window(s, a_user) != nullptr; }))
        << "B opened no video window for " << a_user << "\n"
        << rig_->logs();
    ASSERT_TRUE(copies::wait_for([&] {
        return lines_with(a.notifications_log(), {"Notify", "User '" + b_user + "' connected. Source: Channel 3"}) ==
               1;
    })) << "A did not tell of " << b_user << " on Channel 3\n"
        << rig_->logs();
    // A's screen in B's window: not a picture of one colour.
    expect_picture(b, a_user);

    // A's totals: one connected node and a bit rate.
    std::string last;
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) {
        const Widget* nodes = value_beside(s, description, "Connected nodes");
        const Widget* bitrate = value_beside(s, description, "Total bitrate");
        last = (nodes ? nodes->text : "(none)") + " nodes, " + (bitrate ? bitrate->text : "(none)");
        return nodes && nodes->text == "1" && bitrate && bitrate->text.find("bit/sec") != std::string::npos &&
               bitrate->text.rfind("0 ", 0) != 0;
    })) << "A's totals never showed one node and a bit rate (last: " << last << ")\n"
        << rig_->logs();

    // A follows Channel 3: its statistics window counts the connected time
    // up, record by record. Four readings of it, a second apart at most.
    act(a, description, "combo-box", "Channel 1", {"select", "2"});
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.find("combo-box", "Channel 3", description); }))
        << rig_->logs();
    press(a, description, "Information");
    std::vector<long> times;
    const bool counted = copies::wait_for(
        [&] {
            const auto s = a.screen();
            if (!s)
                return false;
            const std::string title = statistics_title(*s);
            const Widget* source = value_beside(*s, title, "Source");
            const Widget* time = value_beside(*s, title, "Connected time");
            if (!source || source->text != "Channel 3" || !time)
                return false;
            const long now = seconds_of(time->text);
            if (now >= 0 && (times.empty() || now != times.back()))
                times.push_back(now);
            return times.size() >= 4;
        },
        copies::hang_deadline, std::chrono::seconds(1));
    std::string seen;
    for (long t : times)
        seen += " " + std::to_string(t);
    ASSERT_TRUE(counted) << "A's statistics window for Channel 3 did not update (connected times:" << seen << ")\n"
                         << rig_->logs();
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << "connected times:" << seen;
    std::printf("connected times read on A:%s\n", seen.c_str());

    // A stops: B's window closes, A's windows close, A says so.
    press(a, description, "Stop broadcast");
    press(a, "Multichannel streamer", "Yes");
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return !s.window(description) && statistics_title(s).empty(); }))
        << "A's totals or statistics window stayed\n"
        << rig_->logs();
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return !video_window(s, a_user); }))
        << "B's video window stayed after the broadcast stopped\n"
        << rig_->logs();
    const std::string ended = "User '" + a_user + "' disconnected. Source: Channel 3";
    ASSERT_TRUE(copies::wait_for([&] { return lines_with(b.notifications_log(), {"Notify", ended}) >= 1; }))
        << "B's user was not told that A's channel ended\n"
        << rig_->logs();
    ASSERT_TRUE(copies::wait_for(
        [&] { return lines_with(a.notifications_log(), {"Notify", "Live broadcast is stopped"}) == 1; }))
        << "A gave no notice of the stop\n"
        << rig_->logs();
    EXPECT_EQ(lines_with(a.notifications_log(), {"Notify", "Live broadcast is started"}), 1)
        << "the broadcast started more than once\n"
        << a.notifications_log();
    // B learnt of the end twice over (A's drop of the binding, then the
    // broadcast's end), a fraction of a second apart: once told by now.
    EXPECT_EQ(lines_with(b.notifications_log(), {"Notify", ended}), 1) << b.notifications_log();
}

// A broadcast that had a viewer leaves both copies as they were: once A
// stops it, B's click on A's tile plays A's screen point to point, A's click
// on B's tile plays B's, and a second broadcast of A is watched again.
TEST_F(BroadcastCopies, AfterABroadcastWithAViewerBothCopiesStreamAgain)
{
    start_both();
    ASSERT_FALSE(HasFailure());
    Copy& a = *a_;
    Copy& b = *b_;
    copies::Group a_moving;
    ASSERT_TRUE(a.show_moving_pictures(a_moving));
    copies::Group b_moving;
    ASSERT_TRUE(b.show_moving_pictures(b_moving));

    const std::string four = start_broadcast(a, 0);
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.window(four) != nullptr; }))
        << "A opened no totals window\n"
        << rig_->logs();
    join_first_channel(b, a_user);
    ASSERT_FALSE(HasFailure());

    press(a, four, "Stop broadcast");
    press(a, "Multichannel streamer", "Yes");
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return !video_window(s, a_user); }))
        << "B's video window stayed after the broadcast stopped\n"
        << rig_->logs();
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) {
        const TileIcons icons = tile_icons(s, a_user);
        return icons.avatar && !icons.marker;
    })) << "A's tile in B kept the multichannel marker after the broadcast stopped\n"
        << rig_->logs();

    // A streams point to point as before the broadcast.
    click_tile(b, a_user);
    expect_picture(b, a_user);
    close_video(b, a_user);
    ASSERT_FALSE(HasFailure());

    // B, which watched the broadcast, is watched itself.
    click_tile(a, b_user);
    expect_picture(a, b_user);
    close_video(a, b_user);
    ASSERT_FALSE(HasFailure());

    // A second broadcast of A, watched again.
    ASSERT_EQ(start_broadcast(a, 0), four);
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.window(four) != nullptr; }))
        << "A opened no totals window for its second broadcast\n"
        << rig_->logs();
    join_first_channel(b, a_user);
}

} // namespace
