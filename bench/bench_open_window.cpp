// links: windows
// Opening a window through the factory beside plain gtkmm over the same
// builder document. One iteration builds the window, shows it and hides it:
//   factory    open_window<T>: the document read from the resources, the
//              builder, the window class's constructor (icon), the
//              application and the registry, centring on show
//   reference  Gtk::Builder::create_from_string of the same text (read
//              once), get_widget, show, hide, delete
// for "front_window" (the main window) and "settings_dialog" (a dialog: its
// show is a modal run on both sides, ended by an idle callback that answers
// it as soon as it runs).
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include "gtk_bench.h"
#include "own_xvfb.h"

#include <gtkmm/builder.h>
#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "window/application.h"
#include "window/window_factory.h"
#include "windows/front_window.h"
#include "windows/settings_dialog.h"

namespace {

Glib::RefPtr<ZUApplication> bench_app;

using gtk_bench::drain;

// Answers the next modal run once its main loop runs.
void answer_when_running(Gtk::Dialog* dialog)
{
    Glib::signal_idle().connect_once([dialog] { dialog->response(Gtk::RESPONSE_CANCEL); });
}

template <class T>
void BM_Factory(benchmark::State& state)
{
    for (auto _ : state) {
        if constexpr (std::is_base_of_v<Gtk::Dialog, T>) {
            // open_window runs the dialog: answer the dialog it will show.
            Glib::signal_idle().connect_once([] {
                if (auto dialog = bench_app->find_window<Gtk::Dialog>(WindowKey{}))
                    dialog->response(Gtk::RESPONSE_CANCEL);
            });
        }
        auto window = open_window<T>(bench_app, {});
        window->hide();
        window.reset();
        drain();
    }
}

void BM_Reference(benchmark::State& state, const std::string& id)
{
    const std::string text = read_interface_definition(id);
    for (auto _ : state) {
        const auto builder = Gtk::Builder::create_from_string(text);
        Gtk::Window* window = nullptr;
        builder->get_widget(id, window);
        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window)) {
            answer_when_running(dialog);
            dialog->run();
        } else {
            window->show_all();
        }
        window->hide();
        delete window;
        drain();
    }
}

BENCHMARK_TEMPLATE(BM_Factory, FrontWindow)->Name("open_window/front_window")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reference, front_window, std::string("front_window"))
    ->Name("create_from_string/front_window")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Factory, SettingsDialog)->Name("open_window/settings_dialog")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reference, settings_dialog, std::string("settings_dialog"))
    ->Name("create_from_string/settings_dialog")
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    const pid_t xvfb = xvfb_unless_display("bench_open_window");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_bench::run_in_application(bench_app, &argc, argv);
    stop_xvfb(xvfb);
    return 0;
}
