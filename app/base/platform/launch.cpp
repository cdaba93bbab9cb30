// Links open through GIO's default handler for the address's scheme (the
// user's mimeapps.list and the installed .desktop files).
#include <giomm/appinfo.h>
#include <giomm/init.h>
#include <glibmm/error.h>

#include <mutex>

#include "base/platform/system.h"

namespace shell_platform {

bool launch_default_for_uri(const std::string& uri, std::string* error)
{
    // Registers giomm's wrappers and error types, once per process.
    static std::once_flag giomm_ready;
    std::call_once(giomm_ready, [] { Gio::init(); });
    try {
        if (Gio::AppInfo::launch_default_for_uri(uri))
            return true;
        *error = "no handler started";
    } catch (const Glib::Error& e) {
        *error = e.what();
    }
    return false;
}

}  // namespace shell_platform
