#include "base/platform/window_system.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace shell_platform {

bool is_x11_window(GdkWindow* window)
{
#ifdef GDK_WINDOWING_X11
    return window && GDK_IS_X11_WINDOW(window);
#else
    (void)window;
    return false;
#endif
}

GdkMonitor* primary_monitor(GdkDisplay* display)
{
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

bool primary_monitor_area(GdkWindow* window, GdkRectangle* area)
{
    GdkDisplay* display = window ? gdk_window_get_display(window) : gdk_display_get_default();
    GdkMonitor* monitor = display ? primary_monitor(display) : nullptr;
    if (!monitor)
        return false;
    gdk_monitor_get_geometry(monitor, area);
    return true;
}

int title_bar_height(GdkWindow* window)
{
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(window, &x, &y);
    return y > frame.y ? y - frame.y : 0;
}

void set_dark_title_bar(GdkWindow* window)
{
#ifdef GDK_WINDOWING_X11
    if (is_x11_window(window)) {
        // GDK takes the variant as a mutable text it only reads.
        static char dark[] = "dark";
        gdk_x11_window_set_theme_variant(window, dark);
    }
#else
    (void)window;
#endif
}

bool native_window_handle(GdkWindow* window, uint64_t* handle)
{
    if (!gdk_window_ensure_native(window))
        return false;
#ifdef GDK_WINDOWING_X11
    *handle = 0;
    if (is_x11_window(window)) {
        // GDK only queued the window's creation on its own connection: the
        // sink asks the server for the window over a connection of its own,
        // maybe before GDK next flushes. A window the server does not know
        // yet answers its geometry query and event selection with errors
        // that nobody sees, and the sink then draws at a size it never
        // learns again. The round trip makes the window exist first.
        gdk_display_sync(gdk_window_get_display(window));
        *handle = static_cast<uint64_t>(GDK_WINDOW_XID(window));
    }
#else
    *handle = 0;
#endif
    return true;
}

bool wayland_surface_handle(GdkWindow* window, uint64_t* surface, void** display)
{
#ifdef GDK_WINDOWING_WAYLAND
    if (!window || !GDK_IS_WAYLAND_WINDOW(window))
        return false;
    GdkWindow* toplevel = gdk_window_get_toplevel(window);
    struct wl_surface* own = toplevel ? gdk_wayland_window_get_wl_surface(toplevel) : nullptr;
    struct wl_display* connection = gdk_wayland_display_get_wl_display(gdk_window_get_display(window));
    if (!own || !connection)
        return false;
    *surface = reinterpret_cast<uintptr_t>(own);
    *display = connection;
    return true;
#else
    (void)window;
    (void)surface;
    (void)display;
    return false;
#endif
}

}  // namespace shell_platform
