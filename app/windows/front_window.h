// The main window: the program's first window, built and shown once when
// the application activates (launch_window<FrontWindow>); hiding it hides
// every other window, and the application ends with it. Its layout is the
// builder document "front_window".
//
// While it is shown, the notification service holds it and its logo
// picture (Notifications::main_window, logo_image); hiding or destroying it
// clears both.
//
// Threads: built, run, shown and hidden on the GUI thread. Listeners are
// called on the threads that report:
//   IZTWeb: the HTTP client's worker thread;
//   IZTCenterNotify: the notification centre's thread;
//   IZTDeam: the daemon client's worker thread;
//   IZUTheme: the GUI thread.
// None of them is overridden yet; an override copies its arguments and
// hands them to the GUI thread (post_to_gui) before it touches a widget.
#pragma once

#include <gtkmm/image.h>

#include "services/center_notify.h"
#include "services/deam_client.h"
#include "services/web_client.h"
#include "style/theme.h"
#include "window/window_base.h"

class FrontWindow
    : public VelmoraWindow<Gtk::ApplicationWindow, _GtkApplicationWindow>,
      public IZTWeb,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<FrontWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    FrontWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~FrontWindow() override;

    // Shows the window and everything in it; 0.
    int run() override;

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;

private:
    // Hands the notification service this window and its logo.
    void on_show_window();
    // Takes them back from it (when it still holds this window).
    void forget_notification_fields();
    // Hides every other window of the application.
    void on_hide_window();

    Gtk::Image* logo_image_ = nullptr; // the builder's "logo_image"
    sigc::connection show_connection_;
    sigc::connection hide_connection_;
};
