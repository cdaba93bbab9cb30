// Keeping the display awake: the running Gtk::Application asks the session
// manager (org.gnome.SessionManager on X11, the portal elsewhere) to hold
// off idling and suspending.
#include <gtk/gtk.h>

#include "base/platform/system.h"

namespace shell_platform {

unsigned inhibit_sleep(const char* reason)
{
    GApplication* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app)) {
        g_message("no running application: the display may sleep");
        return 0;
    }
    const auto flags =
        static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND);
    return gtk_application_inhibit(GTK_APPLICATION(app), nullptr, flags, reason);
}

void uninhibit_sleep(unsigned cookie)
{
    GApplication* app = g_application_get_default();
    if (cookie && app && GTK_IS_APPLICATION(app))
        gtk_application_uninhibit(GTK_APPLICATION(app), cookie);
}

}  // namespace shell_platform
