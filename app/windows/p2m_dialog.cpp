#include "windows/p2m_dialog.h"

P2MDialog::P2MDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

void P2MDialog::on_theme_changed(int32_t) {}
