#include "windows/evaluate_dialog.h"

EvaluateDialog::EvaluateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

void EvaluateDialog::on_theme_changed(int32_t) {}
