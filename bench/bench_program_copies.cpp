// links: X11
// Copies of the program started together, each in a rig namespace with its
// own display, folders and bus (app/windows/tests/copies_rig.h): from the
// start to each copy's main window shown, and to the first copy showing
// the second copy's tile; beside it, the same start of a bare gtkmm
// program showing the main window's builder definition. Each iteration is
// a fresh set of copies (a first run). Median, 95th percentile and spread
// of the iterations are the counters. Then the first seconds of two copies
// step by step (online to tile, click to first picture at both playback
// delays, a clean exit to the tile gone) with a plain GStreamer RTP sender
// and receiver's first picture beside them, a click on a tile to the first
// picture, and the memory of a copy whose video window another copy opens
// and closes again and again.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

// The rig (and gtest's headers) before Xlib, whose None macro breaks them.
#include "rig/netns_rig.h"

#include "../app/windows/tests/copies_rig.h"
#include "../app/windows/tests/program_copy_fixture.h"
#include "net/endpoint.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "platform/udp.h"

namespace {

using copies::Copy;
using copies::first_step;
using copies::step_stamp;
using copies::steps_of;
using program_copies::lines_with;
using program_copies::user_of;
using program_copies::video_window_id;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// The nearest-rank percentile of the samples (p in 0..100).
double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return -1;
    std::sort(samples.begin(), samples.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& samples)
{
    state.counters[name + "_median_s"] = percentile(samples, 50);
    state.counters[name + "_p95_s"] = percentile(samples, 95);
    state.counters[name + "_min_s"] = percentile(samples, 0);
    state.counters[name + "_max_s"] = percentile(samples, 100);
}

// Median and spread (least and greatest) of the samples.
void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& samples)
{
    state.counters[name + "_median_s"] = percentile(samples, 50);
    state.counters[name + "_min_s"] = percentile(samples, 0);
    state.counters[name + "_max_s"] = percentile(samples, 100);
}

// A copy's main window is shown once its title is on a visible window.
bool shown(const Copy& copy, const std::string& title)
{
    return !copy.window_ids(title).empty();
}

void BM_CopiesStart(benchmark::State& state, const char* program, bool tiles)
{
    const int count = static_cast<int>(state.range(0));
    // Both programs title their main window so.
    const std::string title = "velmora x";
    std::vector<double> to_window;
    std::vector<double> to_tile;
    for (auto _ : state) {
        state.PauseTiming();
        copies::Copies rig(count);
        if (!rig.error().empty()) {
            state.SkipWithError(rig.error().c_str());
            break;
        }
        std::vector<Copy*> all;
        std::string failed;
        for (int i = 0; i < count && failed.empty(); ++i) {
            all.push_back(&rig.add("copy-" + std::to_string(i)));
            failed = all.back()->start_display("1280x800x24");
        }
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            break;
        }
        rig.module_list();
        state.ResumeTiming();

        const auto start = Clock::now();
        for (Copy* c : all)
            c->start({program}, c->name(), Copy::Kind::program);
        std::vector<bool> seen(all.size(), false);
        const bool all_shown = copies::wait_for([&] {
            bool every = true;
            for (size_t i = 0; i < all.size(); ++i) {
                if (!seen[i] && shown(*all[i], title)) {
                    seen[i] = true;
                    to_window.push_back(seconds(start, Clock::now()));
                }
                every = every && seen[i];
            }
            return every;
        });
        if (!all_shown) {
            state.SkipWithError("a main window was not shown (waited for a hang)");
            break;
        }
        if (tiles) {
            const std::string peer = "Linux " + all[1]->name();
            const bool tiled = copies::wait_for([&] {
                const auto screen = all[0]->accessible_screen();
                return screen && screen->find("label", peer);
            });
            if (!tiled) {
                state.SkipWithError("the first copy showed no tile of the second (waited for a hang)");
                break;
            }
            to_tile.push_back(seconds(start, Clock::now()));
        }
        state.PauseTiming();
        for (Copy* c : all)
            c->stop();
        state.ResumeTiming();
    }
    report(state, "to_main_window", to_window);
    if (tiles)
        report(state, "to_first_tile", to_tile);
}

BENCHMARK_CAPTURE(BM_CopiesStart, velmora, VELMORA_PROGRAM, true)
    ->Name("copies_start/velmora")
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_CopiesStart, bare_gtkmm, BARE_WINDOW_PROGRAM, false)
    ->Name("copies_start/bare_gtkmm_same_definition")
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The title of a first run's licence agreement, which is modal.
const std::string licence = "End-user license agreement";

