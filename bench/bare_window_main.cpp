// The reference of bench_program_start: a bare gtkmm program that shows the
// main window's builder definition (read from the source tree) and nothing
// else.
#include <gtkmm/application.h>
#include <gtkmm/builder.h>
#include <gtkmm/window.h>

int main(int argc, char** argv)
{
    auto app = Gtk::Application::create("net.velmorax.bench.bare", Gio::APPLICATION_NON_UNIQUE);
    Gtk::Window* window = nullptr;
    app->signal_activate().connect([&] {
        auto builder = Gtk::Builder::create_from_file(VELMORA_SOURCE_DIR "/app/windows/ui/front_window.ui");
        builder->get_widget("front_window", window);
        app->add_window(*window);
        // The program's title, by which the copies' benchmark finds it.
        window->set_title("velmora x");
        window->show_all();
    });
    const int code = app->run(argc, argv);
    delete window;
    return code;
}
