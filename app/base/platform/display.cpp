// Display facts from GDK. Only the default display is read: opening one
// (gdk_init) would end the process when no display server answers.
#include <gdk/gdk.h>

#include "base/platform/system.h"
#include "base/platform/window_system.h"

namespace shell_platform {

bool primary_display_mode(display_mode* mode)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return false;
    GdkMonitor* monitor = primary_monitor(display);
    if (!monitor)
        return false;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const int millihertz = gdk_monitor_get_refresh_rate(monitor);
    mode->width = geometry.width * scale;
    mode->height = geometry.height * scale;
    mode->rate_numerator = (millihertz + 500) / 1000;
    mode->rate_denominator = 1;
    return true;
}

}  // namespace shell_platform