// Closes the copy's licence agreement once it shows; false (the benchmark
// skipped with the reason) when none came.
bool close_licence(Copy& c, benchmark::State& state)
{
    if (!c.wait_screen([&](const copies::Screen& s) { return s.window(licence) != nullptr; })) {
        state.SkipWithError("no licence agreement (waited for a hang)");
        return false;
    }
    for (unsigned long id : c.window_ids(licence))
        c.close_window(id);
    return true;
}

// Copies A ("copy-a") and B ("copy-b") of the rig, each with its display
// started; nothing (the benchmark skipped with the reason) when one cannot be.
std::optional<std::pair<Copy*, Copy*>> two_displays(copies::Copies& rig, benchmark::State& state)
{
    if (!rig.error().empty()) {
        state.SkipWithError(rig.error().c_str());
        return std::nullopt;
    }
    Copy& a = rig.add("copy-a");
    Copy& b = rig.add("copy-b");
    std::string failed = a.start_display("1280x800x24");
    if (failed.empty())
        failed = b.start_display("1280x800x24");
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return std::nullopt;
    }
    return std::make_pair(&a, &b);
}

// A's click on B's tile to the first picture of B's screen in A's video
// window: B's screen is one colour outside its windows, and the picture has
// come once a twentieth of the video window's area shows that colour in
// A's screenshot. Each iteration closes the video window and waits for B to
// tell the connection ended. The figures include the screenshot's polling
// (a second or two per look on a busy machine).
void BM_ClickToFirstPicture(benchmark::State& state)
{
    copies::Copies rig(2);
    const auto pair = two_displays(rig, state);
    if (!pair)
        return;
    Copy& a = *pair->first;
    Copy& b = *pair->second;
    std::string output;
    b.with_display({"xsetroot", "-solid", "#ff00ff"}, &output);
    a.start({VELMORA_PROGRAM}, "copy-a", Copy::Kind::program);
    b.start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program);
    const std::string b_user = user_of("copy-b");
    // The licence agreements of the first runs are modal: closed first.
    for (Copy* c : {&a, &b})
        if (!close_licence(*c, state))
            return;
    const auto shot = rig.folder() / "a.png";
    std::vector<double> samples;
    int played = 0;
    for (auto _ : state) {
        const auto screen = a.wait_screen([&](const copies::Screen& s) {
            return !s.window(licence) && s.find("label", b_user, "velmora x");
        });
        if (!screen) {
            state.SkipWithError("no tile of B in A (waited for a hang)");
            break;
        }
        const auto clicked = Clock::now();
        a.click(*screen->find("label", b_user, "velmora x"), &output);
        ++played;
        std::string fraction, seen;
        const bool pictured = copies::wait_for([&] {
            const auto now = a.accessible_screen();
            seen = now ? program_copies::titles(*now) : "";
            // Titled "NAME / Default" once the stream plays: the bare name
            // matched no window after the first picture.
            const copies::Widget* video = now ? program_copies::video_window(*now, b_user) : nullptr;
            if (!video || video->width < 16 || video->height < 16 || !a.screenshot(shot))
                return false;
            fraction.clear();
            Copy::run_shell("/usr/bin/convert " + copies::quoted(shot) + " -crop " + std::to_string(video->width) +
                                "x" + std::to_string(video->height) + "+" + std::to_string(video->x) + "+" +
                                std::to_string(video->y) +
                                " +repage -fuzz 20% -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' "
                                "-format '%[fx:mean]' info: 2>&1",
                            &fraction);
            return std::atof(fraction.c_str()) >= 0.05;
        });
        if (!pictured) {
            const std::string error = "click " + std::to_string(played) +
                                      ": no picture of B in A's video window (waited for a hang; last share of B's "
                                      "colour " + fraction + ", windows" + seen + ")";
            state.SkipWithError(error.c_str());
            break;
        }
        samples.push_back(seconds(clicked, Clock::now()));
        state.SetIterationTime(samples.back());
        if (const unsigned long video = video_window_id(a, b_user))
            a.close_window(video);
        const auto ended = [&] {
            size_t count = 0;
            const std::string log = b.notifications_log();
            for (size_t at = 0; (at = log.find("disconnected", at)) != std::string::npos; ++at)
                ++count;
            const auto now = a.accessible_screen();
            return count >= static_cast<size_t>(played) && now && !program_copies::video_window(*now, b_user);
        };
        if (!copies::wait_for(ended)) {
            state.SkipWithError("the connection did not end (waited for a hang)");
            break;
        }
    }
    state.counters["click_to_picture_median_s"] = percentile(samples, 50);
}

BENCHMARK(BM_ClickToFirstPicture)
    ->Name("click_to_first_picture/velmora")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

