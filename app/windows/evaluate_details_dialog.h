// The evaluation details dialog. Its layout is the builder document
// "evaluatedetails_dialog".
// Made with create_window<EvaluateDetailsDialog> (with a key), run with
// run_dialog, closed with dismiss_window<EvaluateDetailsDialog>.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include "style/theme.h"
#include "window/window_base.h"

class EvaluateDetailsDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public std::enable_shared_from_this<EvaluateDetailsDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    EvaluateDetailsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
