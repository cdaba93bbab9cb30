// Displays of the X server: its RandR monitors, and a watcher of screen
// changes.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/netmedia.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct mmfw_x11;
struct mmfw_x11_watch;

// One RandR monitor.
struct mmfw_x11_monitor {
    netxid id;            // SHA-256 of the first output's EDID, else of the monitor name
    netvideo_mode mode;   // width x height at the CRTC's refresh rate, 60/1 where RandR gives none
    int32_t x, y;         // top-left corner on the screen
    uint32_t width, height;
    char name[1024];      // the EDID's monitor name, else the monitor's
};

// A connection to the display that DISPLAY names; null when there is none.
mmfw_x11* mmfw_x11_open();
// Closes the connection and clears *x. Null-safe.
void mmfw_x11_close(mmfw_x11** x);
// The display's name as the connection knows it (":99").
const char* mmfw_x11_display_name(mmfw_x11* x);
// Replaces *out by the screen's active monitors, in the server's order.
// Fails when the server gives no list.
int mmfw_x11_list_monitors(mmfw_x11* x, std::vector<mmfw_x11_monitor>* out);

// The refresh rate of a RandR mode {numerator, denominator}: the dot clock
// (Hz) over the horizontal and vertical totals, doubled for interlaced and
// halved for double-scan modes (flags: RandR's mode flags). False for a mode
// without timings (Xvfb's have a dot clock of 0).
bool mmfw_x11_mode_rate(uint64_t dot_clock, uint32_t h_total, uint32_t v_total, uint64_t flags, uint32_t rate[2]);

// Starts a thread with a connection of its own that calls changed(context)
// on every RRScreenChangeNotify of the screen. Null when there is no display
// or the thread cannot start.
mmfw_x11_watch* mmfw_x11_watch_start(void (*changed)(void* context), void* context);
// Ends the thread (it wakes at once), closes its connection, clears *watch.
// Null-safe.
void mmfw_x11_watch_stop(mmfw_x11_watch** watch);
