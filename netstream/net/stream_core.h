// The stream core: the one object per process between the UDP node and the
// services that exchange named streams with other copies.
//
// It starts and stops the node, keeps one session per keyed peer
// (stream_session.h) with the service stream "p2p.svc.strm" on channel 0,
// carries the session control messages (session_message.h) and reports to
// the services through seven listener tables (stream_api.h).
//
// The core lives behind a handle in handle-table slot NETSTREAM_CORE_SLOT;
// its handle is published in netstream_core_handle. Every public operation
// acquires the core by that handle and releases it before returning.
//
// Threads: six mailboxes, each with a drain thread of its own:
//   1 control requests          (type: control 0 stop, 2 start)
//   2 channel events            (sender: session key; type: local channel id; subtype: event)
//   3 the node's interface events
//   4 the node's peer events 2, 3 and 4
//   5 received channel data     (own 4 MiB pool)
//   6 channel-0 bytes, re-posted from mailbox 5, for the session decoders
// plus the listener set's report mailbox, and the workers of three
// schedulers (collectors, session queues and decoders; channel tasks;
// channel-manager slot queues).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/node_config.h"
#include "runtime/nethost.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netmailbox;
struct netpool;
struct nettable;
struct nethandle_table;
struct netqueue_entry;
struct netstream_listener_set;
struct netstream_identity_pins;
struct netstream_session;

// The handle-table slot of the core (the stream service's slot).
constexpr unsigned NETSTREAM_CORE_SLOT = 1;

// Named schedulers and pools the core makes.
constexpr const char* NETSTREAM_CORE_SCHEDULER = "D193324A206D4016A0B1D7C56BFB7C4C"; // collectors, session queues, decoders
constexpr const char* NETSTREAM_CORE_POOL = "DD584EEDFDC140E183B5A54A6BBC34A8";      // mailboxes 1-4, listener set
constexpr const char* NETSTREAM_SESSION_POOL = "E4DFD13433054E24AAB121EA796F233B";   // mailbox 6, session queues, decoders
constexpr uint64_t NETSTREAM_CORE_POOL_SIZE = 0x400000;
constexpr uint64_t NETSTREAM_CORE_POOL_GRANULE = 32;
constexpr uint64_t NETSTREAM_SESSION_POOL_GRANULE = 64;
constexpr uint64_t NETSTREAM_DATA_MAILBOX_SIZE = 0x400000;            // mailbox 5's own pool
constexpr uint64_t NETSTREAM_SHARED_POOL_GRANULE = 64;                 // shared receive and send pools
constexpr uint64_t NETSTREAM_RELIABLE_POOL_SIZE = 0x400000;
constexpr uint64_t NETSTREAM_RELIABLE_POOL_GRANULE = 128;
// Smallest nonzero shared receive or send pool.
constexpr uint64_t NETSTREAM_SHARED_POOL_MIN = 2048;

// Interface table.
constexpr unsigned NETSTREAM_CORE_IFACES = NETSTREAM_NODE_ADAPTERS;

// Flags of netstream_core::flags.
constexpr uint32_t NETSTREAM_CORE_READY = 0x1;
constexpr uint32_t NETSTREAM_CORE_CONTROL = 0x2; // a control is running

// Core states.
constexpr int32_t NETSTREAM_CORE_STOPPED = 0;
constexpr int32_t NETSTREAM_CORE_STARTED = 2;

// Control types.
enum netstream_control_e : uint32_t {
    netstream_control_stop = 0,
    netstream_control_restart = 1, // not supported: a restart is a stop and a start
    netstream_control_start = 2,
};

// Core event kinds (listener table 1).
enum netstream_core_event_e : int32_t {
    netstream_core_ifaces = 0,        // i32: 0 interface error, 1 more or fewer interfaces, 2 a record removed
    netstream_core_iface_opened = 1,  // 200-byte record, first 8 bytes zero
    netstream_core_iface_closed = 2,
    netstream_core_iface_other = 3,
    netstream_core_state = 4,         // i32: 0 stopped, 2 started
};

// Mailbox indexes of netstream_core::mailbox.
enum netstream_core_mailbox_e : unsigned {
    netstream_mb_control = 0,
    netstream_mb_events = 1,
    netstream_mb_iface = 2,
    netstream_mb_peer = 3,
    netstream_mb_data = 4,
    netstream_mb_session = 5,
    netstream_mb_count = 6,
};

