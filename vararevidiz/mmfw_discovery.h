// Device and display discovery: audio capture devices, video capture
// devices and displays announced as device events on the device signal
// (mmfw_device.h), on appearance and on disappearance.
//
// One discovery state per process. Its thread runs a GLib main loop with a
// GStreamer device monitor (PulseAudio's sources are taken: API 7, device
// text the source's name) and enumerates the X server's RandR monitors once
// at start (API 9, 'BGRx', crop the monitor's rectangle) and again 2000 ms
// after a burst of screen changes, which a watcher thread on the X server
// reports; every display is announced again after a change. Listeners run
// on the discovery thread or, after a change, on a worker of the default
// scheduler. Without an X display there are no displays; audio discovery
// runs on.
//
// On a Wayland session the screens come from the desktop's screen-share
// portal instead (platform/screencast_portal.h): discovery asks once at
// start and announces the screens the user grants (API 27, the PipeWire
// remote in the record's file descriptor, the stream's node id as device
// text, FourCC 'NONE'). A refusal, a portal that does not answer in time
// and the user ending the share later are all announced as the screen
// removed; the first pass ends with the portal's answer.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>
#include <string>

#include <gst/gst.h>

#include "mmfw_device.h"
#include "runtime/netresult.h"
#include "runtime/netsched.h"

// The head of a source filter: option word (here GStreamer's
// show-all-devices switch), direction (1 capture side), media flags (1
// audio, 2 video) and kind flags (1 native, 2 screen).
struct mmfw_source_filter_head {
    int32_t option;
    int32_t direction;
    int32_t media;
    int32_t kind;
};

// Creates the discovery state and the device signal. Fails when the filter
// is absent, a state exists already or a resource cannot be made.
int mmfw_device_monitor_create(const mmfw_source_filter_head* filter);

// Starts the discovery thread and waits (looking every 100 ms, at most
// 3000 ms) until its first pass is done. Fails when the thread did not
// start (or there is no state).
int mmfw_device_monitor_start();

// Stops discovery and keeps the state and the device signal, so that
// mmfw_device_monitor_start runs it again: ends the main loop, joins the
// thread and forgets the displays (no removal is announced; the restart
// announces every device and display again). 1 stopped; 0 when it was not
// running (or there is no state); netresult_failed when the thread did not
// end.
int mmfw_device_monitor_stop();

// Destroys the device signal (later events are dropped), ends the main
// loop, joins the thread and frees the state. Nothing without a state.
void mmfw_device_monitor_destroy();

// What the portal is asked for on a Wayland session: the pointer drawn
// into the picture (cursor non-zero), and the restore token of an earlier
// session (null or empty: none), which lets the desktop skip its dialog.
// Applies to the next start.
void mmfw_device_monitor_set_screencast(int cursor, const char* restore_token);

// The restore token the portal gave last (or the one set), for the
// settings to keep; empty when there is none.
std::string mmfw_device_monitor_restore_token();

// Deadlines of the portal's requests: those it answers by itself, and the
// user's choice in its dialog (0: the default of 30 s, respectively 5 min).
void mmfw_device_monitor_set_screencast_deadlines(uint32_t answer_ms, uint32_t dialog_ms);

// Display enumerations made since the state was created (for tests and
// benchmarks); 0 without a state.
uint64_t mmfw_device_monitor_enumerations();

// For tests: whether the started discovery thread has ended its first pass
// (the first enumeration is announced and screen changes are watched).
// Start stops waiting for it after 3000 ms; a test waits on this instead.
// False without a state or a thread.
bool mmfw_device_monitor_first_pass_done();

// Screen changes the watcher has reported since the state was created (for
// tests); 0 without a state.
uint64_t mmfw_device_monitor_changes();

// For tests: the call that schedules the re-enumeration after a screen
// change, in place of netsched_defer (null puts netsched_defer back), so
// that a test can make the scheduling fail. Discovery then counts no change
// as pending, and the next change schedules again.
using mmfw_defer_fn = netsched_deferred* (*)(const netxid* scheduler, uint64_t delay_ms, netsched_deferred_fn callback,
                                             void* context, void* extra);
void mmfw_device_monitor_set_defer(mmfw_defer_fn fn);

// The audio format announced for a device with these caps: rate 48000 and
// 2 channels clamped into the first raw audio structure that has the
// field; format S16LE, else F32LE, else the first listed one, else S16LE.
mmfw_audio_format mmfw_caps_audio_format(const GstCaps* caps);
