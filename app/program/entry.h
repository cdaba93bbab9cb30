// The program entry: one copy per user, the application object, its main
// loop, and the core stopped after it.
#pragma once

// Runs the program with the process's arguments; its exit code:
//   -1  the one-copy lock could not be made or taken
//    0  another copy runs (the user was told: "Information", "The
//       application is already running"), or the program ended normally:
//       by its main window's close, or by SIGTERM, SIGINT or SIGHUP, which
//       take the same way out (a second one during it ends the process at
//       once, by that signal)
//    0  "--help" or "-h": the usage was printed, nothing else ran
//    1  the command line held an unknown or malformed option, a value the
//       program cannot use or an argument that is not an option (the error
//       and the usage were printed), or no display could be opened ("no
//       display: set DISPLAY or WAYLAND_DISPLAY" on stderr)
int velmora_main(int argc, char** argv);