// Pools of the core, by index.
enum netstream_core_pool_e : unsigned {
    netstream_pool_core = 0,
    netstream_pool_session = 1,
    netstream_pool_recv = 2,
    netstream_pool_send = 3,
    netstream_pool_reliable = 4,
    netstream_pool_manager = 5,
    netstream_pool_count = 6,
};

// Schedulers of the core, by index.
enum netstream_core_sched_e : unsigned {
    netstream_sched_core = 0,
    netstream_sched_channel = 1,
    netstream_sched_manager = 2,
    netstream_sched_count = 3,
};

// A datagram of a peer of the node that came before the peer's session was
// made (see netstream_on_node_data). Its bytes are the node's entry: the
// receive path's 32-byte datagram header, then the datagram.
constexpr uint32_t NETSTREAM_EARLY_MAX = 8;          // entries of the core's hold
constexpr uint32_t NETSTREAM_EARLY_PER_PEER = 2;     // of them, one peer's
constexpr uint64_t NETSTREAM_EARLY_MS = 500;         // how long one is kept: two handshake intervals
constexpr uint32_t NETSTREAM_EARLY_BYTES = 32 + 1440;
struct netstream_early_datagram {
    netxid endpoint;                           // the peer's endpoint id
    uint64_t at_ms;                            // monotonic ms when it came
    uint32_t length;
    uint8_t bytes[NETSTREAM_EARLY_BYTES];
};

struct netstream_core {
    std::atomic<uint64_t> instance_counter;    // advanced before each use: stream instance names
    std::atomic<int32_t> state;                // NETSTREAM_CORE_STOPPED or _STARTED
    std::atomic<uint32_t> flags;               // NETSTREAM_CORE_*
    std::mutex iface_lock;                     // guards ifaces
    nethost_adapter ifaces[NETSTREAM_CORE_IFACES]; // a slot is free when its id text is empty
    std::atomic<uint64_t> node;                // the node of the last start; 0 when stopped
    std::atomic<uint64_t> node_epoch;          // advanced by every start and stop: peer events of an
                                               // earlier node are dropped
    uint64_t handle;                           // the core's own handle
    nethandle_table* table;                    // the handle table that holds it
    netstream_listener_set* listeners;
    netstream_node_config config;              // the creator's, callbacks cleared
    netxid scheduler_names[netstream_sched_count];
    bool scheduler_made[netstream_sched_count];
    netxid pool_names[netstream_pool_count];
    netpool* pools[netstream_pool_count];      // registered under pool_names; nullptr when not made
    nettable* sessions;                        // netstream_session items by peer endpoint id
    nettable* blocks;                          // netstream_block_entry items
    netmailbox* mailbox[netstream_mb_count];
    std::atomic<uint64_t> refused_requests;    // stream-open requests beyond a session's bound
    std::atomic<uint64_t> closings_received;   // sessions a peer's closing message ended
    std::atomic<uint64_t> refused_node_ids;    // sessions ended for the node id they named (code 2)
    std::mutex early_lock;                     // guards early and early_count
    netstream_early_datagram* early;           // NETSTREAM_EARLY_MAX entries, made when first needed
    uint32_t early_count;                      // entries in use, oldest first
    std::atomic<uint64_t> early_kept;          // datagrams kept for a session not yet made
    std::atomic<uint64_t> early_dropped;       // datagrams of a peer without a session let go: beyond the
                                               // hold's bounds, or no session came in time
    netstream_identity_pins* own_pins;         // made when the creator gave none (config.pins points to it)
};

// The process-wide slot that names the core (0: none).
extern std::atomic<uint64_t> netstream_core_handle;

// The runtime's handle table of the core (slot 1), or nullptr while the
// runtime is down.
nethandle_table* netstream_core_table();

// The core with one more reference, or nullptr when there is none. Pair with
// netstream_core_release.
netstream_core* netstream_core_acquire();
void netstream_core_release(netstream_core* core);

// Creates the core from config (its callbacks and context are ignored).
// netresult_ok; netresult_bad_argument (-91) for a null config or a receive
// or send pool size of 1 to 2047; netresult_refused (-100) when a core
// exists already or a resource cannot be made (nothing is left behind and
// netstream_core_handle is unchanged).
int32_t netstream_core_create(const netstream_node_config* config);

