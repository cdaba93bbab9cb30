// labels: network copies
// The program itself as users run it, each copy as if on a computer of its
// own (copies_rig.h): copies find each other as tiles in their main
// windows, a click or Return on a tile plays that copy's screen, the
// streamer tells its user who watches and keeps its display awake while
// someone does, a copy that goes away leaves "No streamers", and one that
// claims a listed user's identity with another key is refused and told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/app_info.h"
#include "peer/peer_process.h"
#include "program_copy_fixture.h"
#include "services/tests/https_server.h"
#include "update_fixture.h"

#if !defined(VELMORA_PROGRAM) || !defined(GST_PLUGINS_DIR) || !defined(WINDOW_HARNESS) || !defined(SERVICES_PEER_PATH)
#error VELMORA_PROGRAM names the program under test, GST_PLUGINS_DIR the modules of the media framework, WINDOW_HARNESS the program that tells the video encoders of a copy, SERVICES_PEER_PATH a copy of the services alone
#endif

namespace {

using namespace program_copies;
using copies::Copy;
using copies::Screen;
using copies::Widget;
using copies::quoted;
namespace fs = std::filesystem;

const std::string screen_size = "1280x800x24";
const std::string chooser_title = "Please choose your avatar image";

// The first label of the screen with exactly this text, in a window with
// this title (any window when empty).
const Widget* label(const Screen& s, const std::string& text, const std::string& window = {})
{
    return s.find("label", text, window);
}

// The splash: the program's picture, named so for screen readers, over the
// main window.
bool splash_shown(const Screen& s)
{
    return s.find("icon", "velmora x", "velmora x") != nullptr;
}

// A codec table as the performance evaluation writes it for video encoders
// that passed no test (the smallest format also the largest), one for each
// identifier.
std::string codec_table_passing_nothing(const std::vector<std::string>& ids)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<codecs>\n  <version value=\"1\"/>\n"
                       "  <video>\n    <encoders>\n";
    for (size_t i = 0; i < ids.size(); ++i)
        text += "      <encoder." + std::to_string(i) +
                ">\n        <maximum value=\"640x360@30 Hz\"/>\n        <minimum value=\"640x360@30 Hz\"/>\n"
                "        <uuid value=\"" +
                ids[i] + "\"/>\n      </encoder." + std::to_string(i) + ">\n";
    return text + "    </encoders>\n  </video>\n</codecs>\n";
}

// The start watchdog's wait and the update timer's period the program takes
// from its environment in these tests, in place of a minute and a half
// each: what follows them is the same, and the in-process tests hold the
// defaults. Each case checks only that nothing came before its time (taken
// from what the test saw last, never later than what the program saw), so
// a short time holds on a machine of any speed.
constexpr int test_watchdog_s = 5;
constexpr int test_update_tick_s = 5;

// A copy's wrap (a command line its program follows) that sets an
// environment value first.
std::string with_env(const std::string& name, int seconds, const std::string& wrap)
{
    return "env " + name + "=" + std::to_string(seconds * 1000) + (wrap.empty() ? "" : " " + wrap);
}

// Calls of a method in a python3-dbusmock log ("TIME Method ARGS...").
int calls(const std::string& log, const std::string& method)
{
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time;
        std::string name;
        fields >> time >> name;
        count += name == method;
    }
    return count;
}

class ProgramCopies : public ProgramCopyTest {
protected:
    // Closes the window of this title, once it shows, as a window manager
    // does.
    void close_titled(Copy& copy, const std::string& title)
    {
        ASSERT_EQ(copy.close_titled(title), "") << rig_->logs();
    }
};

// A's view of B from discovery to B's end: the tile, a click and Return
// playing B's screen (B told who watches, its display kept awake once, both
// undone when the video window closes), and "No streamers" when B is gone.
TEST_F(ProgramCopies, TilePlaysTheStreamerUntilItIsGone)
{
    Copy& a = start_copy("copy-a");
    Copy& b = start_copy("copy-b");
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");

    const auto discovering = b.wait_screen([](const Screen& s) { return label(s, "Discovery...") != nullptr; });
    ASSERT_TRUE(discovering) << "B never showed \"Discovery...\"\n" << rig_->logs();
    const auto b_discovering = std::chrono::steady_clock::now();
    const auto tiled = a.wait_screen([&](const Screen& s) { return label(s, b_user) != nullptr; });
    ASSERT_TRUE(tiled) << "A showed no tile for " << b_user << "\n" << rig_->logs();
    std::printf("B's tile in A %.1f s after B showed \"Discovery...\"\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - b_discovering).count());
    EXPECT_FALSE(label(*tiled, "No streamers")) << "the placeholder stayed beside a tile";

    close_licence(a);
    close_licence(b);

    int played = 0;
    const auto play = [&](const std::function<bool(const Widget&)>& act, const char* how) {
        ++played;
        const auto screen = a.wait_screen([&](const Screen& s) { return label(s, b_user, "velmora x"); });
        ASSERT_TRUE(screen) << "no tile for " << b_user << " in A's main window\n" << rig_->logs();
        ASSERT_TRUE(act(*label(*screen, b_user, "velmora x")));
        const auto opened = a.wait_screen([&](const Screen& s) { return video_window(s, b_user) != nullptr; });
        ASSERT_TRUE(opened) << how << " on B's tile opened no video window for " << b_user << "\n" << rig_->logs();

        // B tells its user who watches, and keeps its display awake: one
        // hold while A watches.
        ASSERT_TRUE(copies::wait_for([&] {
            return lines_with(b.notifications_log(), {"Notify", "User '" + a_user + "' connected."}) == played &&
                   calls(b.session_manager_log(), "Inhibit") == played;
        })) << "B did not tell of " << a_user << " or did not hold its display awake\n"
            << rig_->logs();
        EXPECT_EQ(calls(b.session_manager_log(), "Uninhibit"), played - 1) << b.session_manager_log();

        // Closing the video window ends the binding on both sides.
        const unsigned long video = video_window_id(a, b_user);
        ASSERT_NE(video, 0u) << "the video window left by itself\n" << rig_->logs();
        ASSERT_TRUE(a.close_window(video));
        ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return !video_window(s, b_user); }))
            << "the video window stayed after closing\n"
            << rig_->logs();
        ASSERT_TRUE(copies::wait_for([&] {
            return lines_with(b.notifications_log(), {"Notify", "User '" + a_user + "' disconnected"}) == played &&
                   calls(b.session_manager_log(), "Uninhibit") == played;
        })) << "B did not tell of the end or kept its display awake\n"
            << rig_->logs();
        EXPECT_EQ(calls(b.session_manager_log(), "Inhibit"), played) << b.session_manager_log();
    };

    std::string output;
    play([&](const Widget& tile) { return a.click(tile, &output); }, "A click");
    EXPECT_EQ(lines_with(b.notifications_log(), {"Notify", "User '" + a_user + "' connected. Source: Main channel"}), 1)
        << b.notifications_log();

    // Return on the tile the click focused, in A's main window.
    const auto main_window = a.window_ids("velmora x");
    ASSERT_EQ(main_window.size(), 1u) << rig_->logs();
    play(
        [&](const Widget&) {
            return a.with_display({"xdotool", "windowfocus", "--sync", std::to_string(main_window[0]), "key",
                                   "--clearmodifiers", "Return"},
                                  &output);
        },
        "Return");

    // B gone without a word: its tile goes, the placeholder comes.
    b.kill_now();
    const auto alone = a.wait_screen([&](const Screen& s) { return !label(s, b_user) && label(s, "No streamers"); });
    EXPECT_TRUE(alone) << "A kept B's tile or showed no \"No streamers\" after B was killed\n" << rig_->logs();
}

