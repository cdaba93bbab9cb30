// The update dialog: offers, downloads and starts a newer version. Its
// layout is the builder document "update_dialog".
// Opened with run_update_dialog, found and closed with
// dismiss_window<UpdateDialog>.
//
// Threads: built, run, shown and hidden on the GUI thread. The IZTWeb
// listener is called on the HTTP client's worker thread; it is not
// overridden yet, and an override copies its arguments and hands them to
// the GUI thread (post_to_gui) before it touches a widget.
#pragma once

#include <memory>

#include "services/web_client.h"
#include "window/window_base.h"

class UpdateDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZTWeb,
      public std::enable_shared_from_this<UpdateDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    UpdateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // The update check's reply the dialog starts from; handed in by
    // run_update_dialog before it runs.
    IZTWeb::Response reply;
};

// Builds the dialog over parent with the zero key, copies response into it
// and runs it modally; the dialog after its run, or empty when none was
// built (an application that is not a ZUApplication).
std::shared_ptr<UpdateDialog> run_update_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const IZTWeb::Response& response);

// Deletes the downloads an earlier run may have left in the
// application-data folder: "update.msi", "update.exe", "update.bin" and the
// Debian package "update.deb". A missing file is no error. Called once at
// every start, before the HTTP client starts.
void delete_update_file();
