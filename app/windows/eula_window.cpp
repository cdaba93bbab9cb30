#include "windows/eula_window.h"

EULAWindow::EULAWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}