// A laptop that sleeps and wakes, as its peer sees it: B's program stops
// (SIGSTOP) until A has dropped its tile at the presence deadline, then goes
// on. Each lists the other again within 10 s, and a click on B's tile plays
// B's moving pictures: B finds that it stood still and replaces the session
// that it still held and A no longer did, keeping A's tile meanwhile. Before,
// the copies met again only 31 to 61 s after B woke, and then B's list lost
// A for a second or two in some wakes.
TEST_F(ProgramCopies, ACopyThatSleepsAndWakesIsListedAgainAndPlaysAtOnce)
{
    const std::string stamped = "env G_MESSAGES_DEBUG=velmora-steps";
    const auto [a, b] = start_pair({}, stamped, {}, stamped);
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");
    copies::Group moving;
    ASSERT_TRUE(b->show_moving_pictures(moving));
    ASSERT_TRUE(a->wait_screen([&](const Screen& s) { return label(s, b_user, main_title) != nullptr; }))
        << "A showed no tile for " << b_user << "\n"
        << rig_->logs();
    ASSERT_TRUE(b->wait_screen([&](const Screen& s) { return label(s, a_user, main_title) != nullptr; }))
        << "B showed no tile for " << a_user << "\n"
        << rig_->logs();

    ASSERT_TRUE(b->signal_process_of(VELMORA_PROGRAM, SIGSTOP)) << rig_->logs();
    const bool dropped = a->wait_screen([&](const Screen& s) { return !label(s, b_user, main_title); }).has_value();
    // Whatever happened, B must not stay stopped past the case.
    const auto woke = std::chrono::steady_clock::now();
    const double woke_s = std::chrono::duration<double>(woke.time_since_epoch()).count();
    ASSERT_TRUE(b->signal_process_of(VELMORA_PROGRAM, SIGCONT)) << rig_->logs();
    ASSERT_TRUE(dropped) << "A kept the tile of the stopped " << b_user << "\n" << rig_->logs();

    const auto seconds_since = [&woke] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - woke).count();
    };
    // B keeps A's tile while its session with A is replaced: its list
    // neither empties nor fills again. It is looked at until A lists B.
    bool a_shows = false;
    int looks = 0;
    int without_a = 0;
    while (!a_shows && seconds_since() < 30) {
        if (const auto s = b->screen()) {
            ++looks;
            if (!label(*s, a_user, main_title)) {
                ++without_a;
                b->screenshot(rig_->folder() / ("b-without-a-" + std::to_string(without_a) + ".png"));
            }
        }
        const auto s = a->screen();
        a_shows = s && label(*s, b_user, main_title);
    }
    ASSERT_TRUE(a_shows || a->wait_screen([&](const Screen& s) { return label(s, b_user, main_title) != nullptr; }))
        << "A never listed " << b_user << " again\n"
        << rig_->logs();
    EXPECT_EQ(without_a, 0) << "B's list lost " << a_user << " in " << without_a << " of " << looks
                            << " looks after it woke\n"
                            << rig_->logs();

    // When each listed the other, from its own stamps: a look at a screen
    // on a loaded machine takes seconds of its own. B kept A's tile, unless
    // its stamps say it let it go.
    const double a_lists = copies::first_step(copies::steps_of(*a), "tile.added", woke_s, b_user) - woke_s;
    const auto b_steps = copies::steps_of(*b);
    const double b_dropped = copies::first_step(b_steps, "tile.removed", woke_s, a_user);
    const double b_lists = b_dropped < 0 ? 0 : copies::first_step(b_steps, "tile.added", b_dropped, a_user) - woke_s;
    ASSERT_GE(a_lists, 0) << "A listed " << b_user << " with no stamp after the wake\n" << rig_->logs();
    ASSERT_GE(b_lists, 0) << "B let " << a_user << "'s tile go and never listed it again\n" << rig_->logs();

    click_tile(*a, b_user);
    expect_picture(*a, b_user);
    const double a_plays = seconds_since();
    std::printf("after B woke: A listed it %.1f s, B listed A %.1f s, A played B %.1f s later\n", a_lists, b_lists,
                a_plays);
    // What was asked of a woken copy: listed again within 10 s, both ways.
    EXPECT_LT(a_lists, 10.0) << rig_->logs();
    EXPECT_LT(b_lists, 10.0) << rig_->logs();
}

// A copy killed outright (kill -9) and started again on its machine 2 s or
// 5 s later, while A still lists its earlier run (a killed copy says
// nothing, and its session would be kept for half a minute): the new run is
// a new identity at the same address. A never shows it twice, lists it
// under its own name without a suffix, in its tile and in the title of the
// video window a click on it opens, and the click plays. Before, A listed
// the new run as "NAME (1)" beside the earlier one's tile for up to 3 s,
// and the new run kept that name once the earlier tile had gone.
TEST_F(ProgramCopies, ACopyKilledAndStartedAgainIsShownOnceUnderItsOwnName)
{
    const auto [a, b] = start_pair({}, "env G_MESSAGES_DEBUG=velmora-steps");
    const std::string b_user = user_of("copy-b");
    const auto b_tile = [&](const Screen& s) { return label(s, b_user, main_title) != nullptr; };
    const auto now_s = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    ASSERT_TRUE(a->wait_screen(b_tile)) << "A showed no tile for " << b_user << "\n" << rig_->logs();

    for (const int delay_s : {2, 5}) {
        SCOPED_TRACE("started again " + std::to_string(delay_s) + " s after the kill");
        const double killed = now_s();
        b->kill_now();
        ASSERT_TRUE(copies::wait_for([&] { return b->ended(); })) << rig_->logs();
        std::this_thread::sleep_for(std::chrono::duration<double>(killed + delay_s - now_s()));
        const auto before = a->screen();
        ASSERT_TRUE(before && b_tile(*before)) << "A no longer listed the killed " << b_user
                                               << " when it started again: the case tests nothing\n"
                                               << rig_->logs();
        b->end_program();
        const double restarted = now_s();
        ASSERT_TRUE(b->start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program)) << rig_->logs();

        // A's tiles of B from its stamps, every change in order: the
        // earlier run's tile went and the new run's came.
        const auto b_changes = [&] {
            std::vector<copies::step_stamp> changes;
            for (const auto& s : copies::steps_of(*a))
                if (s.at_s >= killed && (s.step == "tile.added" || s.step == "tile.removed") &&
                    s.detail.rfind(b_user, 0) == 0)
                    changes.push_back(s);
            return changes;
        };
        std::vector<copies::step_stamp> changes;
        ASSERT_TRUE(copies::wait_for([&] {
            changes = b_changes();
            return std::count_if(changes.begin(), changes.end(), [](const auto& s) { return s.step == "tile.added"; }) &&
                   std::count_if(changes.begin(), changes.end(), [](const auto& s) { return s.step == "tile.removed"; });
        })) << "A did not list the new run of " << b_user << " in place of the earlier one\n"
            << rig_->logs();
        int shown = 1;
        int most = 1;
        std::string history;
        for (const auto& c : changes) {
            shown += c.step == "tile.added" ? 1 : -1;
            most = std::max(most, shown);
            history += "  +" + std::to_string(c.at_s - restarted) + " s " + c.step + " \"" + c.detail + "\"\n";
            if (c.step == "tile.added")
                EXPECT_EQ(c.detail, b_user) << "the new run was listed under another name";
        }
        const auto steps = copies::steps_of(*a);
        const double held = copies::first_step(steps, "peer.held", restarted);
        std::printf("started again %d s after the kill: A %s, its tiles of B after the start:\n%s", delay_s,
                    held > 0 ? ("held the new run back from " + std::to_string(held - restarted) + " s").c_str()
                             : "held nothing back",
                    history.c_str());
        EXPECT_EQ(most, 1) << "A showed B twice:\n" << history;
        EXPECT_EQ(shown, 1) << history;
        const auto after = a->wait_screen(b_tile);
        ASSERT_TRUE(after) << rig_->logs();
        int tiles = 0;
        for (const Widget& w : after->widgets)
            tiles += w.window == main_title && w.id == "label" && w.text.rfind(b_user, 0) == 0;
        EXPECT_EQ(tiles, 1) << "A's tiles of " << b_user << " are not the one under its name";
        if (HasFailure())
            return;

        // A click plays the new run, in a window under its name.
        click_tile(*a, b_user);
        const auto playing = a->wait_screen([&](const Screen& s) { return video_window(s, b_user) != nullptr; });
        ASSERT_TRUE(playing) << "the click opened no window titled " << b_user << " (windows:"
                             << (a->screen() ? titles(*a->screen()) : std::string()) << ")\n"
                             << rig_->logs();
        expect_picture(*a, b_user);
        const unsigned long video = video_window_id(*a, b_user);
        ASSERT_NE(video, 0u) << rig_->logs();
        ASSERT_TRUE(a->close_window(video));
        ASSERT_TRUE(a->wait_screen([&](const Screen& s) { return !video_window(s, b_user); })) << rig_->logs();
        if (HasFailure())
            return;
    }
}