double steady_s(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Prints each copy's steps from `from` on, in ms after it, on one line.
void print_steps(const char* what, const std::vector<step_stamp>& steps, double from_s, double to_s)
{
    std::fprintf(stderr, "  %s:", what);
    for (const step_stamp& s : steps)
        if (s.at_s >= from_s - 0.001 && s.at_s <= to_s + 0.001)
            std::fprintf(stderr, " %s +%.0f;", s.step.c_str(), (s.at_s - from_s) * 1000);
    std::fprintf(stderr, "\n");
}

// The machine's one-minute load average.
double load_average()
{
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// The first seconds as a user meets them, two fresh copies A and B per
// iteration (both first runs, started together; A's viewer settings hold
// the playback delay of the argument: 0 "Minimum latency / no buffer", 500
// the default "Smooth playback / buffer 500 ms"):
//   online_to_tile   B's core gone online to B's tile drawn on A (the
//                    copies' step stamps); online_to_tile_seen the same to
//                    the tile read on A's screen (a poll, coarser);
//                    online_to_first_announce the share of it before the
//                    first announce of either copy, which the presence
//                    task's start delay decides
//   click_to_picture A's click on B's tile to the first picture of B's
//                    screen in A's video window, read back from A's screen
//                    (a poll); click_to_sink the click to the first frame
//                    at A's video sink, click_to_drawn to the sink having
//                    drawn it (stamps)
//   exit_to_gone     B's main window closed, as its user does, to B's tile
//                    gone from A's screen (a poll); exit_to_removed the
//                    close to A removing the tile (A's stamp)
// Medians and spreads over the iterations; each iteration's steps on stderr.
void BM_FirstSeconds(benchmark::State& state)
{
    const int delay_ms = static_cast<int>(state.range(0));
    std::vector<double> online_tile, online_seen, online_announce, click_picture, click_sink, click_drawn, exit_gone,
        exit_removed;
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        copies::Copies rig(2);
        const auto pair = two_displays(rig, state);
        if (!pair)
            return;
        Copy& a = *pair->first;
        Copy& b = *pair->second;
        std::string output;
        b.with_display({"xsetroot", "-solid", "#ff00ff"}, &output);
        for (Copy* c : {&a, &b})
            c->set_environment("G_MESSAGES_DEBUG", "velmora-steps");
        // A's settings: the playback delay only (the rest at its defaults);
        // with them A is no first run, and shows no licence agreement.
        const auto settings = rig.folder() / a.name() / "home" / ".config" / "velmorax";
        copies::fs::create_directories(settings);
        copies::fs::permissions(settings, copies::fs::perms::owner_all);
        std::ofstream(settings / "velmorax.main.xml")
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n  <version value=\"5\"/>\n  <viewer>\n"
               "    <playback.delay value=\""
            << delay_ms << "\"/>\n  </viewer>\n</settings>\n";
        const auto started = Clock::now();
        a.start({VELMORA_PROGRAM}, "copy-a", Copy::Kind::program);
        b.start({VELMORA_PROGRAM}, "copy-b", Copy::Kind::program);
        const std::string b_user = user_of("copy-b");
        const bool tiled = copies::wait_for([&] {
            const auto screen = a.accessible_screen();
            return screen && screen->find("label", b_user, "velmora x");
        });
        const double tile_seen_s = steady_s(Clock::now());
        if (!tiled) {
            state.SkipWithError("A showed no tile of B (waited for a hang)");
            return;
        }
        // B's licence agreement (a first run's) is modal: closed first.
        if (!close_licence(b, state))
            return;
        const auto screen = a.wait_screen([&](const copies::Screen& s) {
            return !s.window(licence) && s.find("label", b_user, "velmora x");
        });
        if (!screen) {
            state.SkipWithError("no tile of B in A (waited for a hang)");
            return;
        }
        const auto shot = rig.folder() / "a.png";
        const auto clicked = Clock::now();
        a.click(*screen->find("label", b_user, "velmora x"), &output);
        double picture_s = -1;
        const bool pictured = copies::wait_for([&] {
            const auto now = a.accessible_screen();
            const copies::Widget* video = now ? program_copies::video_window(*now, b_user) : nullptr;
            if (!video || video->width < 16 || video->height < 16 || !a.screenshot(shot))
                return false;
            std::string fraction;
            Copy::run_shell("/usr/bin/convert " + copies::quoted(shot) + " -crop " + std::to_string(video->width) +
                                "x" + std::to_string(video->height) + "+" + std::to_string(video->x) + "+" +
                                std::to_string(video->y) +
                                " +repage -fuzz 20% -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' "
                                "-format '%[fx:mean]' info: 2>&1",
                            &fraction);
            picture_s = steady_s(Clock::now());
            return std::atof(fraction.c_str()) >= 0.05;
        });
        if (!pictured) {
            state.SkipWithError("no picture of B in A's video window (waited for a hang)");
            return;
        }
        if (const unsigned long video = video_window_id(a, b_user))
            a.close_window(video);
        const bool ended = copies::wait_for([&] {
            return lines_with(b.notifications_log(), {"Notify", "disconnected"}) >= 1;
        });
        if (!ended) {
            state.SkipWithError("the connection did not end (waited for a hang)");
            return;
        }
        // B ends as its user ends it: its main window closed.
        const auto b_main = b.window_ids("velmora x");
        if (b_main.size() != 1) {
            state.SkipWithError("B shows no single main window");
            return;
        }
        const auto closing = Clock::now();
        b.close_window(b_main[0]);
        const bool gone = copies::wait_for([&] {
            const auto now = a.accessible_screen();
            return now && !now->find("label", b_user, "velmora x");
        });
        const double gone_s = steady_s(Clock::now());
        if (!gone) {
            state.SkipWithError("B's tile stayed on A (waited for a hang)");
            return;
        }
        const auto a_steps = steps_of(a);
        const auto b_steps = steps_of(b);
        const double online = first_step(b_steps, "core.online");
        const double tile = first_step(a_steps, "tile.drawn");
        const double click = first_step(a_steps, "tile.clicked");
        const double sink = first_step(a_steps, "sink.first_video", click);
        const double drawn = first_step(a_steps, "sink.first_drawn", click);
        const double removed = first_step(a_steps, "tile.removed", steady_s(closing));
        if (online > 0 && tile > 0) {
            online_tile.push_back(tile - online);
            online_seen.push_back(tile_seen_s - online);
        }
        const double a_announce = first_step(a_steps, "node.first_announce");
        const double b_announce = first_step(b_steps, "node.first_announce");
        if (online > 0 && a_announce > 0 && b_announce > 0)
            online_announce.push_back(std::max(0.0, std::min(a_announce, b_announce) - online));
        click_picture.push_back(picture_s - steady_s(clicked));
        if (click > 0 && sink > 0)
            click_sink.push_back(sink - click);
        if (click > 0 && drawn > 0)
            click_drawn.push_back(drawn - click);
        exit_gone.push_back(gone_s - steady_s(closing));
        if (removed > 0)
            exit_removed.push_back(removed - steady_s(closing));
        state.SetIterationTime(picture_s - steady_s(clicked));
        const double start_s = steady_s(started);
        std::fprintf(stderr, "first_seconds delay %d ms, run %d (ms after the start of both copies):\n", delay_ms,
                     iteration);
        print_steps("A", a_steps, start_s, tile > 0 ? tile : start_s + 60);
        print_steps("B", b_steps, start_s, tile > 0 ? tile : start_s + 60);
        std::fprintf(stderr, "  click (ms after A's click):\n");
        const double click_end = drawn > 0 ? drawn : sink > 0 ? sink : click + 10;
        print_steps("A", a_steps, click, click_end);
        print_steps("B", b_steps, click, click_end);
        std::fprintf(stderr, "  picture read back +%.0f; B closed: A removed the tile +%.0f, read gone +%.0f\n",
                     (picture_s - steady_s(clicked)) * 1000, removed > 0 ? (removed - steady_s(closing)) * 1000 : -1,
                     (gone_s - steady_s(closing)) * 1000);
    }
    report_spread(state, "online_to_tile", online_tile);
    report_spread(state, "online_to_tile_seen", online_seen);
    report_spread(state, "online_to_first_announce", online_announce);
    report_spread(state, "click_to_picture", click_picture);
    report_spread(state, "click_to_sink", click_sink);
    report_spread(state, "click_to_drawn", click_drawn);
    report_spread(state, "exit_to_gone", exit_gone);
    report_spread(state, "exit_to_removed", exit_removed);
    state.counters["load1"] = load_average();
}

BENCHMARK(BM_FirstSeconds)
    ->Name("first_seconds/velmora")
    ->Arg(0)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The plain reference of the click to the first picture: the same two
// copies (namespaces, displays, buses; B's screen one colour) run a plain
// GStreamer H.264/RTP receiver (A) and sender (B) of the screen, each
// started and waiting as a running copy of the program is
// (bench/plain_rtp_main.cpp). The trigger stands for the click: A's
// receiver builds and plays its pipeline, and once it listens B's sender
// does, as B starts when A's bind asks it to (here the benchmark relays,
// where the program has a round trip over the network). A's sink draws at
// once (argument 0) or 500 ms after the arrival (500), as the program's
// viewer at its two playback delays. Counters, from the trigger:
//   click_to_sink   the first buffer at A's sink
//   click_to_drawn  the push that handed it over returned: drawn
// Medians and spreads over five runs, and the machine's load. Nothing fits
// beside the other first_seconds rows: online to tile is the presence
// protocol's announce, hello, key and fields exchange, and exit to gone
// its closing notice, which a plain program of this kind does not have (the
// velmora row's online_to_first_announce is the share of it that the
// presence task's start delay alone takes).
void BM_FirstSecondsPlain(benchmark::State& state)
{
    const int delay_ms = static_cast<int>(state.range(0));
    std::vector<double> click_sink, click_drawn;
    for (auto _ : state) {
        copies::Copies rig(2);
        const auto pair = two_displays(rig, state);
        if (!pair)
            return;
        Copy& a = *pair->first;
        Copy& b = *pair->second;
        std::string output;
        b.with_display({"xsetroot", "-solid", "#ff00ff"}, &output);
        a.start({PLAIN_RTP_PROGRAM, "receive", "5004", std::to_string(delay_ms)}, "copy-a");
        b.start({PLAIN_RTP_PROGRAM, "send", a.node().address, "5004"}, "copy-b");
        if (!a.wait_line("ready ") || !b.wait_line("ready ")) {
            state.SkipWithError("the plain programs did not start (waited for a hang)");
            return;
        }
        const double trigger = steady_s(Clock::now());
        a.send("go");
        const bool listening = a.wait_line("playing ").has_value();
        if (listening)
            b.send("go");
        const auto sink = listening ? a.wait_line("first_video ") : std::nullopt;
        const auto drawn = sink ? a.wait_line("first_drawn ") : std::nullopt;
        if (!drawn) {
            const auto errors = a.lines_with("error");
            const std::string why = "no picture drawn by the plain receiver (waited for a hang)" +
                                    (errors.empty() ? std::string() : ": " + errors.front());
            state.SkipWithError(why.c_str());
            return;
        }
        const auto at = [](const std::string& line) { return std::atof(line.c_str() + line.find(' ') + 1) / 1e6; };
        click_sink.push_back(at(*sink) - trigger);
        click_drawn.push_back(at(*drawn) - trigger);
        state.SetIterationTime(click_drawn.back());
        a.send("quit");
        b.send("quit");
    }
    report_spread(state, "click_to_sink", click_sink);
    report_spread(state, "click_to_drawn", click_drawn);
    state.counters["load1"] = load_average();
}

BENCHMARK(BM_FirstSecondsPlain)
    ->Name("first_seconds/plain_gstreamer_rtp")
    ->Arg(0)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The velmora process in a copy's process group, or -1.
pid_t program_in_group(pid_t group)
{
    pid_t found = -1;
    DIR* d = opendir("/proc");
    if (!d || group <= 0) {
        if (d)
            closedir(d);
        return -1;
    }
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && all.substr(open + 1, close - open - 1) == "velmora")
            found = pid;
    }
    closedir(d);
    return found;
}

