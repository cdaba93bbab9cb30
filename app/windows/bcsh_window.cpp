#include "windows/bcsh_window.h"

BCSHWindow::BCSHWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void BCSHWindow::on_theme_changed(int32_t) {}
