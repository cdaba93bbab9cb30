// An icon in the desktop's XEmbed system tray (the freedesktop.org tray
// protocol: a manager owns the selection _NET_SYSTEM_TRAY_S<screen> and
// embeds each icon's window). GTK's GtkStatusIcon speaks that protocol; it
// is deprecated and lives in this file alone.
//
// Thread: the GTK main thread.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace shell_platform {

// One icon in the tray, owned by the caller until status_icon_free.
struct status_icon;

// True when GTK's default display is an X11 display on which a tray
// manager owns the tray selection of the default screen.
bool system_tray_present();

// Puts an icon in the tray: image (may be null: an icon without image,
// otherwise GTK scales it to the tray's size), named name for the tray.
// Null when GTK has no default display. The tray embeds it on its own time
// (status_icon_embedded).
status_icon* status_icon_new(GdkPixbuf* image, const char* name);

// Sets the icon's tooltip as plain text (no markup); "" removes it.
void status_icon_set_tooltip(status_icon* icon, const std::string& text);

// The icon's tooltip; "" when it has none.
std::string status_icon_tooltip(const status_icon* icon);

// True once the tray has embedded the icon and shows it.
bool status_icon_embedded(const status_icon* icon);

// Takes the icon out of the tray and frees it; null does nothing.
void status_icon_free(status_icon* icon);

}  // namespace shell_platform
