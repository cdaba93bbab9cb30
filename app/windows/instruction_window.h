// The help window. Its layout is the builder document "instruction_window".
// Opened with launch_window<InstructionWindow>, raised with
// raise_window<InstructionWindow>.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include "style/theme.h"
#include "window/window_base.h"

class InstructionWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZUTheme,
      public std::enable_shared_from_this<InstructionWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    InstructionWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