// A watches B and leaves other than by closing its video window: it starts
// a broadcast of its own (which restarts its core), its main window closes,
// or a signal ends it. Each time B tells its user that A disconnected and
// lets its display sleep again, as when the video window closes.
TEST_F(ProgramCopies, AViewerThatLeavesWithoutClosingItsWindowIsToldGoneOnTheStreamer)
{
    const auto [a, b] = start_pair();
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");
    struct Way {
        const char* name;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"A starts a broadcast", [&] { start_broadcast(*a, 0); }},
        {"A's main window closes",
         [&] {
             const auto main_window = a->window_ids(main_title);
             ASSERT_EQ(main_window.size(), 1u) << rig_->logs();
             ASSERT_TRUE(a->close_window(main_window[0]));
         }},
        {"SIGTERM ends A", [&] { ASSERT_TRUE(a->signal_process_of(VELMORA_PROGRAM, SIGTERM)) << rig_->logs(); }},
    };
    int watched = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        if (watched > 0) {
            // A again as its user starts it: it ended, or it broadcasts.
            a->end_program();
            ASSERT_TRUE(a->start({VELMORA_PROGRAM}, "copy-a", Copy::Kind::program)) << rig_->logs();
        }
        ++watched;
        click_tile(*a, b_user);
        ASSERT_TRUE(a->wait_screen([&](const Screen& s) { return video_window(s, b_user) != nullptr; }))
            << "A opened no video window for " << b_user << "\n"
            << rig_->logs();
        ASSERT_TRUE(copies::wait_for([&] {
            return lines_with(b->notifications_log(), {"Notify", "User '" + a_user + "' connected."}) == watched &&
                   calls(b->session_manager_log(), "Inhibit") == watched;
        })) << "B did not tell of " << a_user << " or did not hold its display awake\n"
            << rig_->logs();

        way.leave();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(copies::wait_for([&] {
            return lines_with(b->notifications_log(), {"Notify", "User '" + a_user + "' disconnected"}) == watched &&
                   calls(b->session_manager_log(), "Uninhibit") == watched;
        })) << "B did not tell that " << a_user << " left or kept its display awake\n"
            << rig_->logs();
        b->screenshot(rig_->folder() / ("left-" + std::to_string(watched) + ".png"));
    }
}

// B watches A. A's pictures stopping (A stopped where it stands) shows
// "Buffering..." over B's picture until they come again. A ended by its
// user (its main window closed) tells B's user that A disconnected, with
// the video window's end, and its tile leaves B on A's word: A tells its
// peers that it leaves, where they kept its tile until the session's
// keep-alive gave up, close to a minute later.
//
// B's own stamps tell when it showed "Buffering...": a stopped A is dropped
// when B's keep-alive gives up, and on a loaded machine a look at B's
// screen could take longer than the label stands.
TEST_F(ProgramCopies, AStreamerThatStallsOrLeavesIsShownSoOnTheViewer)
{
    const std::string stamped = "env G_MESSAGES_DEBUG=velmora-steps";
    const auto [a, b] = start_pair({}, stamped, {}, stamped);
    const std::string a_user = user_of("copy-a");
    copies::Group moving;
    ASSERT_TRUE(a->show_moving_pictures(moving));
    click_tile(*b, a_user);
    expect_picture(*b, a_user);
    const auto buffering = [&](const Screen& s) {
        const Widget* window = video_window(s, a_user);
        return window && s.find("label", "Buffering...", window->window) != nullptr;
    };
    const auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const auto playing = b->screen();
    ASSERT_TRUE(playing) << rig_->logs();
    EXPECT_FALSE(buffering(*playing)) << "\"Buffering...\" while the pictures came";

    const double paused = seconds();
    a->pause();
    const bool stalled =
        copies::wait_for([&] { return copies::first_step(copies::steps_of(*b), "video.stalled", paused) > 0; });
    if (stalled)
        b->screenshot(rig_->folder() / "stalled.png");
    a->resume();
    ASSERT_TRUE(stalled) << "B showed no \"Buffering...\" while A was stopped\n" << rig_->logs();
    EXPECT_TRUE(b->wait_screen([&](const Screen& s) { return video_window(s, a_user) && !buffering(s); }))
        << "\"Buffering...\" stayed after A went on\n"
        << rig_->logs();

    const auto main_window = a->window_ids(main_title);
    ASSERT_EQ(main_window.size(), 1u) << rig_->logs();
    const double closed = seconds();
    ASSERT_TRUE(a->close_window(main_window[0]));
    const auto gone = b->wait_screen(
        [&](const Screen& s) { return !s.find("label", a_user, main_title) && !video_window(s, a_user); });
    ASSERT_TRUE(gone) << "B kept A's tile or its video window\n" << rig_->logs();
    b->screenshot(rig_->folder() / "left.png");
    // Taken on A's word: B received A's closing message before A's tile
    // left, where a silent peer's tile stays until the keep-alive gives up.
    const auto b_steps = copies::steps_of(*b);
    const double told = copies::first_step(b_steps, "session.closing_received", closed, a->node().address);
    const double removed = copies::first_step(b_steps, "tile.removed", closed);
    ASSERT_GT(removed, 0) << "B stamped no removal of A's tile\n" << rig_->logs();
    std::printf("A's tile left B %.1f s after A's main window was closed\n", removed - closed);
    EXPECT_TRUE(told > 0 && told <= removed) << "A's tile stayed on B as if A had said nothing\n" << rig_->logs();
    EXPECT_TRUE(copies::wait_for([&] {
        return lines_with(b->notifications_log(), {"Notify", "User '" + a_user + "' disconnected"}) == 1;
    })) << "B's user was not told that A disconnected\n"
        << b->notifications_log();
}

