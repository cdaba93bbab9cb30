// The receiving delivery service: takes the media streams streamers open
// towards this node.
//
// It tracks the peers of the network core, links each to the binding the
// engine made with it (0x3700, unlinked by 0x3701), accepts the peer's
// audio and video streams with fixed channel parameters, opens a receiver
// record channel on each and passes every received buffer of frame records
// to the reordering, which hands the frames to the engine (control 0x5403).
// Each incoming stream's opening, throughput (every 200 ms) and end are
// reported with events 0x1700 to 0x1702.
//
// A peer holds at most one binding's worth of incoming streams: one audio,
// one video and one combined stream; further ones are closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "delivery_codes.h"
#include "delivery_common.h"
#include "delivery_reorder.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

struct netpool;

constexpr const char* DELIVERY_RECV_SCHEDULER = "79135E69681D4C7F862DB1046580DA40";
constexpr const char* DELIVERY_RECV_POOL = "D62DD08C756148FB854A9280B9DAA755";
constexpr uint32_t DELIVERY_CONTROL_VIDEO_MODE = 0x544A;
constexpr uint64_t DELIVERY_AUDIO_BUFFER = 0x10000;
constexpr uint64_t DELIVERY_VIDEO_BUFFER = 0x400000;


struct delivery_recv_service {
    int32_t audio_class;               // 3 makes accepted audio streams mode 4
    int32_t video_class;               // 3 mode 4, 2 mode 1
    netxid control_signal;
    netxid command_topic;
    netxid scheduler;
    netxid pool_name;
    netpool* pool;                     // the receiver channels' memory
    nettable* peers;                   // delivery_recv_peer by connection name
    delivery_listeners listeners;      // on the network core
    uint64_t command_key;
};

// Link fields are guarded by the peer table's lock.
struct delivery_recv_peer {
    nettable_item hdr;                 // key: the peer's connection name
    uint32_t linked;                   // bit 0
    nettable* streams;                 // delivery_recv_stream by stream name
    netxid node;
    netxid link_binding;               // set by 0x3700, zeroed by 0x3701
    netxid link_id;                    // set by 0x3700, kept by 0x3701
};

// What an incoming stream keeps of its opening.
struct delivery_recv_stream_record {
    netxid binding;                    // the peer's link binding channel name
    netxid node;
    netxid peer;
    uint32_t value;                    // the stream event's key mode
    uint32_t flags;                    // class bits: bit 0 audio, bit 1 video
    netxid stream;
    uint32_t word;                     // the stream event's type word
    uint32_t refused;                  // 1: not taken; closed once it connects
};

struct delivery_recv_stream {
    nettable_item hdr;                 // key: stream name; second: the peer's connection name
    delivery_recv_service* service;
    delivery_recv_stream_record record;
    uint64_t receiver;                 // receiver record channel
    uint64_t rate_task;
    delivery_recv_frames frames;       // reordering state and bytes received
};

// Makes the service. Null on any failure (nothing left), also when a
// service exists already.
delivery_recv_service* delivery_recv_service_create(int32_t audio_class, int32_t video_class);
// Tears it down: every incoming stream closes (0x1702 each). Clears *slot;
// nothing for null.
void delivery_recv_service_destroy(delivery_recv_service** slot);

// The receiver channel's data callback: 0; -1 for an unknown peer (which
// ends the channel's delivery). Buffers of an unknown stream are dropped.
int32_t delivery_recv_on_data(const netxid* peer, const netxid* stream, const void* data, uint64_t length,
                              void** context);
