// What the window benchmarks share: draining the main loop between steps,
// the process's resident memory, the theme-switch rows and the run of the
// benchmarks inside an application.
#pragma once

#include <benchmark/benchmark.h>

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>

#include "style/theme.h"
#include "window/application.h"

namespace gtk_bench {

// Runs the events pending now, so that iterations do not pile work up. A
// source that is always due (a frame clock driving an animation) does not
// keep it running for more than a second.
inline void drain()
{
    const auto context = Glib::MainContext::get_default();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (context->pending() && std::chrono::steady_clock::now() < until)
        context->iteration(false);
}

// The process's resident memory in kB.
inline long resident_kb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The timed switch is the n-th of a window's life (n = the row's argument);
// Window is made afresh each iteration and has bool switch_to(theme,
// stacked), true when the window took the theme's colour. Counts the
// resident memory grown from before the first switch to after the timed one.
template <class Window>
void theme_switch_rows(benchmark::State& state, bool stacked, const char* not_taken)
{
    const int nth = int(state.range(0));
    long grown_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Window window;
            const long before = resident_kb();
            int32_t theme = theme_light;
            bool took = true;
            for (int i = 1; i < nth; ++i) {
                theme = theme == theme_light ? theme_dark : theme_light;
                took = window.switch_to(theme, stacked) && took;
            }
            theme = theme == theme_light ? theme_dark : theme_light;
            state.ResumeTiming();
            took = window.switch_to(theme, stacked) && took;
            state.PauseTiming();
            grown_kb += resident_kb() - before;
            if (!took) {
                state.SkipWithError(not_taken);
                return;
            }
        }
        state.ResumeTiming();
    }
    state.counters["rss_grown_kb"] = double(grown_kb) / double(state.iterations());
}

// Runs the benchmarks named on the command line with app registered for
// their windows; app is dropped after them.
inline void run_in_application(Glib::RefPtr<ZUApplication>& app, int* argc, char** argv)
{
    app = ZUApplication::create("net.velmora.bench", Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    app.reset();
}

} // namespace gtk_bench