// A copy asked to end by a signal leaves as one whose main window closes:
// SIGTERM (what a logout or a shutdown sends), SIGINT (Ctrl-C) and SIGHUP
// (its terminal closed) each take A offline with its closing messages, so
// that its tile leaves B on A's word, where B kept it until the session's
// keep-alive gave up 21 to 25 s later, and A ends with 0. The first comes
// while A's first run shows its licence agreement, a modal window; the
// next two, after a restart, over the main window alone; the last while
// Settings runs the avatar's file chooser, a dialog run outside the
// program's list of windows, which held A until its user answered. What
// B heard and when it removed the tile are B's own stamps, on the clock
// the test shares: on a machine with cores to spare the tile goes within a
// second or two of the signal (printed), but a starved one stretches that
// as it stretches everything, so the test holds B to the cause, A's
// closing message before the removal, and not to a time.
TEST_F(ProgramCopies, AnEndingSignalTakesTheCopyOfflineAsClosingItsWindowDoes)
{
    const std::string stamped = "env G_MESSAGES_DEBUG=velmora-steps";
    Copy& a = start_copy("copy-a", {}, stamped);
    Copy& b = start_copy("copy-b", {}, stamped);
    const std::string a_user = user_of("copy-a");
    const auto tiled = [&](const Screen& s) { return s.find("label", a_user, main_title) != nullptr; };
    const auto seconds = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    // Both copies' stamps from `from` on, for a failure.
    const auto stamps_since = [&](double from) {
        std::string text;
        for (Copy* copy : {&a, &b})
            for (const auto& s : copies::steps_of(*copy))
                if (s.at_s >= from)
                    text += copy->name() + " +" + std::to_string(s.at_s - from) + " " + s.step + " " + s.detail + "\n";
        return text;
    };
    // What A shows when the signal comes.
    enum Showing { licence, main_window, avatar_chooser };
    const struct {
        int number;
        Showing showing;
        const char* name;
    } cases[] = {{SIGTERM, licence, "licence"},
                 {SIGINT, main_window, "main"},
                 {SIGHUP, main_window, "main"},
                 {SIGTERM, avatar_chooser, "chooser"}};
    for (const auto& c : cases) {
        const int number = c.number;
        SCOPED_TRACE(std::string(strsignal(number)) + " over the " + c.name);
        if (a.ended()) {
            a.end_program();
            ASSERT_TRUE(a.start({VELMORA_PROGRAM}, "copy-a", Copy::Kind::program, stamped)) << rig_->logs();
        }
        ASSERT_TRUE(b.wait_screen(tiled, 2 * copies::hang_deadline)) << "B showed no tile for " << a_user << "\n"
                                                                     << rig_->logs();
        if (c.showing == licence) {
            ASSERT_TRUE(a.wait_screen([](const Screen& s) { return s.window(licence_title) != nullptr; }))
                << "A showed no licence agreement on its first run\n"
                << rig_->logs();
        } else if (c.showing == avatar_chooser) {
            // The side menu takes clicks once the splash has gone.
            ASSERT_TRUE(a.wait_screen([](const Screen& s) {
                return !splash_shown(s) && s.find("push-button", "Settings", main_title);
            })) << rig_->logs();
            press(a, main_title, "Settings");
            // The avatar is a picture that takes clicks, without an action
            // for assistive software: it is clicked.
            const auto avatar = [](const Screen& s) -> const Widget* {
                for (const Widget& w : s.widgets)
                    if (w.window == "Settings" && w.text == "Choose an avatar picture")
                        return &w;
                return nullptr;
            };
            const auto settings = a.wait_screen([&](const Screen& s) { return avatar(s) != nullptr; });
            ASSERT_TRUE(settings) << "A showed no avatar in its settings\n" << rig_->logs();
            std::string output;
            ASSERT_TRUE(a.click(*avatar(*settings), &output)) << output;
            ASSERT_TRUE(a.wait_screen([](const Screen& s) { return s.window(chooser_title) != nullptr; }))
                << "A showed no file chooser\n"
                << rig_->logs();
        }
        const double sent = seconds(std::chrono::steady_clock::now());
        ASSERT_TRUE(a.signal_process_of(VELMORA_PROGRAM, number)) << "A's program does not run\n" << rig_->logs();

        ASSERT_TRUE(copies::wait_for([&] { return a.ended(); })) << "A did not end\n" << rig_->logs();
        EXPECT_TRUE(WIFEXITED(a.status()) && WEXITSTATUS(a.status()) == 0)
            << "A's run ended with wait status " << a.status() << "\n"
            << rig_->logs();
        ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return !tiled(s); })) << "B kept A's tile\n" << rig_->logs();
        b.screenshot(rig_->folder() / (std::string("left-") + sigabbrev_np(number) + "-" + c.name + ".png"));
        const auto b_steps = copies::steps_of(b);
        const double told = copies::first_step(b_steps, "session.closing_received", sent, a.node().address);
        const double removed = copies::first_step(b_steps, "tile.removed", sent);
        ASSERT_GT(removed, 0) << "B stamped no removal of A's tile\n" << stamps_since(sent) << rig_->logs();
        std::printf("SIG%s: B removed A's tile %.3f s after the signal, %s\n", sigabbrev_np(number), removed - sent,
                    told > 0 ? ("after A's closing message at " + std::to_string(told - sent) + " s").c_str()
                             : "without a closing message from A");
        EXPECT_TRUE(told > 0 && told <= removed)
            << "A's tile left B without A's closing message before it, as if A had said nothing\n"
            << stamps_since(sent);
    }
}

// A copy closed from outside while a tooltip shows, as tools/velmora-copies
// ends a copy's display when it stops: every shown window is asked to close
// at once, the tooltip's too. The copy ends as its main window closes, with
// 0 and without a GTK warning; had GTK destroyed the tooltip's window, it
// would go on using it (about 50 warnings of a freed widget).
TEST_F(ProgramCopies, ACopyClosedWithATooltipUpEndsWithoutGtkWarnings)
{
    Copy& a = start_copy("copy-a");
    close_licence(a);
    const auto s = a.wait_screen([](const Screen& s) { return s.find("push-button", "Settings", main_title); });
    ASSERT_TRUE(s) << rig_->logs();
    const Widget& settings = *s->find("push-button", "Settings", main_title);
    // The pointer comes to rest on the side menu's button, whose tooltip
    // shows.
    ASSERT_TRUE(a.with_display({"xdotool", "mousemove", "--sync", std::to_string(settings.x + settings.width / 2),
                                std::to_string(settings.y + settings.height / 2)}));
    ASSERT_TRUE(a.with_display({"xdotool", "mousemove_relative", "--sync", "1", "1"}));
    ASSERT_TRUE(copies::wait_for([&] { return !closable_top_levels(a.display().c_str(), true).empty(); }))
        << "no tooltip showed\n"
        << rig_->logs();
    a.screenshot(rig_->folder() / "tooltip.png");

    // What the copy wrote before the close is not the close's: GTK 3's
    // button accessible has no state set once its button is gone, and the
    // accessibility bridge asks for one when this case's reader of the
    // screen lists the copy's objects after the licence window closed.
    const size_t before_close = copies::read_file(a.dir() / "program.log").size();
    EXPECT_GE(ask_every_window_to_close(a.display().c_str()), 2) << "the main window and the tooltip";
    ASSERT_TRUE(copies::wait_for([&] { return a.ended(); })) << "the copy did not end\n" << rig_->logs();
    EXPECT_TRUE(WIFEXITED(a.status()) && WEXITSTATUS(a.status()) == 0) << rig_->logs();
    const std::regex warning("(Gtk|Gdk|Atk|GLib-GObject)-(CRITICAL|WARNING)");
    std::string warnings;
    std::istringstream log(copies::read_file(a.dir() / "program.log").substr(before_close));
    for (std::string line; std::getline(log, line);)
        if (std::regex_search(line, warning))
            warnings += "\n" + line;
    EXPECT_EQ(warnings, "") << "GTK warned as the copy closed";
}

class ThreeProgramCopies : public ProgramCopies {
protected:
    int copies_wanted() const override { return 3; }
};

