// The one place that opens, raises, resets and closes the statistics
// windows. It keeps no list: the windows live in the application's registry
// under their channel id, and `open` raises the window of a channel id that
// is registered already instead of making a second one.
//
// Thread: the GUI thread only. Every call does nothing for an application
// that is not a ZUApplication.
#pragma once

#include <gtkmm/application.h>

#include <cstdint>
#include <memory>

#include "services/media_records.h"
#include "windows/statistic_window.h"

class IncomingWindowsManager : public std::enable_shared_from_this<IncomingWindowsManager> {
public:
    // The manager; made on the first call, kept to program exit.
    static std::shared_ptr<IncomingWindowsManager> instance();

    // Raises the statistics window of channel_id, or opens an "Incoming
    // connection" window (kind 2) following it. The all-zero id raises only
    // the window that offers the channel chooser, not a channel's window.
    void open(const Glib::RefPtr<Gtk::Application>& application, const ZTRawName& channel_id);
    // Makes, fills and shows a statistics window; empty when none was made.
    std::shared_ptr<StatisticWindow> create_window(const Glib::RefPtr<Gtk::Application>& application,
                                                   const Glib::ustring& title, const ZTRawName& source_node_id,
                                                   const ZTRawName& channel_id, int32_t kind);
    // Hides every statistics window.
    void close_all(const Glib::RefPtr<Gtk::Application>& application);
    // Resets every statistics window that follows channel_key (a window with
    // the chooser follows its active row). A disconnected channel clears the
    // windows that showed it, and no other.
    void refresh_channel(const Glib::RefPtr<Gtk::Application>& application, const ZTRawName& channel_key);
    // Resets every statistics window.
    void refresh_all(const Glib::RefPtr<Gtk::Application>& application);

private:
    IncomingWindowsManager() = default;
};
