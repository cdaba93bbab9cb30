#include "windows/instruction_window.h"

InstructionWindow::InstructionWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}

void InstructionWindow::on_theme_changed(int32_t) {}