// A serves B point to point: C's click on A's tile is refused, and C's
// user is told that A is busy rather than left with a click that did
// nothing. C's desktop has no notification daemon, as many have not: the
// notice reaches C's screen in a window of its own.
TEST_F(ThreeProgramCopies, AClickTheStreamerRefusesTellsTheUserItIsBusy)
{
    const auto [a, b] = start_pair();
    const std::string a_user = user_of("copy-a");
    Copy& c = rig_->add("copy-c");
    c.without_notification_daemon();
    ASSERT_EQ(c.start_display("1280x800x24"), "");
    ASSERT_TRUE(c.start({VELMORA_PROGRAM}, "copy-c", Copy::Kind::program));
    ASSERT_TRUE(c.wait_screen([&](const Screen& s) { return s.find("label", a_user, main_title) != nullptr; },
                              2 * copies::hang_deadline))
        << "C showed no tile for " << a_user << "\n"
        << rig_->logs();
    close_licence(c);
    click_tile(*b, a_user);
    expect_picture(*b, a_user);

    click_tile(c, a_user);
    // The balloon stands 5 s, less than a look at C's screen takes on a
    // loaded machine: C's log tells when it showed the balloon's text (the
    // tray's balloon window has cases of its own).
    const std::string busy = "User '" + a_user + "' is busy";
    const auto told = copies::wait_for([&] {
        return lines_with(copies::read_file(c.dir() / "program.log"), {"velmora-tray-Message", busy}) == 1;
    });
    c.screenshot(rig_->folder() / "refused.png");
    EXPECT_TRUE(told) << "C's screen did not tell that A is busy\n" << rig_->logs();
    EXPECT_TRUE(c.wait_screen([&](const Screen& s) { return !video_window(s, a_user); }))
        << "C's video window stayed\n"
        << rig_->logs();
    // B still watches.
    const auto watching = b->screen();
    ASSERT_TRUE(watching);
    EXPECT_TRUE(video_window(*watching, a_user)) << "B's video window went with C's refusal";
}

// Two copies of the services claim one identity, one after the other, each
// with a key of its own, as an impostor that made first contact and the
// copy it impersonates would. A lists the first under its name and refuses
// the second, whose hellos keep coming: its user is told once who was
// refused and why, and the tile stays the first one's.
TEST_F(ThreeProgramCopies, AClaimOfAListedIdentityWithAnotherKeyIsRefusedAndToldOnce)
{
    Copy& a = start_copy("copy-a");
    close_licence(a);
    const std::string identity = "5a17c0de00000000000000000000000000000000000000000000000000000001";
    const auto claim = [&](int node, const std::string& name) {
        auto p = std::make_unique<peerproc::PeerProcess>(rig_->rig().node(node).ns, SERVICES_PEER_PATH);
        for (const std::string& line : {"system " + VelmoraAppInfo().node_system_name(), "name " + name,
                                       std::string("direction 3"), "identity " + identity, std::string("start")})
            p->send(line);
        return p;
    };
    const auto said = [](peerproc::PeerProcess& p) {
        std::string out;
        for (const std::string& l : p.lines())
            out += l + "\n";
        return out;
    };
    const auto first = claim(1, "Mallory");
    ASSERT_TRUE(first->ok());
    ASSERT_GE(first->wait_line("started", PEER_START_MS), 0) << said(*first);
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.find("label", "Mallory", main_title) != nullptr; },
                              2 * copies::hang_deadline))
        << "A showed no tile for the first claimant\n"
        << said(*first) << rig_->logs();
    EXPECT_EQ(lines_with(a.notifications_log(), {"Notify", "was refused"}), 0);

    const auto second = claim(2, "Trudy");
    ASSERT_TRUE(second->ok());
    const std::string notice = "User 'Mallory' was refused because its key changed";
    EXPECT_TRUE(copies::wait_for([&] { return lines_with(a.notifications_log(), {"Notify", notice}) > 0; }))
        << a.notifications_log() << said(*second) << rig_->logs();
    // A refused hello after hello meanwhile: the tile is still the first
    // claimant's, none shows the second's name, and the notice came once.
    const auto s = a.wait_screen([&](const Screen& s) { return s.find("label", "Mallory", main_title) != nullptr; });
    ASSERT_TRUE(s) << rig_->logs();
    EXPECT_FALSE(s->find("label", "Trudy", main_title));
    EXPECT_EQ(lines_with(a.notifications_log(), {"Notify", "was refused"}), 1) << a.notifications_log();
}

// A core that cannot start (the media framework finds no modules: its
// folder is hidden in a mount namespace of the program's own): after the
// watchdog's wait the main window says "Error" and offers only what needs
// no core, the placeholder tile stands, the error dialog tells the user,
// and the notices step follows (the splash leaves, a first run's licence).
TEST_F(ProgramCopies, ACoreThatCannotStartIsToldAfterTheWatchdog)
{
    const std::string hide = with_env("VELMORA_START_WATCHDOG_MS", test_watchdog_s,
                                      "unshare --mount --propagation private -- sh -c " +
                                          quoted("mount -t tmpfs -o size=1m hidden " + quoted(GST_PLUGINS_DIR) +
                                                 " && exec \"$@\"") +
                                          " hide");
    const auto started = std::chrono::steady_clock::now();
    Copy& copy = start_copy("copy-a", {}, hide);
    const auto seconds_since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    const auto main_window = [](const Screen& s) { return s.window("velmora x") != nullptr; };
    ASSERT_TRUE(copy.wait_screen(main_window)) << "no main window\n" << rig_->logs();

    // The dialog, and never before the watchdog's wait (counted from the
    // window's making, which is later than the start of the copy).
    double dialog_at = -1;
    bool early = false;
    std::optional<Screen> last;
    const auto told = copy.wait_screen(
        [&](const Screen& s) {
            last = s;
            const bool shown = s.window("Error") && label(s, "Failed on start application", "Error");
            if (shown) {
                dialog_at = seconds_since_start();
                early = dialog_at < test_watchdog_s;
            }
            return shown;
        },
        copies::hang_deadline + std::chrono::seconds(test_watchdog_s));
    ASSERT_TRUE(told) << "no \"Error\" dialog saying \"Failed on start application\"\n" << rig_->logs();
    EXPECT_FALSE(early) << "the dialog came " << dialog_at << " s after the start, before the watchdog's "
                        << test_watchdog_s << " s";
    std::printf("the error dialog %.1f s after the copy's start\n", dialog_at);

    // The main window: "Error", the placeholder, no entries that need the
    // core.
    const auto stripped = copy.wait_screen([](const Screen& s) {
        return label(s, "Error", "velmora x") && label(s, "No streamers", "velmora x");
    });
    ASSERT_TRUE(stripped) << "the main window shows no \"Error\" or no placeholder\n" << rig_->logs();
    for (const char* entry : {"Multichannel streamer", "Performance evaluation", "Incoming connection", "Settings"})
        EXPECT_FALSE(stripped->find("push-button", entry, "velmora x")) << entry << " stayed in the side menu";
    for (const char* entry : {"About", "Instruction"})
        EXPECT_TRUE(stripped->find("push-button", entry, "velmora x")) << entry << " left the side menu";

    // The notices step follows: the splash leaves, a first run's licence
    // agreement shows.
    const auto notices = copy.wait_screen([](const Screen& s) { return s.window(licence_title) != nullptr; });
    ASSERT_TRUE(notices) << "no notices step after the error\n" << rig_->logs();
    EXPECT_FALSE(splash_shown(*notices)) << "the splash stayed over the main window";
}

