// labels: network copies
// A viewer watches a streamer, each a copy of the program in a namespace
// of its own with its own display (copies_rig.h): the streamer shows a test
// card, the viewer's video area shows that card, its information window
// counts the connected time and the bit rate the wire carries, the
// streamer's incoming-connection window names the viewer, and closing the
// viewer's video window ends the binding on both sides. A viewer that draws
// through GL adjusts its picture of the streamer with its picture window. A
// streamer on a Wayland session mirrors the screen the desktop's portal
// shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../vararevidiz/tests/screencast_fixture.h"
#include "copies_rig.h"

#ifndef WINDOW_HARNESS
#error WINDOW_HARNESS names the harness program
#endif

namespace {

namespace fs = std::filesystem;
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

// The part of the viewer's video area the bars leave uncovered, in screen
// coordinates; nullopt (and why in *why) when there is none.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    std::string geometry() const
    {
        return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
               std::to_string(y);
    }
};
std::optional<Area> uncovered_video(const std::optional<Screen>& screen, std::string* why)
{
    const copies::Widget* view = screen ? screen->widget("video_window", "video_view") : nullptr;
    if (!view || view->width < 16 || view->height < 16) {
        *why = "no video area";
        return std::nullopt;
    }
    int top = view->y;
    int bottom = view->y + view->height;
    if (const copies::Widget* bar = screen->widget("video_window", "top_bar"))
        top = std::max(top, bar->y + bar->height);
    if (const copies::Widget* bar = screen->widget("video_window", "down_bar"))
        bottom = std::min(bottom, bar->y);
    if (bottom - top < 16) {
        *why = "the bars cover the video area";
        return std::nullopt;
    }
    return Area{view->x, top, view->width, bottom - top};
}

class TwoCopies : public copies::CopiesTest {
protected:
    // Draws the test card with ImageMagick (`drawing`: convert's arguments
    // before the file) and puts it on the streamer's root window, where its
    // screen capture sees it. The streamer's own screenshot.
    fs::path show_card(Copy& streamer, const std::string& drawing)
    {
        const auto card = rig_->folder() / "card.png";
        const auto own = rig_->folder() / "streamer.png";
        std::string output;
        EXPECT_TRUE(Copy::run_shell("/usr/bin/convert " + drawing + " " + quoted(card) + " 2>&1", &output))
            << output;
        // display sets the root window's background and ends with 1 on some
        // versions: the streamer's own screenshot tells whether the card is up.
        streamer.with_display({"/usr/bin/display", "-window", "root", card}, &output);
        EXPECT_TRUE(streamer.screenshot(own, &output)) << output;
        EXPECT_GE(psnr(card, own, &output), 40) << "the test card is not on the streamer's screen: " << output;
        return own;
    }

    // What the viewer's video window shows besides the picture (its texts
    // in view: the connecting screen's state, "Buffering..." when pictures
    // stopped) and the mean grey of the last look's area, for a failure:
    // the look's pictures stay in the rig's folder.
    std::string video_window_shows(Copy& viewer)
    {
        const auto screen = viewer.screen();
        if (!screen || !screen->window("video_window"))
            return "no video window";
        std::string texts;
        for (const copies::Widget& w : screen->widgets)
            if (w.window == "video_window" && !w.text.empty() && w.width > 0 && w.height > 0)
                texts += (texts.empty() ? "" : ", ") + w.id + " \"" + w.text + "\"";
        std::string output;
        const auto area = rig_->folder() / "viewer-area.png";
        const std::string grey =
            Copy::run_shell("/usr/bin/convert " + quoted(area) + " -colorspace gray -format '%[fx:mean]' info: 2>&1",
                            &output)
                ? output
                : "unread";
        return "the video window's texts: " + (texts.empty() ? std::string("none") : texts) +
               "; the area's mean grey " + grey + " (viewer.png, viewer-area.png and reference-sized.png in " +
               rig_->folder().string() + ")";
    }

