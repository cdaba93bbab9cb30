#include "windows/video_window.h"

VideoWindow::VideoWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void VideoWindow::on_theme_changed(int32_t) {}
