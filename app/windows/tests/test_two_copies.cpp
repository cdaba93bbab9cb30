// labels: network copies
// A viewer watches a streamer, each a copy of the program in a namespace
// of its own with its own display (copies_rig.h): the streamer shows a test
// card, the viewer's video area shows that card, its information window
// counts the connected time and the bit rate the wire carries, the
// streamer's incoming-connection window names the viewer, and closing the
// viewer's video window ends the binding on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "copies_rig.h"

#ifndef WINDOW_HARNESS
#error WINDOW_HARNESS names the harness program
#endif

namespace {

using copies::Copy;
using copies::Screen;
using copies::psnr;
using copies::quoted;

const std::string streamer_host = "copy-streamer";
const std::string viewer_host = "copy-viewer";
// A first run names its user after the host.
const std::string streamer_user = "Linux " + streamer_host;
const std::string viewer_user = "Linux " + viewer_host;
const std::string screen_size = "1280x800x24";

// "HH:MM:SS" in seconds; -1 for anything else ("N/A").
long seconds_of(const std::string& text)
{
    int h = 0;
    int m = 0;
    int s = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &rest) != 3)
        return -1;
    return h * 3600L + m * 60L + s;
}

// "1.25 Mbit/sec" and the like in bits per second; -1 for anything else.
double bits_of(const std::string& text)
{
    double number = 0;
    char unit[32] = {};
    if (std::sscanf(text.c_str(), "%lf %31s", &number, unit) != 2)
        return -1;
    const std::string u = unit;
    if (u == "bit/sec")
        return number;
    if (u == "kbit/sec")
        return number * 1e3;
    if (u == "Mbit/sec")
        return number * 1e6;
    if (u == "Gbit/sec")
        return number * 1e9;
    return -1;
}

class TwoCopies : public copies::CopiesTest {};

