// The sending delivery service: carries this node's encoded media to its
// viewers.
//
// The engine registers each outgoing stream with its parameters (0x5801 on
// engine_media_signal), attaches the streams of a profile slot to a peer
// (0x3800 on the command topic) and hands over every batch of encoded frames
// (0x5800). For each attached stream the service opens a named stream to
// the peer and a sender record channel on it, writes the frames as frame
// records and reports the stream's life and throughput with events 0x1800
// to 0x1803; one rate task of the service reports every open stream each
// 200 ms (0x1800), so that many viewers share its wake-up. Each 0x1800 also
// says for how long the viewer has not answered what the stream sent: a
// viewer that vanished without a word shows as a quiet time that keeps
// growing.
//
// A peer holds at most one binding's worth of attached streams: one audio,
// one video and one combined stream (the first of each kind stays).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "delivery_codes.h"
#include "delivery_common.h"
#include "delivery_frames.h"
#include "engine_messages.h"
#include "net/binding_records.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

// Names of the service.
constexpr const char* DELIVERY_SEND_SCHEDULER = "73FF5C1979994A5891C8A93F1C100D05";
// Rate report period.
constexpr uint64_t DELIVERY_RATE_PERIOD_MS = 200;


struct delivery_send_service {
    std::atomic<uint32_t> send_mask;   // bit 0: sends in bindings it requests, bit 1: in those it accepts
    std::atomic<uint32_t> side;        // current binding side: 0, 1 (offer) or 2 (answer)
    netxid scheduler;
    netxid media_signal;
    netxid command_topic;
    nettable* peers;                   // delivery_send_peer by connection name
    nettable* registrations;           // delivery_send_registration by stream name
    delivery_listeners listeners;      // on the network core
    uint64_t media_connection;
    uint64_t command_key;
    uint64_t rate_task;                // reports every open stream each DELIVERY_RATE_PERIOD_MS
    std::recursive_mutex* rate_lock;   // held by a run of the rate task
};

struct delivery_send_peer {
    nettable_item hdr;                 // key: the peer's connection name
    nettable* streams;                 // delivery_send_stream by stream name
    netxid node;                       // the peer's node id
};

struct delivery_send_registration {
    nettable_item hdr;                 // key: stream name; second: profile slot name
    engine_stream_params params;
};

// What an attach gives each outgoing stream.
struct delivery_attach_record {
    engine_stream_params params;
    netxid binding;
    netxid node;
    netxid peer;
    netxid slot;
};

struct delivery_send_stream {
    nettable_item hdr;                 // key: stream name
    delivery_send_service* service;
    delivery_send_state state;         // sender channel, kind, resync, bytes sent
    delivery_attach_record attach;
    std::atomic<bool> reporting;       // open: the service's rate task reports it
    uint64_t stats_listener;
    // The rate task's own: the viewer's answers counted at its last run, and
    // since when something sent waits for an answer (0: nothing waits).
    uint64_t answers;
    uint64_t unanswered_ms;
};

// Makes the service (its scheduler, tables, network listeners, media signal
// connection and command subscription). Null on any failure (nothing left),
// also when a service exists already.
delivery_send_service* delivery_send_service_create(uint32_t send_mask);
// Tears it down: every outgoing stream closes (0x1803 each). Clears *slot;
// nothing for null.
void delivery_send_service_destroy(delivery_send_service** slot);

// engine_media_signal: 0x5800 the result of delivery_send_route_frames;
// 0x5801 0 registered, netresult_refused failed; 0x5802 0, every
// registration gone; other codes 4.
int32_t delivery_send_on_media(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t b,
                               void** words);
// Writes a 0x5800 request's frames on its outgoing stream: the writer's
// result, or netresult_missing when the peer or the stream is unknown.
int32_t delivery_send_route_frames(delivery_send_service* service, const engine_media_record* request,
                                   const mmfw_frame* frames);
// Attach: 0 attached, 1 the slot has no registration, netresult_bad_argument a bad record,
// netresult_duplicate no matching peer, netresult_refused an insert failed (already attached included).
int32_t delivery_send_on_attach(delivery_send_service* service, const engine_address_set* set);
void delivery_send_on_detach(delivery_send_service* service, const engine_address_set* set);
