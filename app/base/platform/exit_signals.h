// The signals that ask the program to end: SIGTERM (a logout, a system
// shutdown, `kill`), SIGINT (Ctrl-C in a terminal) and SIGHUP (the terminal
// went away). The first one is answered on the GUI thread, where the program
// leaves as when its user closes it; a later one ends the process at once.
//
// Threads: the signals may arrive on any thread. Their handler only notes
// the signal and writes a byte into a pipe that a source of GLib's default
// main context watches, so the answer runs on the thread that iterates that
// context (the GUI thread), in its main loop or in any loop nested in it (a
// modal dialog's). A context that is not iterated (the GUI thread blocked
// in the core's stop) answers nothing; a second signal still ends the
// process then.
#pragma once

#include <functional>

namespace shell_platform {

// Catches SIGTERM, SIGINT and SIGHUP, each unless the process was started
// with it ignored (a background job of a shell, nohup), which then stays
// ignored. After the first of them, any later one ends the process at once
// by that signal (its default action), unless the process sent it itself:
// GIO raises SIGTERM when the session bus goes away, which during a logout
// happens while the program is already on its way out. Starts no thread
// and writes no environment, so the program entry calls it first. True when
// the signals are caught; false when the pipe could not be made, and the
// signals then keep their default actions. A second call does nothing and
// answers as the first.
bool catch_exit_signals();

// Sets what the first caught signal does on the GUI thread (with its
// number), replacing the answer set before; an empty answer does nothing.
// A signal is answered once, by the answer set when the main context takes
// it. GUI thread only.
void answer_exit_signal(std::function<void(int)> answer);

// The number of the first caught signal; 0 while none has come. Any
// thread.
int exit_signal_caught();

} // namespace shell_platform
