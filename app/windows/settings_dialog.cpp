#include "windows/settings_dialog.h"

SettingsDialog::SettingsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

void SettingsDialog::on_theme_changed(int32_t) {}
