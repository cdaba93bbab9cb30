// What a GTK test of the shell stands on: a display (the suite's Xvfb, or
// an Xvfb of the test's own when the test runs without one), GTK and gtkmm
// set up on it, and waits that run the main loop until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../../../vararevidiz/tests/own_servers.h"

namespace shell_test {

// Opens GTK on the suite's display, or on a display of the test's own when
// DISPLAY is not set. Call it once, first thing in a test; false (with the
// reason in `why`) when no display opens.
inline bool start_gtk(std::string& why)
{
    static std::unique_ptr<mmfw_test::xvfb_server> own;
    static bool ready = false;
    if (ready)
        return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        own = std::make_unique<mmfw_test::xvfb_server>("1280x800x24");
        if (!own->start()) {
            why = own->missing;
            return false;
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        why = std::string("the display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + " does not open";
        return false;
    }
    Gtk::Main::init_gtkmm_internals();
    ready = true;
    return true;
}

// Deadlines are for hangs only: long enough for a machine ten times slower
// and busy.
inline constexpr std::chrono::seconds hang_limit{60};

// Runs the default main context until cond() holds or `limit` passes;
// whether it holds. Blocks in the loop between events (no polling delay):
// a timer of 50 ms wakes it to look at the clock.
template <class Cond> bool run_until(Cond cond, std::chrono::milliseconds limit = hang_limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    auto tick = Glib::signal_timeout().connect([] { return true; }, 50);
    while (!cond() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    tick.disconnect();
    return cond();
}

// Runs the default main context until everything pending has been handled.
inline void drain()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace shell_test