// A line of /proc/<pid>/status in MB (VmRSS, VmHWM), 0 when unreadable.
double status_mb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// B's resident memory while A opens and closes B's video window 40 times:
// each cycle is a click on B's tile, B telling the connection and A showing
// the window, 3 s of watching, the window closed and B telling the
// connection ended. Resident size before the first cycle, after 5, after 40 and at the
// peak (VmHWM), in MB; each copy a fresh first run. VELMORA_BENCH_PROGRAM
// names another build of the program (an earlier one, compared in the same
// run).
void BM_OpenCloseMemory(benchmark::State& state)
{
    constexpr int CYCLES = 40;
    constexpr int EARLY = 5;
    constexpr int WATCHED_S = 3;
    for (auto _ : state) {
        copies::Copies rig(2);
        const auto pair = two_displays(rig, state);
        if (!pair)
            return;
        Copy& a = *pair->first;
        Copy& b = *pair->second;
        std::string output;
        const char* other = std::getenv("VELMORA_BENCH_PROGRAM");
        const std::string program = other && *other ? other : VELMORA_PROGRAM;
        a.start({program}, "copy-a", Copy::Kind::program);
        b.start({program}, "copy-b", Copy::Kind::program);
        const std::string a_user = user_of("copy-a");
        const std::string b_user = user_of("copy-b");
        for (Copy* c : {&a, &b})
            if (!close_licence(*c, state))
                return;
        const pid_t streamer = program_in_group(b.program_group());
        if (streamer <= 0) {
            state.SkipWithError("no velmora process in B's group");
            return;
        }
        double before = 0, early = 0;
        for (int cycle = 0; cycle < CYCLES; ++cycle) {
            const auto screen = a.wait_screen([&](const copies::Screen& s) {
                return !s.window(licence) && s.find("label", b_user, "velmora x");
            });
            if (!screen) {
                state.SkipWithError("no tile of B in A (waited for a hang)");
                return;
            }
            if (cycle == 0)
                before = status_mb(streamer, "VmRSS");
            a.click(*screen->find("label", b_user, "velmora x"), &output);
            // B tells a viewer's connection once its binding is up; A shows
            // the video window. The window then stays open a while, its
            // pictures flowing, as a user watches.
            const bool connected = copies::wait_for([&] {
                return lines_with(b.notifications_log(), {"Notify", "User '" + a_user + "' connected."}) == cycle + 1;
            });
            // Titled with B's name, and its layout after it once it plays.
            const unsigned long video = connected ? video_window_id(a, b_user) : 0;
            if (!video) {
                const std::string error = "cycle " + std::to_string(cycle) +
                                          ": B told no connection or A showed no video window (waited for a hang)";
                state.SkipWithError(error.c_str());
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(WATCHED_S));
            a.close_window(video);
            const auto ended = [&] {
                return lines_with(b.notifications_log(), {"Notify", "User '" + a_user + "' disconnected"}) == cycle + 1 &&
                       [&] {
                           const auto now = a.accessible_screen();
                           return now && !program_copies::video_window(*now, b_user);
                       }();
            };
            if (!copies::wait_for(ended)) {
                const std::string error = "cycle " + std::to_string(cycle) + ": the connection did not end (waited for a hang)";
                state.SkipWithError(error.c_str());
                return;
            }
            if (cycle + 1 == EARLY)
                early = status_mb(streamer, "VmRSS");
            if ((cycle + 1) % 5 == 0)
                std::fprintf(stderr, "open_close_memory: B's resident size after %d cycles: %.1f MB\n", cycle + 1,
                             status_mb(streamer, "VmRSS"));
        }
        const double after = status_mb(streamer, "VmRSS");
        state.counters["rss_before_mb"] = before;
        state.counters["rss_after_5_mb"] = early;
        state.counters["rss_after_40_mb"] = after;
        state.counters["rss_peak_mb"] = status_mb(streamer, "VmHWM");
        // The target: within 50 MB of the size after 5 cycles.
        state.counters["growth_5_to_40_mb"] = after - early;
    }
}

