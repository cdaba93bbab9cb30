// links: windows
// Restyling the video window's overlay at a light/dark theme switch, timed at
// the 1st and at the 1000th switch of a window's life, with the resident
// memory the window's process gained from before its first switch to after
// the measured one:
//   replace    apply_css as the program has it: each widget keeps one
//              provider, its text replaced at every switch
//   stacked    the reference, in the same run: the same restyle where each
//              application adds a provider to the widget and keeps the
//              earlier ones (what restyling did before; here made by
//              forgetting, before each switch, the provider apply_css keeps,
//              so that the next one is added beside it)
// A switch ends when GTK has recomputed the style of a label and drawn the
// window's pending frame. Each iteration builds the "video_window" document
// afresh, 1280x720, bars shown.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include "gtk_bench.h"
#include "own_xvfb.h"

#include <glib-object.h>
#include <gtkmm/builder.h>
#include <gtkmm/main.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "resources/resources.h"
#include "style/css.h"
#include "style/theme.h"
#include "windows/video_style.h"

namespace {

using gtk_bench::drain;

// Every widget the restyle puts CSS on.
std::vector<Gtk::Widget*> styled_widgets(const video_overlay_widgets& w) {
    std::vector<Gtk::Widget*> all = {w.top_bar, w.down_bar, w.back_box, w.connect_image};
    for (auto* box : w.control_boxes)
        all.push_back(box);
    for (auto* button : w.control_buttons)
        all.push_back(button);
    for (auto* label : w.labels)
        all.push_back(label);
    std::erase(all, nullptr);
    return all;
}

struct overlay_window {
    overlay_window() {
        builder = Gtk::Builder::create_from_string(read_interface_definition("video_window"));
        widgets = video_overlay_widgets::find(builder);
        widgets.window->set_default_size(1280, 720);
        widgets.window->show_all();
        drain();
    }
    ~overlay_window() {
        widgets.window->hide();
        drain();
        delete widgets.window;
        drain();
    }

    // One switch to theme; true when the first label took its colour.
    bool switch_to(int32_t theme, bool stacked) {
        if (stacked)
            for (Gtk::Widget* widget : styled_widgets(widgets))
                g_object_set_data(G_OBJECT(widget->gobj()), "velmora-css-provider", nullptr);
        apply_video_overlay_style(widgets, theme, 1280, 720, 1.0);
        drain();
        const auto colour = widgets.labels[0]->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
        return (colour.get_red() > 0.5) == (theme == theme_dark);
    }

    Glib::RefPtr<Gtk::Builder> builder;
    video_overlay_widgets widgets;
};

void restyle_at_switch(benchmark::State& state, bool stacked)
{
    gtk_bench::theme_switch_rows<overlay_window>(state, stacked, "a label did not take the theme's colour");
}

void BM_Restyle_Replace(benchmark::State& state) { restyle_at_switch(state, false); }
void BM_Restyle_Stacked(benchmark::State& state) { restyle_at_switch(state, true); }

BENCHMARK(BM_Restyle_Replace)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restyle_Stacked)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restyle_Replace)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restyle_Stacked)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const pid_t xvfb = xvfb_unless_display("bench_video_restyle");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_video_restyle: cannot open the display\n");
        stop_xvfb(xvfb);
        return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_xvfb(xvfb);
    return 0;
}