// A settings file cut short beside the user's avatar: the program starts as
// on a first run, tells its user over the licence agreement that the file
// is damaged and where its copy is kept, and neither its start nor the save
// that every start makes costs the avatar.
TEST_F(ProgramCopies, ADamagedSettingsFileIsToldWithItsCopyAndCostsNoAvatar)
{
    Copy& a = rig_->add("copy-a");
    ASSERT_EQ(a.start_display(screen_size), "");
    const fs::path folder = a.dir() / "home/.config/velmorax";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path settings = folder / "velmorax.main.xml";
    const fs::path avatar = folder / "velmorax.avatar";
    const std::string cut = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n  <version value=\"5\"/>\n"
                            "  <general>\n    <user.info.name value=\"kira_the_u";
    std::ofstream(settings) << cut;
    std::string output;
    ASSERT_TRUE(Copy::run_shell("/usr/bin/convert -size 8x8 xc:#3c992e png:" + quoted(avatar) + " 2>&1", &output))
        << output;
    const std::string picture = copies::read_file(avatar);
    ASSERT_FALSE(picture.empty());
    ASSERT_TRUE(a.start({VELMORA_PROGRAM}, "copy-a", Copy::Kind::program));

    std::string copy;
    const auto told = a.wait_screen([&](const Screen& s) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind("velmorax.main.xml.damaged-", 0) == 0)
                copy = entry.path().string();
        return !copy.empty() && s.window(licence_title) && s.window("Error") &&
               label(s,
                     "A settings file is damaged and is not used: " + settings.string() +
                         ". A copy of it is kept as: " + copy + ".",
                     "Error");
    });
    ASSERT_TRUE(told) << "no notice of the damaged file and its copy over the licence agreement\n" << rig_->logs();
    EXPECT_EQ(copies::read_file(copy), cut);
    // The start saved its settings: a whole file again, and the avatar as
    // it was.
    EXPECT_NE(copies::read_file(settings).find("</settings>"), std::string::npos);
    EXPECT_EQ(copies::read_file(avatar), picture);
    close_titled(a, "Error");
    close_licence(a);
    EXPECT_EQ(copies::read_file(avatar), picture) << "the save after the first run's notices";
}

// A copy whose codec table says none of its video encoders passed a test
// cannot stream: it restarts its core once as a viewer only ("VIEWER ONLY",
// no streaming entries), its first run tells so over the licence
// agreement, it plays a streamer as any viewer does, and that streamer
// gives it no tile. Its second run shows no notice and loses the splash.
TEST_F(ProgramCopies, ACopyWhoseEncodersPassedNothingIsAViewerOnlyWithoutATile)
{
    Copy& a = start_copy("copy-a");
    Copy& b = rig_->add("copy-b");
    ASSERT_EQ(b.start_display(screen_size), "");
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");

    // B's video encoders as its core's catalogue names them.
    ASSERT_TRUE(b.start({WINDOW_HARNESS, "streamer"}, "copy-b"));
    std::vector<std::string> encoders;
    for (;;) {
        const auto line = b.wait_line("");
        ASSERT_TRUE(line) << "the harness told no video encoders\n" << rig_->logs();
        if (*line == "started")
            break;
        if (line->rfind("video-encoder ", 0) == 0)
            encoders.push_back(line->substr(14));
    }
    b.end_program();
    ASSERT_FALSE(encoders.empty()) << "this machine has no usable video encoder to mark\n" << rig_->logs();

    // A fresh configuration folder holding only that codec table.
    const fs::path folder = b.dir() / "home/.config/velmorax";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path table = folder / "velmorax.codecs.xml";
    const std::string written = codec_table_passing_nothing(encoders);
    std::ofstream(table) << written;
    ASSERT_TRUE(b.start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program));

    // The first run of a viewer only: the licence agreement, and the notice
    // with it.
    const std::string notice = "This device does not support streaming mode. The device will not be discoverable "
                               "as the streamer. App is switched to viewer only mode.";
    const auto noticed = b.wait_screen([&](const Screen& s) {
        return s.window(licence_title) && s.window("Information") && label(s, notice, "Information");
    });
    ASSERT_TRUE(noticed) << "B showed no licence agreement with the viewer-only notice\n" << rig_->logs();
    close_titled(b, "Information");
    close_licence(b);
    close_licence(a);

    // B runs as a viewer only and sees A.
    const auto viewer = b.wait_screen([&](const Screen& s) {
        return label(s, "VIEWER ONLY", "velmora x") && label(s, a_user, "velmora x");
    });
    ASSERT_TRUE(viewer) << "B is no viewer only showing A's tile\n" << rig_->logs();
    for (const char* entry : {"Multichannel streamer", "Incoming connection"})
        EXPECT_FALSE(viewer->find("push-button", entry, "velmora x")) << entry << " stayed in B's side menu";
    EXPECT_EQ(copies::read_file(table), written) << "the codec table did not fit B's encoders and was reset";

    // B watches A. A, which now serves B, still shows B no tile.
    std::string output;
    ASSERT_TRUE(b.click(*label(*viewer, a_user, "velmora x"), &output)) << output;
    ASSERT_TRUE(copies::wait_for(
        [&] { return lines_with(a.notifications_log(), {"Notify", "User '" + b_user + "' connected."}) == 1; }))
        << "A did not tell of " << b_user << " watching\n"
        << rig_->logs();
    const auto a_screen = a.wait_screen([](const Screen& s) { return s.window("velmora x") != nullptr; });
    ASSERT_TRUE(a_screen) << rig_->logs();
    EXPECT_FALSE(label(*a_screen, b_user)) << "A shows a tile of the viewer-only " << b_user;
    EXPECT_TRUE(label(*a_screen, "No streamers", "velmora x")) << "A's placeholder left";

    // The second run: no notices, and the splash leaves after discovery.
    b.end_program();
    ASSERT_TRUE(b.start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program));
    std::optional<Screen> last;
    const auto second = b.wait_screen([&](const Screen& s) {
        last = s;
        return s.window("velmora x") && !label(s, "Initializing...", "velmora x") && !splash_shown(s);
    });
    ASSERT_TRUE(second) << "B's second run kept its splash or never left \"Initializing...\"\n" << rig_->logs();
    EXPECT_FALSE(second->window(licence_title)) << "the licence agreement again on the second run";
    EXPECT_FALSE(second->window("Information")) << "the viewer-only notice again on the second run";
    // Each run starts as a streamer and switches once its core is up,
    // which may come after the splash left.
    EXPECT_TRUE(b.wait_screen([](const Screen& s) { return label(s, "VIEWER ONLY", "velmora x") != nullptr; }))
        << "B's second run is no viewer only\n"
        << rig_->logs();
}

// The automatic update check of copies in network namespaces with only
// loopback, where the update site's name leads to a local HTTPS server whose
// certificate a test CA signed (both bound over the system's files in a
// mount namespace of the copy's own). Each copy's site answers otherwise;
// all run at once. Which manifests count as an offer is the in-process
// tests' table; here a reply that fails stands for those that offer
// nothing.
class ProgramUpdate : public ProgramCopies {
protected:
    int copies_wanted() const override { return 4; }

    struct Site {
        std::string name;
        std::vector<std::string> answers; // the server's --answer words
        std::string manifest;             // update.json, when answered
        Copy* copy = nullptr;
        fs::path root{};
        double splash_last_seen = -1; // steady clock, seconds; at first the copy's start
        bool splash_gone = false;
        bool licence_closed = false;

        fs::path handed() const { return copy->dir() / "handed"; }
        std::vector<std::string> requests() const
        {
            std::vector<std::string> lines;
            std::istringstream in(copies::read_file(root / "requests.log"));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            return lines;
        }
    };

