#include "windows/total_window.h"

TotalWindow::TotalWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void TotalWindow::on_theme_changed(int32_t) {}