    // Waits until the viewer's video area shows the picture `reference`
    // gives (asked again for each look; nullopt and why when it has none
    // now): each brought to the area's size, with the bars over the
    // picture's top and bottom left out of both, until their PSNR reaches
    // 25 dB. *last tells the last look.
    bool picture_matches(Copy& viewer, const std::function<std::optional<fs::path>(std::string*)>& reference,
                         std::string* last)
    {
        const auto shot = rig_->folder() / "viewer.png";
        const auto area = rig_->folder() / "viewer-area.png";
        const auto sized = rig_->folder() / "reference-sized.png";
        return copies::wait_for([&] {
            const auto screen = viewer.screen();
            const auto uncovered = uncovered_video(screen, last);
            if (!uncovered)
                return false;
            const copies::Widget* view = screen->widget("video_window", "video_view");
            const std::string size = std::to_string(view->width) + "x" + std::to_string(view->height);
            const std::string band = std::to_string(view->width) + "x" + std::to_string(uncovered->height) + "+0+" +
                                     std::to_string(uncovered->y - view->y);
            const auto picture = reference(last);
            if (!picture || !viewer.screenshot(shot, last) ||
                !Copy::run_shell("/usr/bin/convert " + quoted(shot) + " -crop " + uncovered->geometry() +
                                     " +repage " + quoted(area) + " && /usr/bin/convert " + quoted(*picture) +
                                     " -resize " + size + "! -crop " + band + " +repage " + quoted(sized) + " 2>&1",
                                 last))
                return false;
            const double measured = psnr(sized, area, last);
            *last = "area " + uncovered->geometry() + " of " + size + ": PSNR " + *last;
            return measured >= 25;
        });
    }

    // Waits until the viewer watches the streamer (its video window open on
    // the streamer's channel, bound there) and moves the information window,
    // which opens over the video window (no window manager places it), aside.
    void wait_watching(Copy& viewer, Copy& streamer)
    {
        ASSERT_TRUE(streamer.wait_line("started")) << "the streamer's core did not start\n" << rig_->logs();
        const auto opened = viewer.wait_line("video-window ");
        ASSERT_TRUE(opened) << "the viewer opened no video window for " << streamer_user << "\n" << rig_->logs();
        ASSERT_EQ(*opened, "video-window 0") << rig_->logs();
        const auto bound = streamer.wait_line("bound ");
        ASSERT_TRUE(bound) << "the streamer bound no viewer's channel\n" << rig_->logs();
        ASSERT_EQ(*bound, "bound " + viewer_user) << rig_->logs();
        const auto beside = viewer.wait_screen(
            [](const Screen& s) { return s.window("statistic_window") && s.window("video_window"); });
        ASSERT_TRUE(beside) << "the viewer showed no video window with its information window\n" << rig_->logs();
        const copies::Widget* video = beside->window("video_window");
        std::string output;
        ASSERT_TRUE(viewer.with_display({"xdotool", "windowmove", "--sync",
                                         std::to_string(beside->window("statistic_window")->xid),
                                         std::to_string(video->x + video->width), "0"},
                                        &output))
            << output;
    }
};