    // Starts the copy of a site: its server on 127.0.0.1:443 and the program
    // in a network and mount namespace of their own.
    void start_site(Site& site, const fs::path& certificates, const std::string& host)
    {
        site.copy = &rig_->add(site.name);
        site.root = site.copy->dir() / "site";
        fs::create_directories(site.root);
        if (!site.manifest.empty())
            std::ofstream(site.root / "update.json") << site.manifest;
        std::ofstream(site.root / "velmora.deb", std::ios::binary) << package_;
        // The system's names, and the site's.
        std::ofstream(site.root / "hosts") << copies::read_file("/etc/hosts") << "\n127.0.0.1 " << host << "\n";
        const fs::path home = site.copy->dir() / "home";
        update_test::record_package_handler(home / ".config", home / ".local/share", site.copy->dir() / "recorder.sh",
                                            site.handed());
        std::string server = "/usr/bin/python3 " + quoted(webtest::server_script()) + " --port 443 --log " +
                             quoted((site.root / "requests.log").string()) + " --root " + quoted(site.root.string()) +
                             " --cert " + quoted((certificates / "site.pem").string()) + " --key " +
                             quoted((certificates / "site.key").string());
        for (const auto& answer : site.answers)
            server += " --answer " + quoted(answer);
        const fs::path port = site.root / "port";
        const std::string inside =
            "ip link set lo up && mount --bind " + quoted((site.root / "hosts").string()) + " /etc/hosts && mount --bind " +
            quoted((certificates / "trusted-ca.pem").string()) + " /etc/ssl/certs/ca-certificates.crt && { " + server +
            " >" + quoted(port.string()) + " 2>" + quoted((site.root / "server.log").string()) +
            " & } && timeout 240 sh -c " + quoted("until [ -s " + quoted(port.string()) + " ]; do sleep 0.1; done") +
            " && exec \"$@\"";
        const std::string wrap = with_env("VELMORA_UPDATE_TICK_MS", test_update_tick_s,
                                          "unshare --net --mount --propagation private -- sh -c " +
                                              quoted(inside) + " update");
        ASSERT_EQ(site.copy->start_display(screen_size), "");
        site.splash_last_seen = seconds_now();
        ASSERT_TRUE(site.copy->start({VELMORA_PROGRAM}, site.name, Copy::Kind::program, wrap));
    }

    static double seconds_now()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // One look at a site's copy: closes its first run's licence agreement,
    // notes when the splash was last seen; true once the check was asked.
    bool watch(Site& site)
    {
        const double now = seconds_now();
        if (!site.splash_gone || !site.licence_closed) {
            const auto screen = site.copy->accessible_screen();
            if (screen && screen->window("velmora x")) {
                // The splash is there from the window's start: a main
                // window without it has lost it.
                if (splash_shown(*screen))
                    site.splash_last_seen = now;
                else
                    site.splash_gone = true;
                if (screen->window(licence_title)) {
                    for (unsigned long id : site.copy->window_ids(licence_title))
                        site.copy->close_window(id);
                } else if (site.splash_gone) {
                    site.licence_closed = true;
                }
            }
        }
        return !site.requests().empty();
    }

    std::string package_ = std::string(2 * 1024 * 1024, '\0');
};

TEST_F(ProgramUpdate, TheCheckComesAfterTheSplashAndOnlyAVerifiedNewerPackageIsHandedOver)
{
    for (size_t i = 0; i < package_.size(); ++i)
        package_[i] = char(i * 7 + i / 251);
    const VelmoraAppInfo info;
    const std::string host = strip_url_scheme(info.site_url(0, true));
    const fs::path certificates = rig_->folder() / "certificates";
    fs::create_directories(certificates);
    ASSERT_TRUE(webtest::make_ca(certificates, "trusted") &&
                webtest::sign_certificate(certificates, "trusted", "site", host, "DNS:" + host))
        << "openssl made no test certificates";

    const std::string right = webtest::sha256_upper(package_);
    const std::string held = "https://" + host + "/held/velmora.deb";
    const std::string whole = "https://" + host + "/file/velmora.deb";
    const std::string manifest = "/update.json=200:update.json";
    std::vector<Site> sites = {
        {"offer", {manifest}, update_test::manifest(held, right)},
        {"wrong-hash", {manifest}, update_test::manifest(whole, webtest::sha256_upper("another package"))},
        {"not-found", {}, ""},
        {"server-error", {"/update.json=500:update.json"}, update_test::manifest(whole, right, "deb", 8, 0)},
    };
    for (Site& site : sites)
        ASSERT_NO_FATAL_FAILURE(start_site(site, certificates, host));

    // Every copy asks once its update timer is due: its period after the
    // splash left (and its first run's licence agreement is closed). Waited
    // for: a hang's time for the window and the core, the period, and a
    // hang's time more.
    const bool asked = copies::wait_for(
        [&] {
            bool all = true;
            for (Site& site : sites)
                all = watch(site) && all;
            return all;
        },
        2 * copies::hang_deadline + std::chrono::seconds(test_update_tick_s));
    std::string state;
    for (const Site& site : sites) {
        state += site.name + ": splash last seen " + std::to_string(site.splash_last_seen) + ", " +
                 std::to_string(site.requests().size()) + " requests";
        if (!asked)
            if (const auto screen = site.copy->accessible_screen())
                state += ", showing " + titles(*screen);
        state += "\n";
    }
    ASSERT_TRUE(asked) << "not every copy asked for the manifest\n" << state << rig_->logs();
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        const auto requests = site.requests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_NE(requests[0].find("\"method\": \"GET\""), std::string::npos) << requests[0];
        EXPECT_NE(requests[0].find("\"path\": \"/update.json\""), std::string::npos) << requests[0];
        EXPECT_NE(requests[0].find("\"agent\": \"" + info.user_agent(true) + "\""), std::string::npos) << requests[0];
        // Asked no sooner than the period after the splash was last seen
        // (or, unseen, after the copy's start).
        const size_t at = requests[0].find("\"time\": ");
        ASSERT_NE(at, std::string::npos) << requests[0];
        const double asked_at = std::atof(requests[0].c_str() + at + 8);
        EXPECT_GE(asked_at - site.splash_last_seen, double(test_update_tick_s)) << "asked before the update timer was due";
        std::printf("%s asked %.1f s after the splash was last seen\n", site.name.c_str(),
                    asked_at - site.splash_last_seen);
    }

    Site& offer = sites[0];
    Site& wrong = sites[1];
    const auto dialog_says = [](const std::string& text) {
        return [text](const Screen& s) { return label(s, text, "Information") != nullptr; };
    };
    const auto press = [&](Copy& copy, const std::string& button) {
        const auto screen = copy.wait_screen(
            [&](const Screen& s) { return s.find("push-button", button, "Information") != nullptr; });
        ASSERT_TRUE(screen) << copy.name() << " showed no \"" << button << "\"\n" << rig_->logs();
        std::string output;
        ASSERT_TRUE(copy.click(*screen->find("push-button", button, "Information"), &output)) << output;
    };

    // A newer offer: downloaded, verified, handed to the desktop.
    const std::string newer = "There is new application version: 7.1. Would you like to download application update now?";
    ASSERT_TRUE(offer.copy->wait_screen(dialog_says(newer))) << "no offer of 7.1\n" << rig_->logs();
    press(*offer.copy, "Yes");
    const std::string half = "Downloading update file: 1024 / 2048 kB Please wait...";
    ASSERT_TRUE(offer.copy->wait_screen(dialog_says(half))) << "no progress at half the package\n" << rig_->logs();
    std::ofstream(offer.root / "velmora.deb.go") << "go";
    ASSERT_TRUE(offer.copy->wait_screen(
        dialog_says("The update file successfully downloaded. Would you like to install update now?")))
        << "the package was not verified\n"
        << rig_->logs();
    press(*offer.copy, "Yes");
    ASSERT_TRUE(copies::wait_for([&] { return !copies::read_file(offer.handed()).empty(); }))
        << "nothing handed to the desktop's handler\n"
        << rig_->logs();
    EXPECT_EQ(copies::read_file(offer.handed()),
              (offer.copy->dir() / "home/.config/velmorax/update.deb").string() + "\n");
    EXPECT_TRUE(offer.copy->wait_screen([](const Screen& s) { return !s.window("velmora x"); }))
        << "the main window stayed after the package was handed over\n"
        << rig_->logs();

    // A package whose hash is not the manifest's: "Failed on update", nothing
    // handed.
    ASSERT_TRUE(wrong.copy->wait_screen(dialog_says(newer))) << "no offer of 7.1\n" << rig_->logs();
    press(*wrong.copy, "Yes");
    EXPECT_TRUE(wrong.copy->wait_screen(
        dialog_says("Failed on update the application. Please try to do update manually.")))
        << "a package of another hash was not refused\n"
        << rig_->logs();
    EXPECT_FALSE(fs::exists(wrong.handed()));
    EXPECT_EQ(wrong.requests().size(), 2u) << "the manifest and the package";
    EXPECT_EQ(offer.requests().size(), 2u) << "the manifest and the package";

    // The others, well after their replies: no dialog, no second request.
    for (size_t i = 2; i < sites.size(); ++i) {
        SCOPED_TRACE(sites[i].name);
        const auto screen = sites[i].copy->wait_screen([](const Screen& s) { return s.window("velmora x"); });
        ASSERT_TRUE(screen) << rig_->logs();
        EXPECT_FALSE(screen->window("Information")) << "a dialog after a reply that offers nothing new";
        EXPECT_EQ(sites[i].requests().size(), 1u);
    }
}