BENCHMARK(BM_OpenCloseMemory)
    ->Name("open_close_memory/velmora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A stranger's flood of checked hellos, each with a fresh instance id, from
// many addresses of the copies' network: what a peer that holds the network
// key (every copy does) can make a copy keep.
namespace hello_flood {

constexpr int SOURCES = 1200;
constexpr int RATE = 1000;              // hellos a second, over all sources
constexpr int SIGNERS = 4;              // threads signing hellos, each with its own key
constexpr auto FLOOD = std::chrono::seconds(90);
// A stranger times out a minute after its hello; the resident size is read
// a minute after that.
constexpr auto AFTER = std::chrono::seconds(120);
constexpr auto REANNOUNCE = std::chrono::seconds(5);
constexpr uint16_t GROUP_PORT = 60149;  // the program's group port
constexpr const char* NETWORK_KEY = "velmora.system"; // the program's network key
// The copies' network widened from its /24, so that 1,200 sources fit.
constexpr const char* PREFIX = "/21";

// Source k: 10.77.<1 + k / 250>.<1 + k % 250>, network order.
uint32_t source_address(int k)
{
    return htonl((10u << 24) | (77u << 16) | (static_cast<uint32_t>(1 + k / 250) << 8) |
                 static_cast<uint32_t>(1 + k % 250));
}

std::string dotted(uint32_t network_order)
{
    in_addr a{network_order};
    return inet_ntoa(a);
}

// Node i's veth0 on the wider network.
bool widen(const netrig::Rig& rig, int i, std::string* output)
{
    const std::string& address = rig.node(i).address;
    return rig.exec_in(i, {"ip", "addr", "del", address + "/24", "dev", "veth0"}, output) &&
           rig.exec_in(i, {"ip", "addr", "add", address + PREFIX, "brd", "+", "dev", "veth0"}, output);
}

class Flood {
public:
    ~Flood()
    {
        stop();
        for (int fd : fds_)
            netplatform_udp_close(fd);
    }

    // In node i of the rig: the sources' addresses added and their sockets
    // opened, and the target copy's announcing endpoint heard. An empty text,
    // or what failed.
    std::string prepare(const netrig::Rig& rig, int i, uint32_t target_address)
    {
        std::memcpy(network_key_.raw, NETWORK_KEY, std::strlen(NETWORK_KEY));
        netxid_normalize(&network_key_);
        std::string batch;
        for (int k = 0; k < SOURCES; ++k)
            batch += "addr add " + dotted(source_address(k)) + PREFIX + " dev veth0\n";
        const std::filesystem::path file = std::filesystem::temp_directory_path() / ("velmora-flood-" + std::to_string(getpid()));
        std::ofstream(file) << batch;
        std::string output;
        const bool added = rig.exec_in(i, {"ip", "-batch", file.string()}, &output);
        std::filesystem::remove(file);
        if (!added)
            return "the sources' addresses: " + output;
        // A socket for each source, more than the usual descriptor limit.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < SOURCES + 256) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, SOURCES + 1024);
            setrlimit(RLIMIT_NOFILE, &files);
        }
        netrig::InNetns in(rig.node(i).ns);
        if (!in.ok())
            return "no way into the attacker's namespace";
        for (int k = 0; k < SOURCES; ++k) {
            const int fd = netplatform_udp_open(source_address(k), 0, 0);
            if (fd < 0)
                return "no socket for source " + std::to_string(k);
            netaddr4 self{};
            netplatform_udp_local(fd, &self.address, &self.port);
            netxid group{};
            netcrypto_node_group_id(&self, &group);
            fds_.push_back(fd);
            selves_.push_back(self);
            groups_.push_back(group);
        }
        // The copy announces from the endpoint that takes announces and
        // hellos: its group-port broadcasts name it.
        const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(GROUP_PORT);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            if (listener >= 0)
                close(listener);
            return "no listener on the group port";
        }
        const bool heard = copies::wait_for([&] {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                return false;
            uint8_t b[64];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(listener, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n != 32 || from.sin_addr.s_addr != target_address)
                return false;
            target_ = {from.sin_addr.s_addr, from.sin_port};
            return true;
        });
        close(listener);
        return heard ? "" : "no announce of the target copy (waited for a hang)";
    }

    void start()
    {
        running_ = true;
        threads_.emplace_back([this] { announce(); });
        for (int t = 0; t < SIGNERS; ++t)
            threads_.emplace_back([this, t] { sign(t); });
    }
    void stop()
    {
        running_ = false;
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
    }
    uint64_t sent() const { return sent_.load(); }

private:
    void send(int k, const void* data, size_t length)
    {
        size_t n = 0;
        netplatform_udp_send(fds_[static_cast<size_t>(k)], data, length, target_.address, target_.port, &n);
    }

    // Every source announced again and again: the copy takes hellos only
    // of announced nodes, and forgets the node with its stranger.
    void announce()
    {
        while (running_) {
            const auto round = Clock::now();
            for (int k = 0; k < SOURCES && running_; ++k)
                send(k, groups_[static_cast<size_t>(k)].raw, 32);
            while (running_ && Clock::now() - round < REANNOUNCE)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Signer t's share of the sources in turn, RATE / SIGNERS hellos a
    // second, each with a fresh instance id.
    void sign(int t)
    {
        EVP_PKEY* key = netcrypto_rsa_generate();
        std::mt19937_64 random(20261216 + static_cast<uint64_t>(t));
        const auto start = Clock::now();
        const double per_second = static_cast<double>(RATE) / SIGNERS;
        uint64_t i = 0;
        int k = t;
        std::vector<uint8_t> hello(NETPROTO_HELLO_SIZE);
        while (key && running_) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(i) / per_second));
            if (Clock::now() < due) {
                std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(50)));
                continue;
            }
            netxid id{};
            for (size_t b = 0; b < NETXID_SIZE; b += 8) {
                const uint64_t r = random();
                std::memcpy(id.raw + b, &r, 8);
            }
            netcrypto_sender s{};
            std::memcpy(s.node_group_id, groups_[static_cast<size_t>(k)].raw, 32);
            netxid endpoint{};
            netxid keyed{};
            netcrypto_endpoint_id(&selves_[static_cast<size_t>(k)], id.raw, network_key_.raw, &endpoint, &keyed);
            std::memcpy(s.keyed_endpoint_id, keyed.raw, 32);
            std::memcpy(s.instance_id, id.raw, 32);
            s.key_capability = 0x3;
            size_t length = 0;
            if (netcrypto_hello_build(key, &s, hello.data(), hello.size(), &length) == netresult_ok) {
                send(k, hello.data(), length);
                sent_.fetch_add(1);
            }
            ++i;
            k = k + SIGNERS < SOURCES ? k + SIGNERS : t;
        }
        netcrypto_rsa_free(&key);
    }

    netxid network_key_{};
    std::vector<int> fds_;
    std::vector<netaddr4> selves_;
    std::vector<netxid> groups_;
    netaddr4 target_{};
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> sent_{0};
    std::vector<std::thread> threads_;
};

