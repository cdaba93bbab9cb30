// The licence-agreement window. Its layout is the builder document
// "eula_window".
// Opened with launch_window<EULAWindow>, closed with
// ZUApplication::close_window<EULAWindow>.
//
// Threads: built, run, shown and hidden on the GUI thread.
#pragma once

#include "window/window_base.h"

class EULAWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public std::enable_shared_from_this<EULAWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    EULAWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
};