// A copy's application object is on its session bus (GLib puts it there to
// send notifications), where any process can call it by the copy's unique
// name. What another process asks through it never stops, restarts or
// duplicates the copy: a command line, "--dialog" included, is refused
// unread, and an activation shows the main window that is there.
class ProgramOnItsBus : public ProgramCopies {
protected:
    int copies_wanted() const override { return 1; }

    // The unique bus name of the copy's application: the connection that
    // has org.gtk.Application at the application's path. Empty when none.
    std::string application_name(Copy& copy)
    {
        const std::string find = std::string("for name in $(gdbus call --session --dest org.freedesktop.DBus "
                                             "--object-path /org/freedesktop/DBus --method "
                                             "org.freedesktop.DBus.ListNames | grep -o \"':[0-9.]*'\" | "
                                             "tr -d \"'\"); do gdbus introspect --session --dest \"$name\" "
                                             "--object-path ") +
                                 application_path +
                                 " 2>/dev/null | grep -q 'interface org.gtk.Application ' && echo \"$name\"; done";
        std::string output;
        Copy::run_shell(on_bus(copy, find), &output);
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output.find('\n') == std::string::npos ? output : "";
    }

    // A command line run on the copy's session bus.
    static std::string on_bus(Copy& copy, const std::string& command)
    {
        return "export DBUS_SESSION_BUS_ADDRESS=" + quoted(copy.bus()) + "; " + command;
    }

    static constexpr const char* application_path = "/net/velmorax";
};

TEST_F(ProgramOnItsBus, CallsFromAnotherProcessNeitherStopNorRestartNorDuplicateTheCopy)
{
    Copy& a = start_copy("copy-a");
    // The licence agreement of a first run shows once the core has started
    // and discovery runs: a hang's time for the start and one for the rest.
    ASSERT_TRUE(a.wait_screen([](const Screen& s) { return s.window(licence_title) != nullptr; },
                              2 * copies::hang_deadline))
        << "A showed no licence agreement\n"
        << rig_->logs();
    close_licence(a);
    std::string name;
    ASSERT_TRUE(copies::wait_for([&] { return !(name = application_name(a)).empty(); }))
        << "no application object on A's bus\n"
        << rig_->logs();
    const auto main_ids = a.window_ids(main_title);
    ASSERT_EQ(main_ids.size(), 1u) << rig_->logs();
    // The core runs; a restart would close these sockets, a stop too.
    const auto sockets = udp_sockets(rig_->rig(), 0);
    ASSERT_FALSE(sockets.empty()) << "A's core has no socket open\n" << rig_->logs();
    // A start deletes a download left over from an earlier run.
    const fs::path left_over = a.dir() / "home/.config/velmorax/update.deb";
    std::ofstream(left_over) << "left from an earlier run";
    ASSERT_TRUE(fs::exists(left_over));

    const std::string call = "gdbus call --session --timeout 240 --dest " + name + " --object-path " +
                             application_path + " --method ";
    // A command line answers with its exit status. The call runs beside
    // the test: a copy that took it would show the text and answer only
    // once its box is closed.
    for (const char* arguments :
         {"[b'velmora', b'--dialog', b'x']", "[b'velmora']", "[b'velmora', b'--theme=dark']"}) {
        SCOPED_TRACE(arguments);
        const fs::path answer = rig_->folder() / "answer";
        fs::remove(answer);
        ASSERT_TRUE(Copy::run_shell(on_bus(a, "(" + call + "org.gtk.Application.CommandLine " +
                                                  "/org/gtk/Application/CommandLine " + quoted(arguments) +
                                                  " '{}' >" + quoted(answer.string() + ".part") + " 2>&1; mv " +
                                                  quoted(answer.string() + ".part") + " " + quoted(answer) +
                                                  ") </dev/null >/dev/null 2>&1 &"),
                                    nullptr));
        bool shown = false;
        ASSERT_TRUE(copies::wait_for([&] {
            if (fs::exists(answer))
                return true;
            const auto s = a.screen();
            if (s && s->find("push-button", "Ok", main_title)) {
                // As the user would: Ok on the box.
                shown = true;
                a.act(main_title, "push-button", "Ok", {"press"});
            }
            return false;
        })) << "the call never answered\n"
            << rig_->logs();
        EXPECT_FALSE(shown) << "the copy showed a box for another process's command line";
        EXPECT_EQ(copies::read_file(answer), "(1,)\n");
    }
    // The core runs on: a stop or a restart would have closed them.
    const auto core_kept = [&](const char* after) {
        const auto now = udp_sockets(rig_->rig(), 0);
        for (const auto& socket : sockets)
            EXPECT_EQ(now.count(socket), 1u) << "after " << after << " A's core stopped or restarted: socket "
                                             << socket << " was closed";
    };
    core_kept("the command lines");

    // An activation presents the main window: unmapped behind the
    // program's back, it shows again, and no second one comes.
    for (const char* activate : {"org.gtk.Application.Activate", "org.freedesktop.Application.Activate"}) {
        SCOPED_TRACE(activate);
        std::string output;
        ASSERT_TRUE(a.with_display({"xdotool", "windowunmap", "--sync", std::to_string(main_ids[0])}, &output))
            << output;
        ASSERT_TRUE(Copy::run_shell(on_bus(a, call + activate + " '{}' 2>&1"), &output)) << output;
        EXPECT_EQ(output, "()\n");
        std::vector<unsigned long> shown;
        EXPECT_TRUE(copies::wait_for([&] { return (shown = a.window_ids(main_title)) == main_ids; }))
            << "the main window did not show again; " << shown.size() << " windows titled \"" << main_title
            << "\" show\n"
            << rig_->logs();
    }
    // Read through the program's main loop, after every call: the one main
    // window and nothing besides.
    const auto screen = a.wait_screen([](const Screen&) { return true; });
    ASSERT_TRUE(screen) << rig_->logs();
    EXPECT_EQ(screen->windows.size(), 1u) << "windows:" << titles(*screen);

    core_kept("the activations");
    EXPECT_TRUE(fs::exists(left_over)) << "A's core started again: the left-over download was deleted";
}

} // namespace
