#include "windows/statistic_window.h"

StatisticWindow::StatisticWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void StatisticWindow::on_theme_changed(int32_t) {}
