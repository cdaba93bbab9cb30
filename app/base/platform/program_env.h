// Operating-system calls of the program entry: the one-copy-per-user lock,
// the program's own folder, the user's language from the locale variables
// and the kind of display session. Nothing else in the program asks the
// system for these.
#pragma once

#include <string>

namespace shell_platform {

// What taking the one-copy lock found.
enum class instance_lock_state {
    acquired, // this process holds the lock until it exits
    held,     // another process holds it: a copy of the program runs
    unusable, // the lock file cannot be made or locked
};

// The lock file: "velmorax.lock" in $XDG_RUNTIME_DIR when that names a
// folder, else in the user's configuration folder "velmorax" (made 0700
// when missing). Empty when neither exists nor can be made.
std::string instance_lock_path();

// Opens (making it, mode 0600) the lock file at path and takes an exclusive
// flock on it without waiting. On acquired, *fd holds the open file, which
// keeps the lock until it is closed or the process ends; otherwise *fd is -1.
instance_lock_state take_instance_lock(const std::string& path, int* fd);

// The folder of the running program file (/proc/self/exe), else the part of
// argv0 before its last "/", else ".".
std::string program_folder(const char* argv0);

// The user's language list for LANGUAGE, from the first non-empty one of
// LC_ALL, LC_MESSAGES and LANG: its name without the codeset
// ("de_DE.UTF-8" gives "de_DE", "sr_RS.UTF-8@latin" gives "sr_RS@latin").
// Empty for none, "C" and "POSIX" and their variants ("C.UTF-8").
std::string language_from_locale_environment();

// True when GDK's default display is a Wayland one (screen capture then
// goes through PipeWire).
bool display_is_wayland();

// True on a Wayland session: XDG_SESSION_TYPE says "wayland" (the windows
// may still be on XWayland, which shows only part of the desktop), or GDK's
// display is a Wayland one. Discovery takes the screens from the desktop's
// screen-share portal then.
bool session_is_wayland();

// A folder made 0700 with every missing parent: true when it is a folder
// afterwards.
bool make_user_folder(const std::string& folder);

// The folder's existence, without making it.
bool is_folder(const std::string& path);

} // namespace shell_platform
