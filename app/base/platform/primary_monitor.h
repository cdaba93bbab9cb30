// The size of the primary monitor, for windows that size themselves from
// the screen.
//
// Thread: the GTK main thread.
#pragma once

namespace shell_platform {

// The geometry of the primary monitor of GTK's default display in GDK's
// (scaled) coordinates into *width and *height. False, nothing written,
// when GTK has no default display or it reports no primary monitor.
bool primary_monitor_size(int* width, int* height);

// The default screen's resolution over 96 dots per inch (what fonts sized in
// pixels are multiplied by); 1.0 without a default screen or when GDK
// reports no positive resolution.
double screen_dpi_factor();

}  // namespace shell_platform
