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

}  // namespace shell_platform