TEST_F(TwoCopies, ViewerWatchesStreamerAndClosingEndsTheBinding)
{
    Copy& streamer = rig_->add("streamer");
    Copy& viewer = rig_->add("viewer");
    ASSERT_EQ(streamer.start_display(screen_size), "");
    ASSERT_EQ(viewer.start_display(screen_size), "");

    // The test card: colour bars over a grey ramp, on the streamer's root
    // window, where its screen capture sees it.
    const auto card = rig_->folder() / "card.png";
    std::string output;
    ASSERT_TRUE(Copy::run_shell("/usr/bin/convert -size 160x400 xc:white xc:yellow xc:cyan xc:lime xc:magenta "
                                "xc:red xc:blue xc:black +append \\( -size 400x1280 gradient:gray10-gray90 "
                                "-rotate 90 \\) -append " +
                                    quoted(card) + " 2>&1",
                                &output))
        << output;
    // display sets the root window's background and ends with 1 on some
    // versions: the streamer's own screenshot tells whether the card is up.
    streamer.with_display({"/usr/bin/display", "-window", "root", card}, &output);
    const auto own = rig_->folder() / "streamer.png";
    ASSERT_TRUE(streamer.screenshot(own, &output)) << output;
    EXPECT_GE(psnr(card, own, &output), 40) << "the test card is not on the streamer's screen: " << output;

    ASSERT_TRUE(streamer.start({WINDOW_HARNESS, "streamer"}, streamer_host));
    ASSERT_TRUE(viewer.start({WINDOW_HARNESS, "viewer", streamer_user}, viewer_host));
    ASSERT_TRUE(streamer.wait_line("started")) << "the streamer's core did not start\n" << rig_->logs();
    ASSERT_TRUE(viewer.wait_line("started")) << "the viewer's core did not start\n" << rig_->logs();
    const auto opened = viewer.wait_line("video-window ");
    ASSERT_TRUE(opened) << "the viewer opened no video window for " << streamer_user << "\n" << rig_->logs();
    ASSERT_EQ(*opened, "video-window 0") << rig_->logs();
    const auto bound = streamer.wait_line("bound ");
    ASSERT_TRUE(bound) << "the streamer bound no viewer's channel\n" << rig_->logs();
    ASSERT_EQ(*bound, "bound " + viewer_user) << rig_->logs();

    // The information window opens over the video window (no window
    // manager places it): it moves aside first.
    const auto beside =
        viewer.wait_screen([](const Screen& s) { return s.window("statistic_window") && s.window("video_window"); });
    ASSERT_TRUE(beside) << "the viewer showed no video window with its information window\n" << rig_->logs();
    const copies::Widget* video = beside->window("video_window");
    ASSERT_TRUE(viewer.with_display({"xdotool", "windowmove", "--sync",
                                     std::to_string(beside->window("statistic_window")->xid),
                                     std::to_string(video->x + video->width), "0"},
                                    &output))
        << output;

    // The picture: the viewer's video area against the streamer's own
    // screenshot brought to the area's size, until the card is there. The
    // bars over the picture's top and bottom are left out of both.
    ASSERT_TRUE(streamer.screenshot(own, &output)) << output;
    const auto shot = rig_->folder() / "viewer.png";
    const auto area = rig_->folder() / "viewer-area.png";
    const auto sized = rig_->folder() / "streamer-sized.png";
    double measured = -1;
    std::string last;
    const bool matched = copies::wait_for([&] {
        const auto screen = viewer.screen();
        const copies::Widget* view = screen ? screen->widget("video_window", "video_view") : nullptr;
        if (!view || view->width < 16 || view->height < 16) {
            last = "no video area";
            return false;
        }
        int top = 0;
        int bottom = view->height;
        if (const copies::Widget* bar = screen->widget("video_window", "top_bar"))
            top = std::max(top, bar->y + bar->height - view->y);
        if (const copies::Widget* bar = screen->widget("video_window", "down_bar"))
            bottom = std::min(bottom, bar->y - view->y);
        if (bottom - top < 16) {
            last = "the bars cover the video area";
            return false;
        }
        const std::string size = std::to_string(view->width) + "x" + std::to_string(view->height);
        const std::string band = std::to_string(view->width) + "x" + std::to_string(bottom - top) + "+0+" +
                                 std::to_string(top);
        if (!viewer.screenshot(shot, &last) ||
            !Copy::run_shell("/usr/bin/convert " + quoted(shot) + " -crop " + size + "+" + std::to_string(view->x) +
                                 "+" + std::to_string(view->y) + " +repage -crop " + band + " +repage " +
                                 quoted(area) + " && /usr/bin/convert " + quoted(own) + " -resize " + size +
                                 "! -crop " + band + " +repage " + quoted(sized) + " 2>&1",
                             &last))
            return false;
        measured = psnr(sized, area, &last);
        last = "area " + size + " at " + std::to_string(view->x) + "," + std::to_string(view->y) + ", rows " +
               std::to_string(top) + " to " + std::to_string(bottom) + ": PSNR " + last;
        return measured >= 25;
    });
    ASSERT_TRUE(matched) << "the viewer's video area never matched the streamer's screen (awaited PSNR >= 25 dB; "
                         << last << ")\n"
                         << rig_->logs();
    std::printf("picture: %s\n", last.c_str());

    // Moving pictures for the bit rate: scrolling colour bars over part of
    // the streamer's screen keep the encoder busy.
    copies::Group moving;
    ASSERT_TRUE(moving.start({"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=4",
                              "is-live=true", "!", "video/x-raw,width=640,height=400,framerate=30/1", "!",
                              "videoconvert", "!", "ximagesink"},
                             {{"DISPLAY", streamer.display()}, {"XAUTHORITY", ""}}, streamer.dir() / "moving.log"));

    // The information window: a second of connected time per second, and
    // the bit rate of the wire. Each record the window shows is one second;
    // the viewer's veth counts what arrived over the same records.
    struct Sample {
        long connected;
        double bits;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Sample> samples;
    // The first two records after the pictures started moving are left
    // out: the encoder's rate is still climbing then.
    int settling = 2;
    long previous = -1;
    std::string info;
    const bool counted = copies::wait_for([&] {
        const auto screen = viewer.screen();
        const copies::Widget* time = screen ? screen->widget("statistic_window", "connected_value_label") : nullptr;
        const copies::Widget* rate = screen ? screen->widget("statistic_window", "bitrate_value_label") : nullptr;
        if (!time || !rate) {
            info = "no information window";
            return false;
        }
        info = time->text + ", " + rate->text;
        const long connected = seconds_of(time->text);
        if (connected < 0 || connected == previous)
            return false;
        previous = connected;
        if (settling-- > 0)
            return false;
        samples.push_back({connected, bits_of(rate->text), std::chrono::steady_clock::now()});
        return samples.back().connected - samples.front().connected >= 5;
    });
    ASSERT_TRUE(counted) << "the information window's connected time did not advance by five seconds (last: "
                         << info << ")\n"
                         << rig_->logs();
    // A single second may rightly show nothing (an encoder starved on a
    // busy machine): the records are judged together.
    for (size_t i = 1; i < samples.size(); ++i)
        EXPECT_GE(samples[i].bits, 0) << "record " << i << " shows no bit rate text";
    const double seconds = std::chrono::duration<double>(samples.back().at - samples.front().at).count();
    // A record a second: the shown time grew with the clock (within the
    // second a record can wait on a busy machine).
    EXPECT_NEAR(static_cast<double>(samples.back().connected - samples.front().connected), seconds, 1.0)
        << samples.size() << " records";

    // The bit rate: every record of the sampled seconds (the harness logs each
    // with the veth counter read when it came), summed, against the bytes
    // that arrived over the same records. A busy machine sends in bursts, so
    // the few records a screen read happens to catch say little on their own.
    struct Record {
        long long ms;
        double bits;
        long long wire;
    };
    std::vector<Record> all;
    std::vector<Record> records;
    for (const auto& line : viewer.lines_with("statistics ")) {
        Record r{};
        if (std::sscanf(line.c_str(), "statistics %lld %lf %lld", &r.ms, &r.bits, &r.wire) != 3)
            continue;
        all.push_back(r);
        if (r.ms / 1000 >= samples.front().connected && r.ms / 1000 <= samples.back().connected)
            records.push_back(r);
    }
    ASSERT_GE(records.size(), 4u) << "the harness logged too few records of the sampled seconds";
    ASSERT_GE(records.front().wire, 0) << "veth0's counter unread";
    double shown = 0;
    for (size_t i = 1; i < records.size(); ++i)
        shown += records[i].bits;
    const double wire = 8.0 * static_cast<double>(records.back().wire - records.front().wire);
    const double span = static_cast<double>(records.back().ms - records.front().ms) / 1000.0;
    std::printf("bit rate: shown %.0f bit/s over %zu records, wire %.0f bit/s over %.2f s\n", shown / span,
                records.size() - 1, wire / span, span);
    EXPECT_NEAR(shown, wire, 0.25 * wire) << "the records' bits against the viewer's veth bytes x 8";
    // What the window showed is what the records said (to the text's rounding).
    for (const Sample& sample : samples) {
        const bool logged = std::any_of(all.begin(), all.end(), [&](const Record& r) {
            return std::abs(r.bits - sample.bits) <= 0.01 * r.bits + 1000;
        });
        EXPECT_TRUE(logged) << "the window showed " << sample.bits << " bit/s, which no record said";
    }

    // The streamer's incoming-connection window names the viewer.
    const auto incoming = streamer.wait_screen([&](const Screen& s) {
        const copies::Widget* w = s.window("statistic_window");
        return w && w->text == viewer_user;
    });
    ASSERT_TRUE(incoming) << "the streamer showed no incoming-connection window titled " << viewer_user << "\n"
                          << rig_->logs();

    // Closing the video window ends the binding on the streamer, whose
    // window goes.
    const auto screen = viewer.screen();
    ASSERT_TRUE(screen && screen->window("video_window"));
    ASSERT_TRUE(viewer.close_window(screen->window("video_window")->xid));
    ASSERT_TRUE(viewer.wait_line("video-window-gone")) << "the video window stayed after closing\n" << rig_->logs();
    const auto unbound = streamer.wait_line("unbound ");
    ASSERT_TRUE(unbound) << "the streamer's binding did not end\n" << rig_->logs();
    EXPECT_EQ(*unbound, "unbound " + viewer_user);
    EXPECT_TRUE(streamer.wait_screen([](const Screen& s) { return !s.window("statistic_window"); }))
        << "the incoming-connection window stayed\n"
        << rig_->logs();
}

} // namespace