// Teardown of the creator: releases the creator's reference on the core and
// waits until it is destroyed (its destroy callback stops it first). Call
// with no reference on the core held. netresult_ok; netresult_refused when
// there is no core.
int32_t netstream_core_destroy_wait();

// Destroy callback of the core's handle.
void netstream_core_destroy(nethandle_table* table, void* data, uint64_t handle);

// Runs a control on the core by handle: the answer of netstream_core_control;
// netresult_refused when there is no core. Once a stop or a restart replaced
// a node, returns only when that node is gone.
int32_t netstream_control(uint32_t type);

// Runs a control: netresult_ok done; netresult_already (-79) another control
// is running; netresult_unsupported (-85) type 1; netresult_bad_argument
// (-91) any type but 0, 1, 2; netresult_refused (-100) the core is not ready
// or the node could not be made (the state is unchanged). A start while
// started stops the old node first. *stopped_node (may be null) receives
// the handle of a node this control stopped, which may still be on its way
// out (netstream_core_wait_node).
int32_t netstream_core_control(netstream_core* core, uint32_t type, uint64_t* stopped_node);

// Waits until the node is gone from its handle table. Nothing for 0.
void netstream_core_wait_node(uint64_t node);
// Waits until the object is gone from that handle table, whatever
// references the calling thread holds on other objects of it. Nothing for 0.
void netstream_core_wait_gone(nethandle_table* table, uint64_t handle);

// Posts a control request to mailbox 1 (handled one at a time; a request
// that meets a running control is retried every 100 ms until it runs).
// netresult_ok; netresult_refused when there is no core; the post's failure.
int32_t netstream_post_control(uint32_t type);

// Adds an interface record to the first free slot of the interface table
// (the next start uses it). netresult_ok; netresult_bad_argument for a null
// core or record or a record without identifier text; netresult_no_resource
// when every slot is taken.
int32_t netstream_iface_add(netstream_core* core, const nethost_adapter* record);

// Empties the slot with that identifier text and moves the later records
// down, in order. netresult_ok; netresult_failed (-1) when no slot has it or
// for null arguments.
int32_t netstream_iface_remove(netstream_core* core, const char* id);

// Copies the interface table under its lock. Nothing for nulls.
void netstream_iface_copy(netstream_core* core, nethost_adapter out[NETSTREAM_CORE_IFACES]);

// The node's three callbacks (context: the core's handle table and handle).
int32_t netstream_on_node_interface(const netxid* endpoint_id, int32_t event, const void* record, uint64_t length,
                                    const netstream_callback_context* context);
int32_t netstream_on_node_peer(const netxid* endpoint_id, int32_t event, uint32_t argument, const void* record,
                               uint64_t length, const netstream_callback_context* context);
int32_t netstream_on_node_data(const netxid* endpoint_id, const netqueue_entry* batch, uint64_t count,
                               const netstream_callback_context* context);

// Hands the datagrams the core kept for the session's peer to the session's
// manager (netstream_demux), oldest first; the ones of another peer stay,
// those kept too long go. The node hands a peer's datagrams to the core as
// soon as it knows the peer, and the side that drew the session key starts
// channel 0 as soon as it has it: its connect request often comes while this
// side still waits for the key, before the session exists. Such datagrams
// are kept (NETSTREAM_EARLY_PER_PEER a peer, NETSTREAM_EARLY_MAX in all, for
// NETSTREAM_EARLY_MS) rather than dropped, and reach the session when it is
// made. Called once a new session's service stream has its channel slot,
// before the channel starts: from then on the session takes its peer's
// datagrams (NETSTREAM_SESSION_ROUTED), and none of them finds channel 0
// missing.
void netstream_early_hand_over(netstream_core* core, const netxid* endpoint_id, netstream_session* session);

// For tests: while on, mailbox 4 holds the node's peer events (its drain
// offers them again every 100 ms).
void netstream_core_hold_peer_events(bool on);

// True when the block list holds an entry that blocks the peer identity:
// equal non-zero tags, or a non-zero address equal to the peer's with equal
// ports or port 0.
bool netstream_core_is_blocked(netstream_core* core, uint32_t address, uint16_t port, const uint8_t tag[6]);
