// The keep-awake token through a running GTK application on an Xvfb server
// and a session bus of the test's own, where a stand-in session manager
// logs the Inhibit and Uninhibit calls GTK makes.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../../../vararevidiz/tests/own_servers.h"
#include "services/keep_awake.h"

extern "C" const char* __lsan_default_suppressions()
{
    // GTK, fontconfig and the GDBus worker keep process-lifetime caches.
    return "leak:_dl_init\nleak:g_intern_string\nleak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
           "leak:libgio-2.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

using namespace std::chrono_literals;

// Polls cond every 20 ms until it holds or the deadline (for a hang: the
// stand-in is a Python program that may take long to start on a busy
// machine) passes.
template <class Cond> bool eventually(Cond cond, std::chrono::milliseconds deadline = 120s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SessionManager {
public:
    SessionManager()
    {
        char pattern[] = "/tmp/velmora-sm-XXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        log_ = pattern;
        const std::string tmpl = std::string(VELMORA_TEST_DATA) + "/session_manager.py";
        const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-l", log_.c_str(), "-t",
                              tmpl.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            pid_ = -1;
    }
    ~SessionManager()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(log_.c_str());
    }
    bool running() const { return pid_ > 0; }

    // Calls of that method in the log so far.
    int calls(const std::string& method) const
    {
        std::ifstream in(log_);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find(" " + method + " ") != std::string::npos ||
                 line.size() >= method.size() + 1 && line.compare(line.size() - method.size() - 1, std::string::npos,
                                                                  " " + method) == 0;
        return n;
    }

    bool owns_name() const
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus)
            return false;
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.gnome.SessionManager"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                  nullptr);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        g_object_unref(bus);
        return owned;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

TEST(KeepAwake, HoldersShareOneInhibitAndTheLastReleaseEndsIt)
{
    mmfw_test::session_bus bus;
    ASSERT_TRUE(bus.start()) << bus.missing;
    mmfw_test::xvfb_server xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.missing;
    // No GL on a display this process closes: GLX would unload Mesa's
    // driver at the close and leave a block of its globals behind.
    setenv("GDK_GL", "disable", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the display " << xvfb.display << " does not open";
    SessionManager sm;
    ASSERT_TRUE(sm.running()) << "python3 -m dbusmock could not be started";
    ASSERT_TRUE(eventually([&] { return sm.owns_name(); })) << "the stand-in session manager never took its name";

    auto display = ZTDisplay::instance();
    // Without an application nothing is asked.
    display->keep_awake();
    display->allow_sleep();

    GtkApplication* app = gtk_application_new("net.velmora.KeepAwakeTest", G_APPLICATION_FLAGS_NONE);
    g_application_set_default(G_APPLICATION(app));
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
    ASSERT_TRUE(eventually([&] { return sm.calls("RegisterClient") == 1; }));
    EXPECT_EQ(sm.calls("Inhibit"), 0);

    display->keep_awake();
    display->keep_awake();
    ASSERT_TRUE(eventually([&] { return sm.calls("Inhibit") == 1; }));
    display->allow_sleep();
    display->allow_sleep();
    ASSERT_TRUE(eventually([&] { return sm.calls("Uninhibit") == 1; }));
    // A release without a holder does nothing.
    display->allow_sleep();
    display->keep_awake();
    ASSERT_TRUE(eventually([&] { return sm.calls("Inhibit") == 2; }));
    display->allow_sleep();
    ASSERT_TRUE(eventually([&] { return sm.calls("Uninhibit") == 2; }));
    EXPECT_EQ(sm.calls("Inhibit"), 2);
    EXPECT_EQ(sm.calls("Uninhibit"), 2);

    g_application_set_default(nullptr);
    g_object_unref(app);
    gdk_display_close(gdk_display_get_default()); // before its server ends
}

} // namespace
