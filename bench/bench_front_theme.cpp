// links: windows
// Restyling the main window at a light/dark theme switch (apply_theme: the
// colours, rules and icons of every menu button, the separators, the
// backgrounds, the status labels and the theme's pictures), timed at the 1st
// and at the 1000th switch of a window's life, with the resident memory the
// process gained from before its first switch to after the measured one:
//   replace    apply_css as the program has it: each widget keeps one
//              provider, its text replaced at every switch
//   stacked    the reference, in the same run: each application adds a
//              provider beside the widget's earlier ones (made by forgetting,
//              before each switch, the provider apply_css keeps)
// A switch ends when GTK has recomputed the side grid's style and drawn the
// window's pending events. Each iteration builds the "front_window" document
// afresh, realized but not shown (a shown main window joins the core's
// services), with every menu pair listed.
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
#include <string>
#include <utility>

#include "resources/resources.h"
#include "style/theme.h"
#include "windows/front_window.h"

namespace {

using gtk_bench::drain;

void forget_providers(GtkWidget* widget, gpointer)
{
    g_object_set_data(G_OBJECT(widget), "velmora-css-provider", nullptr);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), &forget_providers, nullptr);
}

struct main_window {
    main_window()
    {
        builder = Gtk::Builder::create_from_string(read_interface_definition("front_window"));
        builder->get_widget_derived("front_window", window);
        window->start_tick.disconnect();
        // Shown, the window would join the core's services; realized, its
        // styles are computed as on screen.
        for (auto pair : {std::pair<Gtk::Widget*, Gtk::Widget*>{window->p2m_button, window->p2m_right_button},
                          {window->incoming_button, window->incoming_right_button},
                          {window->instruction_button, window->instruction_right_button},
                          {window->settings_button, window->settings_right_button},
                          {window->evaluate_button, window->evaluate_right_button},
                          {window->update_button, window->update_right_button},
                          {window->about_button, window->about_right_button}})
            window->add_menu_pair(pair.first, pair.second);
        window->get_child()->show_all();
        gtk_widget_realize(GTK_WIDGET(window->gobj()));
        drain();
    }
    ~main_window()
    {
        delete window;
        drain();
    }

    // One switch to theme; true when the side grid took its colour.
    bool switch_to(int32_t theme, bool stacked)
    {
        if (stacked)
            forget_providers(GTK_WIDGET(window->gobj()), nullptr);
        window->apply_theme(theme);
        drain();
        GtkStyleContext* context = window->side_grid->get_style_context()->gobj();
        GdkRGBA* colour = nullptr;
        gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, "background-color", &colour, nullptr);
        const bool dark = colour && colour->red < 0.5;
        gdk_rgba_free(colour);
        return dark == (theme == theme_dark);
    }

    Glib::RefPtr<Gtk::Builder> builder;
    FrontWindow* window = nullptr;
};

void theme_at_switch(benchmark::State& state, bool stacked)
{
    gtk_bench::theme_switch_rows<main_window>(state, stacked, "the side grid did not take the theme's colour");
}

void BM_FrontTheme_Replace(benchmark::State& state) { theme_at_switch(state, false); }
void BM_FrontTheme_Stacked(benchmark::State& state) { theme_at_switch(state, true); }

BENCHMARK(BM_FrontTheme_Replace)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontTheme_Stacked)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontTheme_Replace)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontTheme_Stacked)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    const pid_t xvfb = xvfb_unless_display("bench_front_theme");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_front_theme: cannot open the display\n");
        stop_xvfb(xvfb);
        return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    html_register_resource();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_xvfb(xvfb);
    return 0;
}
