// The windowing system's side of placing a window and drawing its frame.
// X11 only: on another GDK backend (Wayland) a client cannot place its
// windows or ask for a frame variant, and these calls answer so.
//
// Thread: the GTK main thread.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>

namespace shell_platform {

// True when the window lives on an X11 display.
bool is_x11_window(GdkWindow* window);

// The display's primary monitor, or its first monitor when none is marked
// primary; null when it has none.
GdkMonitor* primary_monitor(GdkDisplay* display);

// The area of the primary monitor of the window's display (the first
// monitor when none is marked primary) into *area, in GDK's coordinates.
// False, *area untouched, when the display has no monitor.
bool primary_monitor_area(GdkWindow* window, GdkRectangle* area);

// The height of the window manager's decoration above the window: the
// window's top edge minus the top edge of gdk_window_get_frame_extents.
// 0 while the window has no frame (no window manager, or not reparented
// yet).
int title_bar_height(GdkWindow* window);

// Asks the window manager to draw the window's frame in the theme's dark
// variant (_GTK_THEME_VARIANT "dark"). Nothing on other backends.
void set_dark_title_bar(GdkWindow* window);

// Makes the window native (its own X11 window) and writes the handle a
// video sink draws into: the X11 window id, or 0 on another backend (a
// Wayland sink takes a render rectangle instead). The X11 window exists on
// the server when this returns, so another connection (the sink's) finds
// it at its size. False, *handle untouched, when GDK cannot make it native.
bool native_window_handle(GdkWindow* window, uint64_t* handle);

// On a Wayland display, what a Wayland video sink needs to draw inside the
// window: the surface of its toplevel (GTK makes no surface of its own for
// a widget's window, so the sink draws a subsurface of the toplevel's, at
// a rectangle in the toplevel's coordinates) as *surface, and the
// display's connection (the wl_display) as *display. False, nothing
// written, on another backend or while the toplevel has no surface.
bool wayland_surface_handle(GdkWindow* window, uint64_t* surface, void** display);

}  // namespace shell_platform
