#include "windows/evaluate_details_dialog.h"

EvaluateDetailsDialog::EvaluateDetailsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

void EvaluateDetailsDialog::on_theme_changed(int32_t) {}
