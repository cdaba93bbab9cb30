// The picture adjustment window: brightness, contrast, saturation and
// hue. Its layout is the builder document "bcsh_window".
// Opened with open_window<BCSHWindow>.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZTCenterNotify: the notification centre's thread.
//   IZUTheme: the GUI thread.
// None of them is overridden yet; an override copies its arguments and
// hands them to the GUI thread (post_to_gui) before it touches a widget.
#pragma once

#include "services/center_notify.h"
#include "style/theme.h"
#include "window/window_base.h"

class BCSHWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZTCenterNotify,
      public IZUTheme,
      public std::enable_shared_from_this<BCSHWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    BCSHWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