// The mean resident size of the process over the next seconds, in MB.
double settled_rss(pid_t pid, int seconds)
{
    double sum = 0;
    for (int s = 0; s < seconds; ++s) {
        sum += status_mb(pid, "VmRSS");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return sum / seconds;
}

} // namespace hello_flood

// A's resident size while a third namespace floods it with checked hellos,
// a fresh instance id each, 1,000 a second from 1,200 addresses, for 90 s:
// before the flood, at its peak, and two minutes after it ended (a minute
// after its strangers timed out). Beside it, the same of B, a copy that A
// has as its peer and that nobody floods: the reference for what the same
// minutes cost a copy at rest. Each copy a fresh first run.
// VELMORA_BENCH_PROGRAM names another build of the program (an earlier one,
// compared in the same run).
void BM_HelloFloodMemory(benchmark::State& state)
{
    using namespace hello_flood;
    for (auto _ : state) {
        copies::Copies rig(3);
        std::string output;
        for (int i = 0; rig.error().empty() && i < 3; ++i)
            if (!widen(rig.rig(), i, &output)) {
                state.SkipWithError(("the wider network: " + output).c_str());
                return;
            }
        const auto pair = two_displays(rig, state);
        if (!pair)
            return;
        Copy& a = *pair->first;
        Copy& b = *pair->second;
        const char* other = std::getenv("VELMORA_BENCH_PROGRAM");
        const std::string program = other && *other ? other : VELMORA_PROGRAM;
        a.start({program}, "copy-a", Copy::Kind::program);
        b.start({program}, "copy-b", Copy::Kind::program);
        for (Copy* c : {&a, &b})
            if (!close_licence(*c, state))
                return;
        if (!a.wait_screen([&](const copies::Screen& s) {
                return !s.window(licence) && s.find("label", user_of("copy-b"), "velmora x");
            })) {
            state.SkipWithError("no tile of B in A (waited for a hang)");
            return;
        }
        const pid_t flooded = program_in_group(a.program_group());
        const pid_t resting = program_in_group(b.program_group());
        if (flooded <= 0 || resting <= 0) {
            state.SkipWithError("no velmora process in a copy's group");
            return;
        }
        Flood flood;
        const std::string failed = flood.prepare(rig.rig(), 2, a.node().address_be);
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double a_before = settled_rss(flooded, 5);
        const double b_before = status_mb(resting, "VmRSS");
        double a_peak = a_before;
        double b_peak = b_before;
        const auto sample = [&] {
            a_peak = std::max(a_peak, status_mb(flooded, "VmRSS"));
            b_peak = std::max(b_peak, status_mb(resting, "VmRSS"));
        };
        const auto started = Clock::now();
        flood.start();
        for (int s = 0; Clock::now() - started < FLOOD; ++s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sample();
            if (s % 20 == 0)
                std::fprintf(stderr, "hello_flood_memory: %.0f s, %llu hellos, A %.1f MB, B %.1f MB\n",
                             seconds(started, Clock::now()), static_cast<unsigned long long>(flood.sent()),
                             status_mb(flooded, "VmRSS"), status_mb(resting, "VmRSS"));
        }
        flood.stop();
        const double flood_seconds = seconds(started, Clock::now());
        const auto ended = Clock::now();
        while (Clock::now() - ended < AFTER - std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sample();
        }
        const double a_after = settled_rss(flooded, 5);
        const double b_after = status_mb(resting, "VmRSS");
        if (program_in_group(a.program_group()) != flooded) {
            state.SkipWithError("A ended under the flood");
            return;
        }
        state.counters["hellos_per_s"] = static_cast<double>(flood.sent()) / flood_seconds;
        state.counters["a_rss_before_mb"] = a_before;
        state.counters["a_rss_peak_mb"] = a_peak;
        state.counters["a_rss_after_mb"] = a_after;
        // The targets: at most 64 MB over the size before at the peak, and
        // back within 32 MB of it after.
        state.counters["a_peak_growth_mb"] = a_peak - a_before;
        state.counters["a_after_growth_mb"] = a_after - a_before;
        state.counters["b_peak_growth_mb"] = b_peak - b_before;
        state.counters["b_after_growth_mb"] = b_after - b_before;
    }
}

BENCHMARK(BM_HelloFloodMemory)
    ->Name("hello_flood_memory/velmora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (!netrig::is_root()) {
        std::fprintf(stderr, "bench_program_copies: needs root for the copies' namespaces\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
