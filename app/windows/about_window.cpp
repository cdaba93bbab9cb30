#include "windows/about_window.h"

AboutWindow::AboutWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void AboutWindow::on_theme_changed(int32_t) {}
