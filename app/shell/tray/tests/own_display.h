// An X server of a test's own (and, when asked, Debian's trayer managing
// its tray), for cases that need a known screen or a tray; and main-loop
// waits with deadlines meant for hangs. A case that opens GTK on such a
// display runs in a process of its own (every case does).
#pragma once

#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../../vararevidiz/tests/own_servers.h"

namespace own_display {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for a machine ten times slower and busy; only a hang reaches it.
constexpr std::chrono::seconds hang_deadline{60};

// Runs the default main context until done() holds; false when the deadline
// passed first.
inline bool wait_until(const std::function<bool()>& done)
{
    const auto end = steady_clock::now() + hang_deadline;
    GMainContext* context = g_main_context_default();
    while (!done()) {
        if (steady_clock::now() > end)
            return false;
        // Blocks for at most this tick, so the deadline is seen.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

// Milliseconds since start.
inline long long since(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Runs in each child before it starts: the child ends with the test, even
// when the test dies without stopping it.
inline void end_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// An X server of the test's own, optionally with trayer managing its tray;
// both are stopped at the end.
class OwnDisplay {
public:
    // screen: the X server's screen as "<width>x<height>x<depth>".
    explicit OwnDisplay(bool with_tray, const char* screen = "800x600x24")
    {
        // On a number of its own (see start_xvfb): one found through
        // -displayfd inside a test's network namespace would take a number
        // in use outside it and cut that server's other clients off.
        mmfw_test::xvfb_start started = mmfw_test::start_xvfb(screen);
        if (started.pid <= 0) {
            problem_ = started.missing;
            return;
        }
        server_ = started.pid;
        name_ = started.display;

        if (with_tray) {
            std::string display_env = "DISPLAY=" + name_;
            std::vector<char*> env;
            for (char** e = environ; *e; ++e)
                if (strncmp(*e, "DISPLAY=", 8) != 0)
                    env.push_back(*e);
            env.push_back(display_env.data());
            env.push_back(nullptr);
            const char* trayer[] = {"trayer", "--edge", "top", nullptr};
            GError* error = nullptr;
            if (!g_spawn_async(nullptr, const_cast<char**>(trayer), env.data(),
                               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), end_with_parent, nullptr,
                               &tray_, &error)) {
                problem_ = std::string("trayer does not start (package trayer): ") + error->message;
                g_error_free(error);
                return;
            }
            if (!tray_manager_appears())
                problem_ = "trayer took no tray selection on " + name_ + " within a minute";
        }
    }

    ~OwnDisplay()
    {
        for (GPid pid : {tray_, server_}) {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }

    // Empty when the display (and its tray) is ready, else what went wrong.
    const std::string& problem() const { return problem_; }
    // Opens GTK on this display.
    bool open_gtk()
    {
        setenv("DISPLAY", name_.c_str(), 1);
        if (!gtk_init_check(nullptr, nullptr))
            return false;
        // The balloon's window is a gtkmm one, as in the program.
        Gtk::Main::init_gtkmm_internals();
        return true;
    }

private:
    bool tray_manager_appears()
    {
        Display* x = XOpenDisplay(name_.c_str());
        if (!x)
            return false;
        const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
        const auto end = steady_clock::now() + hang_deadline;
        bool owned = false;
        while (!(owned = XGetSelectionOwner(x, selection) != None) && steady_clock::now() < end) {
            // Nothing signals the new owner to a client that is not a tray
            // icon; look again shortly.
            std::this_thread::sleep_for(milliseconds(10));
        }
        XCloseDisplay(x);
        return owned;
    }

    GPid server_ = 0;
    GPid tray_ = 0;
    std::string name_;
    std::string problem_;
};

}  // namespace own_display
