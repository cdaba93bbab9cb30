// Desktop notifications and the application's desktop entry: the calls the
// toast manager makes to the running GApplication, the session bus and the
// XDG data folders. Main-thread only (the application's main context).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace shell_platform {

enum class notice_priority { normal, high, urgent };

// One desktop notification of the running application.
struct desktop_notice {
    std::string id;       // the application's name for it (withdraw by it)
    std::string title;    // its summary
    std::string body;     // its text, shown as given (escaped where the server reads markup)
    std::string icon;     // a file path or file URI; empty: none
    notice_priority priority = notice_priority::normal;
    std::string action;   // application action answering it ("velmora-toast")
    std::int64_t toast = 0; // first member of the action's (xi) target
    // Buttons: label and the second member of the action's target. The
    // body's click carries -1.
    std::vector<std::pair<std::string, int>> buttons;
};

// A GApplication is the default, is registered and has a session-bus
// connection: only then can a notification be sent (sending without a bus
// raises a GLib critical).
bool notifications_available();

// The default application's id; empty when there is none.
std::string running_application_id();

// Sends the notice through the default application; false (nothing sent)
// when notifications_available() is false or no notification server is on
// the bus (none owns or can be started for the names GLib sends to).
bool send_notice(const desktop_notice& notice);

// Takes the notice of that id off the desktop; nothing when there is no
// application.
void withdraw_notice(const std::string& id);

// Adds the parameterised action name, target type (xi), to the default
// application; answer(toast, index) runs on each activation. False when
// there is no application. A second bind replaces the first.
bool bind_notice_action(const std::string& name, std::function<void(std::int64_t, int)> answer);
void unbind_notice_action(const std::string& name);

// Where an applications/<id>.desktop was found.
struct desktop_entry_found {
    std::string path;    // the file
    bool ours = false;   // written by write_desktop_entry (carries its mark)
    std::string program; // the program its Exec line starts
};

// The first applications/<id>.desktop of XDG_DATA_HOME and XDG_DATA_DIRS,
// in that order; false when there is none.
bool find_desktop_entry(const std::string& id, desktop_entry_found* found);

// XDG_DATA_HOME/applications/<id>.desktop.
std::string user_desktop_entry_path(const std::string& id);

// Writes (atomically) the entry that names the application name for
// program; hidden from menus, marked as ours. False when it could not be
// written.
bool write_desktop_entry(const std::string& id, const std::string& name, const std::string& program);

// The running program's own file (/proc/self/exe); empty when unreadable.
std::string program_path();

}  // namespace shell_platform
