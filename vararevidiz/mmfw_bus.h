// Bus threads: each pipeline watches its GStreamer bus from a thread of its
// own, which turns every message into a small digest (mmfw_bus_message) and
// hands it to the pipeline's handler.
//
// Each bus thread runs its GLib main loop on a main context of its own,
// made the thread's default, so its handler runs on that thread only: never
// on the GUI thread, never on another pipeline's bus thread. Stopping quits
// the loop, waits for the thread (it is never killed) and removes the watch
// on the way out of the loop, so no dispatch can still be running once stop
// returns netresult_ok.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "mmfw_element.h"

struct netthread;
struct mmfw_bus_thread;

// Kinds of digests.
enum mmfw_bus_message_e : int32_t {
    MMFW_BUS_OTHER = 0,          // any other message (generic text, no payload)
    MMFW_BUS_ERROR = 1,
    MMFW_BUS_WARNING = 2,
    MMFW_BUS_EOS = 3,
    MMFW_BUS_QOS = 4,            // payload mmfw_bus_qos; no text
    MMFW_BUS_STATE_CHANGED = 5,  // payload int32 old, new: 1 NULL, 2 READY, 3 PAUSED, 4 PLAYING, else 0
    MMFW_BUS_ORIENTATION = 6,    // payload int32: 1-4 rotate 0, 90, 180, 270; 0 another text
    MMFW_BUS_BUFFERING = 7,      // payload int32 percent
    MMFW_BUS_CLOCK_LOST = 8,
    MMFW_BUS_LATENCY = 9,
    MMFW_BUS_NEED_CONTEXT = 10,  // payload int32 0
    MMFW_BUS_PREPARE_WINDOW = 11,
};

// One message, valid only during the handler call (it lives on the bus
// thread's stack); a handler that keeps anything copies it.
struct mmfw_bus_message {
    int32_t kind;        // mmfw_bus_message_e
    GstObject* source;   // the message's source, may be null
    const char* text;    // at most 1151 characters; null for QoS
    const char* element; // the source's name (a wrapper's instance name), "" when none
    const void* payload; // per kind, or null
};

// Payload of a QoS digest.
struct mmfw_bus_qos {
    int32_t live;        // 1 from a live element
    uint64_t running_time;
    uint64_t stream_time;
    uint64_t timestamp;
    uint64_t duration;
    int64_t jitter;      // ns
    double proportion;
    int32_t quality;
    int32_t format;      // GstFormat of the two counters
    uint64_t processed;
    uint64_t dropped;
};

// Called on the bus thread for each message passed on; context is the 16
// bytes given at start.
using mmfw_bus_handler = void (*)(mmfw_bus_thread* thread, const mmfw_bus_message* message, uint64_t* context);

struct alignas(64) mmfw_bus_thread {
    mmfw_bus_handler handler;
    uint64_t context[2];          // the caller's 16 bytes, zero when none
    mmfw_element* pipeline;       // the pipeline wrapper watched (not owned)
    guint watch_id;               // the bus watch while the loop runs, else 0
    GstBus* bus;                  // one reference, null without a pipeline
    GMainContext* main_context;   // the thread's own default context
    GMainLoop* loop;
    netthread* thread;
    std::atomic<int32_t> state;   // 0 running, 1 body returned, 2 left to the thread by a timed-out stop
    std::atomic<int32_t> ready;   // 1 once start stored thread (a handler may stop its own thread early)
};

// Starts the bus thread of a pipeline wrapper. A missing pipeline, or a bus
// that already has a watch, gives a record whose thread ends at once. null
// when the handler is missing or memory or the thread cannot be had.
mmfw_bus_thread* mmfw_bus_thread_start(mmfw_element* pipeline, mmfw_bus_handler handler, const uint64_t* context);

// Stops the thread: quits its loop, waits up to 3000 ms (or timeout_ms) for
// it, frees the record and clears *thread. netresult_ok; netresult_busy when
// the thread is still inside a handler after the wait: it is left running,
// removes its watch and frees the record itself when the handler returns,
// and *thread is cleared. Called from a handler on its own bus thread it
// answers netresult_busy the same way, and the thread ends once the handler
// returns. A null record is netresult_ok. Call it before the pipeline
// wrapper is destroyed.
int32_t mmfw_bus_thread_stop(mmfw_bus_thread** thread);
int32_t mmfw_bus_thread_stop_timeout(mmfw_bus_thread** thread, unsigned timeout_ms);

// The thread body (context[0]: the record): runs the loop with the bus
// watch on the thread's own default context, removes the watch when the
// loop ends, and frees the record when a timed-out stop left it behind.
uint32_t mmfw_bus_thread_main(void* context[2]);

// The bus watch: digests one message and calls the handler. TRUE to keep
// watching; FALSE without a handler or bus.
gboolean mmfw_bus_on_message(GstBus* bus, GstMessage* message, gpointer thread);
