// The desktop notifications of the windows: a viewer connected,
// disconnected or found the streamer busy, a known user refused for a
// changed key, the broadcast started or stopped, the capture configuration
// changed. Each goes out as a toast;
// where no toast can be shown (no session bus, a failed set-up, a refused
// show) it takes the tray's balloon road instead, so no notice is lost.
//
// Threads: the GTK main thread only (callers on worker threads post to the
// main loop first). instance() itself may be called from any thread.
#pragma once

#include <glibmm/ustring.h>

#include <memory>
#include <string>

namespace Gtk {
class Image;
class Window;
}  // namespace Gtk

class Notifications {
public:
    // The one instance, made on first use; it lives until the process ends.
    static std::shared_ptr<Notifications> instance();

    // Sets up the toast manager of the calling thread with app_name,
    // app_user_model_id and icon_path. Always 0: a failed set-up sends later
    // notices down the balloon road.
    int initialize();
    // One notice with the given title and message (UTF-8).
    void show(const Glib::ustring& title, const Glib::ustring& message);
    // "Incoming connection": User 'name' connected. Source: source
    void user_connected(const Glib::ustring& name, const Glib::ustring& source);
    // "Information": User 'name' disconnected. Source: source[. reason]
    void user_disconnected(const Glib::ustring& name, const Glib::ustring& source, const Glib::ustring& reason);
    // "Information": User 'name' is busy. Source: source
    void user_busy(const Glib::ustring& name, const Glib::ustring& source);
    // "Information": User 'name' was refused: the key it came with is not
    // the one this copy met it with.
    void identity_refused(const Glib::ustring& name);

    std::string activation_argument;    // "--toast_activated"; not read here
    std::string app_name;               // desktop entry name ("velmora x")
    std::string app_user_model_id;      // application id ("net.velmorax")
    std::string icon_path;              // the icon file start-up wrote; empty when none
    Gtk::Image* logo_image = nullptr;   // the main window's logo while it is shown
    Gtk::Window* main_window = nullptr; // the main window while it is shown

private:
    Notifications() = default;
    // The message of the three user events: prefix, quoted name, postfix,
    // then the source.
    static Glib::ustring user_message(const char* prefix_key, const char* postfix_key, const char* postfix_fallback,
                                      const Glib::ustring& name, const Glib::ustring& source);
};
