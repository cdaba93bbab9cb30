#include "windows/front_window.h"

#include "window/application.h"

FrontWindow::FrontWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject)
{
    // Before the registry's hide handler, while the window still has its
    // application.
    hide_connection_ = signal_hide().connect(sigc::mem_fun(*this, &FrontWindow::on_hide_window));
}

FrontWindow::~FrontWindow()
{
    hide_connection_.disconnect();
}

int FrontWindow::run()
{
    show_all();
    return 0;
}

void FrontWindow::on_theme_changed(int32_t) {}

void FrontWindow::on_hide_window()
{
    if (const auto self = weak_from_this().lock())
        hide_windows_except(get_application(), self);
}
