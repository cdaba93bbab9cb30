// links: X11
// Copies of the program started together, each in a rig namespace with its
// own display, folders and bus (app/windows/tests/copies_rig.h): from the
// start to each copy's main window shown, and to the first copy showing
// the second copy's tile; beside it, the same start of a bare gtkmm
// program showing the main window's builder definition. Each iteration is
// a fresh set of copies (a first run). Median and 95th percentile of the
// iterations are the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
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
