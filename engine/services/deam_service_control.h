// Service control: four commands on the command topic start, announce,
// withdraw and stop the node's core services (local media settings, peer
// session registry, media engine, and the network services: the presence
// service with its network core, the two delivery services and the
// binding service).
//
//   0xA001  start (deam_services_config, 4456 bytes)   state 0 or 1 -> 2
//   0xA002  go online                                   state 2 -> 3
//   0xA003  go offline                                  state 3 -> 1
//   0xA000  stop                                        state 1 or 2 -> 0
//
// Every command runs on the command topic's delivery thread, so the four
// never overlap with each other nor with the other command handlers. The
// daemon client brings the context up with deam_context_create (after
// deam_start) and tears everything down with deam_context_destroy.
#pragma once

#include <atomic>
#include <cstdint>

#include "deam_services_config.h"
#include "net/node_config.h"
#include "net/node_service.h"
#include "runtime/netqueue.h"
#include "runtime/netxid.h"

struct p2p_node_service;
struct p2p_bind_service;
struct delivery_send_service;
struct delivery_recv_service;

// Service control codes.
enum deam_service_control_e : uint32_t {
    deam_control_stop = 0xA000,
    deam_control_start = 0xA001,
    deam_control_online = 0xA002,
    deam_control_offline = 0xA003,
};

// Services states.
enum deam_services_state_e : int32_t {
    deam_services_stopped = 0,
    deam_services_offline = 1,
    deam_services_started = 2,
    deam_services_online = 3,
};

struct deam_context {
    deam_services_config record;        // the last start record taken in
    uint64_t event_key;                 // subscriber of the event topic that ignores everything
    uint64_t command_key;               // deam_on_service_control on the command topic
    std::atomic<int32_t> state;         // deam_services_state_e
    netxid event_topic;
    netxid command_topic;
    EVP_PKEY* node_key;                 // the node's RSA-2048 key; null until the first start
    netxid started_identity;            // node identity of the last successful start (zero: none)
    netstream_identity_pins* pins;      // the keys peers' identities were met with, kept for the
                                        // context's life: every start's core checks against them
};

struct deam_network_services {
    deam_network_config config;         // what they were started with, node key included
    uint64_t event_key;                 // two subscribers that ignore everything
    uint64_t command_key;
    netxid event_topic;
    netxid command_topic;
    p2p_node_service* node;             // the presence service with the network core
    p2p_bind_service* bind;             // the binding service (service flags 0x2 and 0x8)
    delivery_send_service* send;        // sending delivery (delivery role 0x1)
    delivery_recv_service* recv;        // receiving delivery (delivery role 0x2)
};

// The context and the network services, or null.
extern std::atomic<deam_context*> deam_context_current;
extern std::atomic<deam_network_services*> deam_network_services_current;

// Brings the context up on a running host: allocates it, subscribes
// deam_on_service_control to the command topic and an ignoring subscriber
// to the event topic, state 0, then publishes it. netresult_ok;
// netresult_refused when a context exists or no host runs, or a step fails
// (what was made is undone; the host stays).
int32_t deam_context_create();

// Full teardown: goes offline and stops whatever runs (waiting for each),
// frees the node key, unsubscribes, destroys the peer registry, stops the
// daemon host, frees the context and clears *slot. Nothing for null.
void deam_context_destroy(deam_context** slot);

// The command topic subscriber (words[0] = the context): dispatches the
// four codes, ignores the others.
int deam_on_service_control(const netqueue_entry* message, void** words);

// Services start. netresult_ok (also in state 2, where nothing changes);
// netresult_failed without a context, in state 3, for an all-zero
// identity (nothing changes), or when a step fails (everything this start
// made is undone; the state stays).
int32_t deam_start_services(deam_context* context, const deam_services_config* record);

// Going online: schedules the presence task after 500 to 1200 ms; state 3.
// netresult_ok; netresult_no outside state 2 (nothing happens);
// netresult_failed when the task cannot be added (state stays 2).
int32_t deam_go_online(deam_context* context);

// Going offline: pipelines halted, presence stopped, every peer withdrawn;
// state 1. netresult_ok (also with nothing to do in states 0 and 1);
// netresult_failed without a context, in state 2, or without a presence
// service (state stays 3).
int32_t deam_go_offline(deam_context* context);

// Stop: network services, engine and local media settings end; state 0.
// Acts in states 1 and 2 (a start that never went online can be stopped).
// netresult_ok; netresult_no in states 0 and 3 (nothing happens).
int32_t deam_stop_services(deam_context* context);

// Starts the network services. netresult_ok; netresult_refused when they
// run already or a step fails (their own partial work is undone).
int32_t deam_start_network_services(const deam_network_config* config);
// Destroys whatever exists of them; safe to repeat.
void deam_stop_network_services();

// Post 0xA000 (0xA003), wait for its delivery, and answer its sequence
// number when the state is then 0 (1), else 0. 0 at once without a
// context. Never call them from a command topic subscriber.
uint64_t deam_stop_services_sync();
uint64_t deam_go_offline_sync();

// The media engine as the services start and stop drive it. It lives above
// this module, so it plugs itself in here; without it a start with media
// role 1 fails.
struct deam_engine_ops {
    int32_t (*start)(const engine_config* config); // negative: failed
    void (*stop)();                                // stops whatever runs; safe when nothing does
    void (*halt_pipelines)();                      // every provider and consumer stops
};
// Sets the operations (null: none). Call it while no services run.
void deam_set_engine_ops(const deam_engine_ops* ops);

// Tests shorten the presence service's timings with this; zero fields take
// the defaults. It applies to later starts.
void deam_set_node_timing(const p2p_node_timing* presence, const netstream_node_timing* node);
// The presence deadline of the services started next: the shortened one of
// the tests, else the default. A peer that stops answering for this long is
// gone for every part of the system.
uint64_t deam_presence_deadline_ms();

// Posts an engine event (engine_messages.h) when the context exists: the
// message's sequence number, 0 without a context or when the post fails.
uint64_t engine_post_event(uint32_t code, const void* payload, uint64_t length);

// Builds the error record and posts it (0x1100, 0x1101 or 0x1102) as
// engine_post_event does.
uint64_t engine_post_error(uint32_t code, int32_t origin, int32_t result, const char* first, const char* second);
