// The about window. Its layout is the builder document "about_window".
// Opened with open_window<AboutWindow>, raised with raise_window<AboutWindow>.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include "style/theme.h"
#include "window/window_base.h"

class AboutWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZUTheme,
      public std::enable_shared_from_this<AboutWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    AboutWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
