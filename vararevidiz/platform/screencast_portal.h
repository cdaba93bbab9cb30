// The desktop's screen-share portal (org.freedesktop.portal.ScreenCast) on
// the session bus: one session asks for the monitors (CreateSession,
// SelectSources, Start) and opens the PipeWire remote that carries their
// pictures (OpenPipeWireRemote).
//
// Every request is answered by a Response signal of its Request object;
// each one has a deadline (the user's choice in the desktop's dialog a
// longer one), after which the session counts as refused. Everything runs
// on the main context that is the thread default where the session was
// started: the calls go out asynchronously and the answers, the deadline
// and the portal's Closed signal are dispatched there. Nothing blocks but
// the connection to the bus itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether screens are to be asked of the portal: the session says it is a
// Wayland one (XDG_SESSION_TYPE=wayland), or a Wayland display is set
// (WAYLAND_DISPLAY) and there is no usable X screen.
bool mmfw_screencast_wanted(bool x_usable);

// How a session ended up.
enum mmfw_screencast_status : int32_t {
    MMFW_SCREENCAST_GRANTED = 0,
    MMFW_SCREENCAST_CANCELLED = 1, // the user said no, or the portal answered "cancelled"
    MMFW_SCREENCAST_FAILED = 2,    // no portal, an error, or another refusal
    MMFW_SCREENCAST_NO_ANSWER = 3, // a request's deadline passed
};

// One granted stream.
struct mmfw_screencast_stream {
    uint32_t node = 0;       // PipeWire node id
    int32_t x = 0, y = 0;    // position on the desktop, when the portal tells it
    uint32_t width = 0, height = 0;
    uint32_t source_type = 0; // 1 monitor, 2 window, 4 virtual
    std::string id;          // the portal's own stream id, when it gives one
};

struct mmfw_screencast_result {
    mmfw_screencast_status status = MMFW_SCREENCAST_FAILED;
    const char* step = "";   // the request that ended a failed session
    int fd = -1;             // the PipeWire remote; owned by the session
    std::vector<mmfw_screencast_stream> streams;
    std::string restore_token; // empty when the portal gave none
};

struct mmfw_screencast_options {
    bool cursor = true;         // the pointer drawn into the picture, where the portal can
    std::string restore_token;  // of an earlier session: the portal may skip its dialog
    uint32_t answer_ms = 30000; // deadline of a request the portal answers by itself
    uint32_t dialog_ms = 300000; // deadline of Start, which waits for the user
};

struct mmfw_screencast_callbacks {
    // Once per session, with the outcome.
    void (*done)(void* context, const mmfw_screencast_result& result);
    // The portal closed a granted session (the user stopped sharing).
    void (*closed)(void* context);
    void* context;
};

struct mmfw_screencast;

// Starts a session on the thread-default main context. Never null: a bus
// that cannot be reached is reported through done, from that context.
mmfw_screencast* mmfw_screencast_start(const mmfw_screencast_options& options,
                                       const mmfw_screencast_callbacks& callbacks);

// Ends the session on the thread of its context: cancels what is pending
// (no callback is called any more), closes the portal's session and the
// PipeWire remote, drops the bus connection. Clears *session. Null-safe.
void mmfw_screencast_end(mmfw_screencast** session);
