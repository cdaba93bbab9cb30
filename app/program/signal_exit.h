// The way out of the program when the system asks it to end (SIGTERM,
// SIGINT or SIGHUP, caught by shell_platform::catch_exit_signals): the way
// its user's close takes, so that the core goes offline with its closing
// messages and the program ends with its usual status.
//
// Thread: the GUI thread, as the answer of the first caught signal.
#pragma once

#include "window/application.h"

// With the application: hides its main window as a close does (which hides
// every other window and ends the main loop, after which the program entry
// stops the core), also while a modal window keeps the main window's close
// request from it (a first run's licence agreement); then hides what is
// left (before the main window exists: a "--dialog" box, whose modal run
// then returns) and quits the application, so that its run ends even when
// a window shows after the close. With it or without it (the "already
// running" box shown before the application exists), hides every shown
// top-level window, also one outside the application's list (a file
// chooser run by a dialog): each modal run, however deep the runs nest,
// then returns.
void end_on_signal(ZUApplication* application);