TEST_F(TwoCopies, ViewerWatchesStreamerAndClosingEndsTheBinding)
{
    Copy& streamer = rig_->add("streamer");
    Copy& viewer = rig_->add("viewer");
    ASSERT_EQ(streamer.start_display(screen_size), "");
    ASSERT_EQ(viewer.start_display(screen_size), "");

    // The test card: colour bars over a grey ramp.
    show_card(streamer, "-size 160x400 xc:white xc:yellow xc:cyan xc:lime xc:magenta xc:red xc:blue "
                                         "xc:black +append \\( -size 400x1280 gradient:gray10-gray90 -rotate 90 \\) "
                                         "-append");
    ASSERT_FALSE(HasFailure());

    ASSERT_TRUE(streamer.start({WINDOW_HARNESS, "streamer"}, streamer_host));
    ASSERT_TRUE(viewer.start({WINDOW_HARNESS, "viewer", streamer_user}, viewer_host));
    ASSERT_TRUE(viewer.wait_line("started")) << "the viewer's core did not start\n" << rig_->logs();
    ASSERT_NO_FATAL_FAILURE(wait_watching(viewer, streamer));

    // The picture: the viewer's video area against the streamer's own
    // screenshot, until the card is there. The streamer's screenshot is
    // taken again each time: its incoming connection's window opens over the
    // card once the viewer is bound, and is mirrored with it.
    const auto now = rig_->folder() / "streamer-now.png";
    std::string last;
    const bool matched = picture_matches(viewer, [&](std::string* why) {
        return streamer.screenshot(now, why) ? std::optional<fs::path>(now) : std::nullopt;
    }, &last);
    ASSERT_TRUE(matched) << "the viewer's video area never matched the streamer's screen (awaited PSNR >= 25 dB; "
                         << last << "; " << video_window_shows(viewer) << ")\n"
                         << rig_->logs();
    std::printf("picture: %s\n", last.c_str());

    // Moving pictures for the bit rate: scrolling colour bars over part of
    // the streamer's screen keep the encoder busy.
    copies::Group moving;
    ASSERT_TRUE(streamer.show_moving_pictures(moving));

    // The information window shows each of the binding's records, one a
    // second: the time since the binding was bound and the bits received in
    // the record's second. The harness logs each record with the bytes and
    // datagrams its veth had received when the record came: "statistics
    // <connected ms> <bits> <veth bytes> <veth datagrams>".
    struct Record {
        size_t place; // among the harness's lines
        long long ms;
        double bits;
        long long wire;
        long long datagrams;
    };
    const auto records = [&] {
        std::vector<Record> all;
        for (const auto& [place, line] : viewer.placed_lines_with("statistics ")) {
            Record r{place, 0, 0, 0, 0};
            if (std::sscanf(line.c_str(), "statistics %lld %lf %lld %lld", &r.ms, &r.bits, &r.wire, &r.datagrams) == 4)
                all.push_back(r);
        }
        return all;
    };
    struct Sample {
        long connected;
        double bits;
        size_t place; // the harness's lines before its answer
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
        samples.push_back({connected, bits_of(rate->text), viewer.lines_taken()});
        return samples.back().connected - samples.front().connected >= 5;
    });
    ASSERT_TRUE(counted) << "the information window's connected time did not advance by five seconds (last: "
                         << info << ")\n"
                         << rig_->logs();
    // A single second may rightly show nothing (an encoder starved on a
    // busy machine): the records are judged together.
    for (size_t i = 1; i < samples.size(); ++i)
        EXPECT_GE(samples[i].bits, 0) << "record " << i << " shows no bit rate text";
    ASSERT_TRUE(copies::wait_for([&] {
        const std::vector<Record> all = records();
        return !all.empty() && all.back().place >= samples.back().place;
    })) << "the harness logged no record after the last read\n"
        << rig_->logs();
    const std::vector<Record> all = records();
    ASSERT_GE(all.front().wire, 0) << "veth0's counter unread";

    // The time: each record's is later than the one before, and none runs
    // ahead of the clock. The harness's log gives the time each line was
    // said: a record was said after it was made, and its connected time
    // counts from a moment after the video window asked for the binding.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i].ms, all[i - 1].ms) << "record " << i << " of " << all.size();
    struct Said {
        double at; // seconds, the harness's clock
        long long ms;
    };
    double opening = -1;
    std::vector<Said> said;
    // The log is written just after each line: wait for it to hold them all.
    const bool logged = copies::wait_for([&] {
        opening = -1;
        said.clear();
        std::istringstream log(copies::read_file(viewer.dir() / "program.log"));
        for (std::string line; std::getline(log, line);) {
            Said r{0, 0};
            char word[32] = {};
            if (std::sscanf(line.c_str(), "%lf %31s", &r.at, word) != 2)
                continue;
            if (std::string(word) == "video-window-opening" && opening < 0)
                opening = r.at;
            else if (std::string(word) == "statistics" &&
                     std::sscanf(line.c_str(), "%*f statistics %lld", &r.ms) == 1)
                said.push_back(r);
        }
        return opening >= 0 && said.size() >= all.size();
    });
    EXPECT_TRUE(logged) << "the harness's log lacks the opening or the records (opening at " << opening << ", "
                        << said.size() << " records of " << all.size() << ")";
    for (const Said& r : said)
        // The log's times are to the millisecond.
        EXPECT_LE(static_cast<double>(r.ms), 1000.0 * (r.at - opening) + 1)
            << "a record said " << r.at - opening << " s after the video window opened counted " << r.ms
            << " ms of connected time";
    // What the window showed is the record the harness was handed next to
    // that read: the harness and the window take each record on the GUI
    // thread, one after the other in either order, so the window shows the
    // last record said before the read or the one before it, or the first
    // said after it. The time as the window rounds it (whole seconds, cut),
    // the bits to the text's rounding.
    for (const Sample& sample : samples) {
        const auto after = std::find_if(all.begin(), all.end(), [&](const Record& r) { return r.place >= sample.place; });
        const auto from = after - std::min<std::ptrdiff_t>(2, after - all.begin());
        const auto to = after == all.end() ? after : after + 1;
        const bool next_to_read = std::any_of(from, to, [&](const Record& r) {
            return r.ms / 1000 == sample.connected && std::abs(r.bits - sample.bits) <= 0.01 * r.bits + 1000;
        });
        EXPECT_TRUE(next_to_read) << "the window showed " << sample.connected << " s and " << sample.bits
                          << " bit/s, which no record next to that read said";
    }

    // The bits. The records count the media the viewer received, which had
    // crossed its veth before each record came: at every record, the bits
    // of all the records so far are at most the veth's bytes so far x 8.
    double so_far = 0;
    for (const Record& r : all) {
        so_far += r.bits;
        EXPECT_LE(so_far, 8.0 * static_cast<double>(r.wire))
            << "the records counted more bits than the viewer's veth received, by the record at " << r.ms << " ms";
    }
    // And they count what arrives, less what the wire carries besides the
    // media: each datagram's own headers (42 bytes of Ethernet, IP and UDP,
    // the 32-byte segment header, its padding and the frame records'
    // framing; 128 bytes covers them, 84 measured), which at a low rate (a
    // starved encoder sends small frames, the sound 50 small ones a second)
    // are a large part of it, and what the protocol sends again: at least
    // three quarters of the rest. Compared from the first sampled record on.
    // A record comes some time after its second ends, a time a busy machine
    // stretches, while the veth is read when it comes: the wire then holds
    // bytes that only later records count. That difference does not grow
    // with the records, so more records are taken, while the pictures keep
    // moving, until the share is reached.
    const auto first = std::find_if(all.begin(), all.end(),
                                    [&](const Record& r) { return r.ms / 1000 >= samples.front().connected; });
    ASSERT_NE(first, all.end());
    const size_t start = static_cast<size_t>(first - all.begin());
    std::string share;
    const bool reached = copies::wait_for([&] {
        const std::vector<Record> now = records();
        if (now.size() < start + 5)
            return false;
        double shown = 0;
        for (size_t i = start + 1; i < now.size(); ++i)
            shown += now[i].bits;
        const Record& a = now[start];
        const Record& b = now.back();
        const double wire = 8.0 * static_cast<double>(b.wire - a.wire);
        const double datagrams = static_cast<double>(b.datagrams - a.datagrams);
        const double span = static_cast<double>(b.ms - a.ms) / 1000.0;
        const double headers = 8.0 * 128.0 * datagrams;
        char text[256];
        std::snprintf(text, sizeof text,
                      "shown %.0f bit/s over %zu records, wire %.0f bit/s in %.0f datagrams over %.2f s",
                      shown / span, now.size() - 1 - start, wire / span, datagrams, span);
        share = text;
        return shown >= 0.75 * (wire - headers);
    });
    std::printf("bit rate: %s\n", share.c_str());
    EXPECT_TRUE(reached) << "the records' bits never reached three quarters of the viewer's veth bytes x 8, less 128 "
                            "bytes a datagram (last: "
                         << share << ")";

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

