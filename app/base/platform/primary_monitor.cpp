/*
 * Reads the primary monitor's size and the font scale from GDK's defaults afresh on each call.
 */
#include "base/platform/primary_monitor.h"

#include <gdk/gdk.h>

namespace shell_platform {

bool primary_monitor_size(int* width, int* height)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        return false;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    *width = area.width;
    *height = area.height;
    return true;
}

double screen_dpi_factor()
{
    GdkScreen* screen = gdk_screen_get_default();
    const double dpi = screen ? gdk_screen_get_resolution(screen) : -1.0;
    // A missing screen and GDK's -1 for an unset resolution both give 1.0; 144 dpi gives 1.5.
    return dpi > 0.0 ? dpi / 96.0 : 1.0;
}

}  // namespace shell_platform
