// links: X11
// Copies of the program started together, each in a rig namespace with its
// own display, folders and bus (app/windows/tests/copies_rig.h): from the
// start to each copy's main window shown, and to the first copy showing
// the second copy's tile; beside it, the same start of a bare gtkmm
// program showing the main window's builder definition. Each iteration is
// a fresh set of copies (a first run). Median and 95th percentile of the
// iterations are the counters. Then a click on a tile to the first picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

// The rig (and gtest's headers) before Xlib, whose None macro breaks them.
#include "rig/netns_rig.h"

#include "../app/windows/tests/copies_rig.h"

namespace {

using copies::Copy;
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

// A's click on B's tile to the first picture of B's screen in A's video
// window: B's screen is one colour outside its windows, and the picture has
// come once a twentieth of the video window's area shows that colour in
// A's screenshot. Each iteration closes the video window and waits for B to
// tell the connection ended. The figures include the screenshot's polling
// (a second or two per look on a busy machine).
void BM_ClickToFirstPicture(benchmark::State& state)
{
    copies::Copies rig(2);
    if (!rig.error().empty()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    Copy& a = rig.add("copy-a");
    Copy& b = rig.add("copy-b");
    std::string failed = a.start_display("1280x800x24");
    if (failed.empty())
        failed = b.start_display("1280x800x24");
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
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
