// The multichannel broadcast start dialog. Its layout is the builder
// document "p2m_dialog".
// create_window<P2MDialog> builds it, writes its key and runs it before
// returning it.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include "style/theme.h"
#include "window/window_base.h"

class P2MDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public std::enable_shared_from_this<P2MDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    P2MDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Nothing of this window follows the theme yet.
    void on_theme_changed(int32_t system_state) override;
};
