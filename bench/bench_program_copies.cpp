// links: X11
// Copies of the program started together, each in a rig namespace with its
// own display, folders and bus (app/windows/tests/copies_rig.h): from the
// start to each copy's main window shown, and to the first copy showing
// the second copy's tile; beside it, the same start of a bare gtkmm
// program showing the main window's builder definition. Each iteration is
// a fresh set of copies (a first run). Median and 95th percentile of the
// iterations are the counters. Then a click on a tile to the first picture,
// and the memory of a copy whose video window another copy opens and closes
// again and again.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

// The rig (and gtest's headers) before Xlib, whose None macro breaks them.
#include "rig/netns_rig.h"

#include "../app/windows/tests/copies_rig.h"
#include "../app/windows/tests/program_copy_fixture.h"

namespace {

using copies::Copy;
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
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_CopiesStart, bare_gtkmm, BARE_WINDOW_PROGRAM, false)
    ->Name("copies_start/bare_gtkmm_same_definition")
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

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
    const std::string b_user = "Linux copy-b";
    const std::string licence = "End-user license agreement";
    // The licence agreements of the first runs are modal: closed first.
    for (Copy* c : {&a, &b}) {
        if (!c->wait_screen([&](const copies::Screen& s) { return s.window(licence) != nullptr; })) {
            state.SkipWithError("no licence agreement (waited for a hang)");
            return;
        }
        for (unsigned long id : c->window_ids(licence))
            c->close_window(id);
    }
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
        const bool pictured = copies::wait_for([&] {
            const auto now = a.accessible_screen();
            const copies::Widget* video = now ? now->window(b_user) : nullptr;
            if (!video || video->width < 16 || video->height < 16 || !a.screenshot(shot))
                return false;
            std::string fraction;
            Copy::run_shell("/usr/bin/convert " + copies::quoted(shot) + " -crop " + std::to_string(video->width) +
                                "x" + std::to_string(video->height) + "+" + std::to_string(video->x) + "+" +
                                std::to_string(video->y) +
                                " +repage -fuzz 20% -fill black +opaque '#ff00ff' -fill white -opaque '#ff00ff' "
                                "-format '%[fx:mean]' info: 2>&1",
                            &fraction);
            return std::atof(fraction.c_str()) >= 0.05;
        });
        if (!pictured) {
            state.SkipWithError("no picture of B in A's video window (waited for a hang)");
            break;
        }
        samples.push_back(seconds(clicked, Clock::now()));
        state.SetIterationTime(samples.back());
        for (unsigned long id : a.window_ids(b_user))
            a.close_window(id);
        const auto ended = [&] {
            size_t count = 0;
            const std::string log = b.notifications_log();
            for (size_t at = 0; (at = log.find("disconnected", at)) != std::string::npos; ++at)
                ++count;
            return count >= static_cast<size_t>(played) && a.window_ids(b_user).empty();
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
        const std::string licence = "End-user license agreement";
        for (Copy* c : {&a, &b}) {
            if (!c->wait_screen([&](const copies::Screen& s) { return s.window(licence) != nullptr; })) {
                state.SkipWithError("no licence agreement (waited for a hang)");
                return;
            }
            for (unsigned long id : c->window_ids(licence))
                c->close_window(id);
        }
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
