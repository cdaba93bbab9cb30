// The statistics window: the figures of one stream's channels. Its layout
// is the builder document "statistic_window".
// Made without a key by create_window<StatisticWindow> and shown by
// show_window<StatisticWindow>; the registry walks the shown ones.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZTCenterNotify: the notification centre's thread.
//   IZTDeam: the daemon client's worker thread.
//   IZUTheme: the GUI thread.
// None of them is overridden yet; an override copies its arguments and
// hands them to the GUI thread (post_to_gui) before it touches a widget.
#pragma once

#include "services/center_notify.h"
#include "services/deam_client.h"
#include "style/theme.h"
#include "window/window_base.h"

class StatisticWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<StatisticWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    StatisticWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
