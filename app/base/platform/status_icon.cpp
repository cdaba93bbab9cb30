/*
 * Wraps a GtkStatusIcon in a heap struct that callers hold as an opaque pointer.
 * system_tray_present asks the X server whether a tray manager runs, but status_icon_new does not
 * make that check, so an icon can exist without ever being embedded. Only status_icon_free accepts
 * null; the tooltip and embedding calls dereference their icon at once, so a null from
 * status_icon_new must not reach them.
 */
#include "base/platform/status_icon.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <string>

// GtkStatusIcon is the one tray icon GTK 3 offers; its deprecation is
// known and confined to this file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell_platform {

struct status_icon {
    GtkStatusIcon* icon;
};

bool system_tray_present()
{
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    // Each X screen has its own tray selection; screen 0 gives "_NET_SYSTEM_TRAY_S0".
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    return XGetSelectionOwner(xdisplay, atom) != None;
#else
    return false;
#endif
}

status_icon* status_icon_new(GdkPixbuf* image, const char* name)
{
    if (!gdk_display_get_default())
        return nullptr;
    GtkStatusIcon* icon = image ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
    if (name)
        gtk_status_icon_set_name(icon, name);
    gtk_status_icon_set_visible(icon, TRUE);
    // The struct takes over the reference GTK returned, which status_icon_free drops.
    return new status_icon{icon};
}

void status_icon_set_tooltip(status_icon* icon, const std::string& text)
{
    gtk_status_icon_set_tooltip_text(icon->icon, text.empty() ? nullptr : text.c_str());
    gtk_status_icon_set_has_tooltip(icon->icon, !text.empty());
}

std::string status_icon_tooltip(const status_icon* icon)
{
    // GTK returns a copy to be freed here, or null without a tooltip, which std::string cannot be
    // built from.
    gchar* text = gtk_status_icon_get_tooltip_text(icon->icon);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

bool status_icon_embedded(const status_icon* icon)
{
    return gtk_status_icon_is_embedded(icon->icon);
}

void status_icon_free(status_icon* icon)
{
    if (!icon)
        return;
    // Hidden first: the tray lets go of the icon's window before it goes.
    gtk_status_icon_set_visible(icon->icon, FALSE);
    g_object_unref(icon->icon);
    delete icon;
}

}  // namespace shell_platform

G_GNUC_END_IGNORE_DEPRECATIONS