// A streamer on a Wayland session: its screens come from the desktop's
// screen-share portal (a mock on the copy's bus) as a PipeWire stream of a
// daemon of the test's own, which shows colour bars; its X display, as
// XWayland would, shows none of them. The viewer's video area shows the bars.
class PortalCopies : public TwoCopies {
protected:
    // The desktop's side, ended after the copies (TearDown), so that the
    // streamer's share is not taken away under it.
    mmfw_test::pipewire_server pipewire;
    mmfw_test::screen_node picture;
    mmfw_test::session_links links;
};

TEST_F(PortalCopies, ViewerWatchesAStreamerWhoseScreenComesFromThePortal)
{
    // The picture's size: the streamer's screen's shape, so that the
    // comparison's scaling keeps the bars' proportions.
    constexpr uint32_t width = 640, height = 400;
    ASSERT_TRUE(pipewire.start()) << pipewire.missing;
    ASSERT_TRUE(picture.start(width, height));
    uint32_t node = 0;
    ASSERT_TRUE(copies::wait_for([&] { return (node = pipewire.node_id(picture.name)) != 0; }))
        << "the node " << picture.name << " never appeared on the daemon";
    links.start(pipewire, picture.name);

    // The known picture: a frame of the same colour bars at the stream's
    // size, made by the same element.
    const auto bars = rig_->folder() / "bars.png";
    std::string output;
    ASSERT_TRUE(Copy::run_shell("gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=smpte100 ! video/x-raw,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    " ! videoconvert ! pngenc ! filesink location=" + quoted(bars) + " 2>&1",
                                &output))
        << output;

    Copy& streamer = rig_->add("streamer");
    Copy& viewer = rig_->add("viewer");
    ASSERT_EQ(streamer.start_display(screen_size), "");
    ASSERT_EQ(viewer.start_display(screen_size), "");
    streamer.set_environment("XDG_SESSION_TYPE", "wayland");
    streamer.add_bus_service(
        mmfw_test::mock_portal::command(mmfw_test::mock_portal::parameters(pipewire.socket, node, width, height, "grant")),
        "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(streamer.start({WINDOW_HARNESS, "streamer"}, streamer_host));
    ASSERT_TRUE(viewer.start({WINDOW_HARNESS, "viewer", streamer_user}, viewer_host));
    ASSERT_TRUE(viewer.wait_line("started")) << "the viewer's core did not start\n" << rig_->logs();
    ASSERT_NO_FATAL_FAILURE(wait_watching(viewer, streamer));

    std::string last;
    const bool matched = picture_matches(viewer, [&](std::string*) { return std::optional<fs::path>(bars); }, &last);
    ASSERT_TRUE(matched) << "the viewer's video area never showed the portal's colour bars (awaited PSNR >= 25 dB; "
                         << last << "; " << video_window_shows(viewer) << ")\n"
                         << rig_->logs();
    std::printf("picture: %s\n", last.c_str());
}

// Mean grey (0 to 1) of an area of a picture file; -1 when unread.
double mean_grey(const fs::path& picture, const Area& area, std::string* output)
{
    if (!Copy::run_shell("/usr/bin/convert " + quoted(picture) + " -crop " + area.geometry() +
                             " +repage -colorspace gray -format '%[fx:mean]' info: 2>&1",
                         output))
        return -1;
    double mean = -1;
    return std::sscanf(output->c_str(), "%lf", &mean) == 1 ? mean : -1;
}

// The grey of the picture's left and right halves, each read from a patch
// at the middle of its half of the area (a tenth of the area's width, a
// fifth of its height): inside a picture shown whole or letterboxed, and
// beside the streamer's incoming-connection window, which opens over the
// middle of its screen.
struct Halves {
    double left = -1;
    double right = -1;
    double mean() const { return (left + right) / 2; }
    std::string text() const { return "left " + std::to_string(left) + ", right " + std::to_string(right); }
};
Halves halves_of(const fs::path& picture, const Area& area, std::string* output)
{
    const int width = std::max(area.width / 10, 1);
    const int height = std::max(area.height / 5, 1);
    const int top = area.y + (area.height - height) / 2;
    Halves h;
    h.left = mean_grey(picture, {area.x + area.width / 4 - width / 2, top, width, height}, output);
    h.right = mean_grey(picture, {area.x + area.width * 3 / 4 - width / 2, top, width, height}, output);
    return h;
}

// The viewer draws through GL, whose colour balance follows its picture
// window. The card's two greys show whether the viewer's picture is the
// streamer's (its right half lighter) and how bright it is. A brightness
// stored before the streamer appears is applied as the video starts: the
// picture is darker than the streamer's screen. Brightness 100 set while
// the video plays makes it brighter than it was, and than the screen.
TEST_F(TwoCopies, ThePictureWindowsBrightnessActsOnTheViewersPicture)
{
    // Steps of the mean grey that tell a change from the encoding's noise
    // (one step of brightness moves it by about 0.02).
    constexpr double margin = 0.1;
    Copy& streamer = rig_->add("streamer");
    Copy& viewer = rig_->add("viewer");
    ASSERT_EQ(streamer.start_display(screen_size), "");
    ASSERT_EQ(viewer.start_display(screen_size), "");
    const auto own = show_card(streamer, "-size 640x800 xc:gray30 xc:gray70 +append");
    ASSERT_FALSE(HasFailure());
    std::string output;
    const Halves screen = halves_of(own, {0, 0, 1280, 800}, &output);
    ASSERT_GE(screen.right - screen.left, 0.3) << "the card's halves on the streamer's screen: " << screen.text();

    // Before the streamer runs, the viewer lowers the brightness in its
    // picture window; the value is stored.
    ASSERT_TRUE(viewer.start({WINDOW_HARNESS, "viewer", streamer_user, "gl"}, viewer_host));
    ASSERT_TRUE(viewer.wait_line("started")) << "the viewer's core did not start\n" << rig_->logs();
    ASSERT_TRUE(viewer.send("picture brightness 30"));
    const auto stored = viewer.wait_line("picture ");
    ASSERT_EQ(stored.value_or("no answer"), "picture brightness 30") << rig_->logs();

    ASSERT_TRUE(streamer.start({WINDOW_HARNESS, "streamer"}, streamer_host));
    ASSERT_NO_FATAL_FAILURE(wait_watching(viewer, streamer));

    const auto shot = rig_->folder() / "viewer.png";
    std::string last;
    // The viewer's picture of the streamer's card, until condition holds.
    const auto picture_until = [&](const std::function<bool(const Halves&)>& condition) {
        Halves seen;
        const bool met = copies::wait_for([&] {
            const auto uncovered = uncovered_video(viewer.screen(), &last);
            if (!uncovered || !viewer.screenshot(shot, &last))
                return false;
            seen = halves_of(shot, *uncovered, &last);
            last = "area " + uncovered->geometry() + ": " + seen.text();
            return seen.left >= 0 && seen.right >= 0 && condition(seen);
        });
        return met ? std::optional<Halves>(seen) : std::nullopt;
    };

    const auto darker = picture_until([&](const Halves& h) {
        return h.right - h.left >= margin && h.mean() <= screen.mean() - margin;
    });
    ASSERT_TRUE(darker) << "the viewer's picture never showed the card darker than the streamer's screen ("
                        << screen.text() << "; last " << last << ")\n"
                        << rig_->logs();

    ASSERT_TRUE(viewer.send("picture brightness 100"));
    const auto raised = viewer.wait_line("picture ");
    ASSERT_EQ(raised.value_or("no answer"), "picture brightness 100") << rig_->logs();
    const auto brighter = picture_until([&](const Halves& h) {
        return h.mean() >= darker->mean() + margin && h.mean() >= screen.mean() + margin;
    });
    EXPECT_TRUE(brighter) << "brightness 100 never made the viewer's picture brighter (before " << darker->text()
                          << ", the streamer's screen " << screen.text() << "; last " << last << ")\n"
                          << rig_->logs();
    std::printf("mean grey: the streamer's screen %.3f, brightness 30 %.3f, brightness 100 %.3f\n", screen.mean(),
                darker->mean(), brighter ? brighter->mean() : -1.0);
}

} // namespace
