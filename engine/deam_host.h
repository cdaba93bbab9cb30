// The daemon host: the process-wide root of the session engine. While it
// runs it holds the host pool (channel lists and tables come from it), the
// two topics through which every service talks (commands to the services,
// events from them) and the node attribute list: the named values of the
// local node that the presence service announces to peers.
//
// The host needs the core runtime (netruntime_init) to be up before it
// starts and to stay up until it has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netpool;

// The engine's two synchronous signals, which exist while the host runs:
// control requests to the engine (the binding service hands it every bind
// record this way) and media requests from the engine to the services.
constexpr const char* ENGINE_CONTROL_SIGNAL = "0781A815A943C8CE7A6629B17DF54062";
constexpr const char* ENGINE_MEDIA_SIGNAL = "B5D88A2CEC701B797C0FB5B0B4CD7150";

// Host states.
enum deam_state_e : int32_t {
    deam_state_stopped = 0,
    deam_state_running = 1,
};

// One named value of the local node.
struct deam_attribute {
    deam_attribute* next;  // towards the tail
    netxid name;
    uint64_t length;       // value bytes
    uint8_t* value;        // own copy
};

struct deam_host {
    netpool* pool;                  // the runtime's default pool, opened by name (use count + 1)
    int32_t state;                  // deam_state_e
    std::mutex attribute_lock;      // guards the attribute list
    deam_attribute* head;           // oldest attribute
    deam_attribute* tail;
    uint64_t count;                 // attributes in the list
    netxid command_topic;           // "3EE9AA43CAB550BA949DEDF84BE1AB0D"
    netxid event_topic;             // "DA2C5472A45AEC34C729AAFC6A5B3F30"
    netxid control_signal;          // engine_control_signal, ENGINE_CONTROL_SIGNAL
    netxid media_signal;            // engine_media_signal, ENGINE_MEDIA_SIGNAL
};

// The running host, or null. Written last by deam_start and cleared first
// by deam_stop.
extern std::atomic<deam_host*> deam_host_current;

// Starts the host: the pool, the event topic, the command topic, the engine
// control signal and the engine media signal.
// netresult_ok; netresult_refused when a host is already running (it stays
// untouched), the runtime is not up, or the pool, a topic or a signal cannot
// be made (nothing is left behind).
int32_t deam_start();

// Stops the host in *slot (signals and topics removed, attributes freed) and clears it;
// nothing for null. Every service that uses the host stops before it.
void deam_stop(deam_host** slot);

// The host pool of the running host, or null.
netpool* deam_host_pool();

// Publishes {code, length, payload} on the command or the event topic. The
// message's sequence number, 0 when no host runs or the post fails.
uint64_t deam_post_command(uint32_t code, const void* payload, uint64_t length);
uint64_t deam_post_event(uint32_t code, const void* payload, uint64_t length);

// Appends an attribute (a copy of the value) at the tail. 0; -1 when no host
// runs, the name is empty or longer than 32 characters, or memory runs out.
int deam_attribute_set(const char* name, const void* value, uint64_t length);

// The first attribute of that 32-byte name from the head, or null. The
// caller holds host->attribute_lock.
deam_attribute* deam_attribute_find(deam_host* host, const uint8_t name[NETXID_SIZE]);

// The i-th attribute from the head, or null. The caller holds the lock.
deam_attribute* deam_attribute_at(deam_host* host, uint64_t index);
