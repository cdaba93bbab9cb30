// The performance evaluation dialog. Its layout is the builder document
// "evaluate_dialog".
// create_window<EvaluateDialog> builds, keys and runs it; found and closed
// with dismiss_window<EvaluateDialog>.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
//   IZTCenterNotify: the notification centre's thread.
//   IZTDeam: the daemon client's worker thread.
// None of them is overridden yet; an override copies its arguments and
// hands them to the GUI thread (post_to_gui) before it touches a widget.
#pragma once

#include "services/center_notify.h"
#include "services/deam_client.h"
#include "style/theme.h"
#include "window/window_base.h"

class EvaluateDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public IZTCenterNotify,
      public IZTDeam,
      public std::enable_shared_from_this<EvaluateDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    EvaluateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
