// The peer session registry: turns the presence service's events
// (0x1901 to 0x1905) and the engine's binding events (0x1400 to 0x1407)
// into one ordered stream of per-peer events for the application:
//
//   0x8100  deam_peer_pair: a node announced     0x8103  p2p_peer_record: an endpoint announced
//   0x8101  deam_peer_pair: a node withdrawn     0x8104  p2p_peer_record: an endpoint withdrawn
//   0x8102  deam_peer_field + value: a field     0x8105..0x810C  engine_session_desc of 0x1400..0x1407
//
// It keeps one peer per remote node identity with its endpoints (one per
// connection) and a private queue that holds the node's field changes and
// binding events until the node is announced (0x1905), so the application
// always sees 0x8100 first, then the held events in order, then 0x8103.
//
// One registry per process, made by the services start for the node
// identity of the start record and kept across starts with the same one.
// Its handler runs on the event topic's thread; going offline walks it
// from the command topic's thread. Events are posted only while the
// service control context exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/node_service.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

struct netqueue;
struct netstream_identity_pins;

// Per-peer events.
enum deam_peer_event_e : uint32_t {
    deam_peer_event_announced = 0x8100,
    deam_peer_event_withdrawn = 0x8101,
    deam_peer_event_field = 0x8102,
    deam_peer_event_endpoint_announced = 0x8103,
    deam_peer_event_endpoint_withdrawn = 0x8104,
    deam_peer_event_session_first = 0x8105,    // 0x8105 + (engine event - 0x1400)
    deam_peer_event_session_last = 0x810C,
};

// Flags of a peer and of an endpoint.
constexpr uint32_t DEAM_PEER_ANNOUNCED = 0x1;  // 0x8100 (0x8103) posted, not yet withdrawn
constexpr uint32_t DEAM_PEER_TIMED = 0x2;      // presence timing recorded (peers only)
constexpr uint32_t DEAM_PEER_WITHDRAWN = 0x4;  // withdrawn and removed: never announced again (peers only)

#pragma pack(push, 1)
// 272 bytes: payload of 0x8100 and 0x8101.
struct deam_peer_pair {
    netxid node_identity;      // the remote node identity (the peer's key)
    netxid instance_id;        // the third identifier of its presence record
};
// 280 bytes, then the value: payload of 0x8102.
struct deam_peer_field {
    netxid node_identity;
    netxid name;               // the field name
    uint64_t length;           // value bytes that follow
};
#pragma pack(pop)
static_assert(sizeof(deam_peer_pair) == 272, "peer pair layout");
static_assert(sizeof(deam_peer_field) == 280, "peer field layout");

// An item of the peer table (key: the remote node identity).
struct deam_peer {
    nettable_item hdr;
    std::atomic<uint32_t> flags;  // DEAM_PEER_*
    p2p_peer_record record;       // the presence record that made the peer
    netqueue* queue;              // held peer events (passive; taken off by the flush)
    nettable* endpoints;          // deam_peer_endpoint items
    uint64_t presence_timing;     // the first 0x1904's local stamp minus its peer stamp
};

// An item of a peer's endpoint table (key: the connection identifier).
struct deam_peer_endpoint {
    nettable_item hdr;
    std::atomic<uint32_t> flags;  // DEAM_PEER_ANNOUNCED
    p2p_peer_record record;       // the presence record that made it
};

struct deam_peer_registry {
    netxid identity;              // the local node identity it was made for
    netstream_identity_pins* pins;// holds the pins of the listed peers' instance ids; may be null
    nettable* peers;              // deam_peer items
    uint64_t event_key;           // subscription of deam_peer_registry_on_event
    netxid event_topic;
};

// The registry, or null.
extern std::atomic<deam_peer_registry*> deam_peer_registry_current;

// Tests only: when set, an announcement (0x1905) calls it once it holds its
// peer and before it takes the withdrawal lock, so that a test can take the
// node offline exactly there. Null in the program.
extern void (*deam_peer_registry_announce_pause)(deam_peer_registry* registry);

// Makes and publishes the registry for a local node identity and subscribes
// it to the event topic. While a peer is listed, the pin of its instance id
// in pins (which must outlive the registry; null: none) is held, so that no
// flood of fresh ids can push it out. netresult_ok; netresult_refused when
// a registry exists, no host runs or a step fails (nothing is left).
int32_t deam_peer_registry_create(const netxid* identity, netstream_identity_pins* pins = nullptr);

// Unsubscribes it, destroys the peer table (every queue and endpoint table
// goes with it), frees it and clears the global pointer. Nothing when none.
void deam_peer_registry_destroy();

// The event topic subscriber (words[0] = the registry).
int deam_peer_registry_on_event(const netqueue_entry* message, void** words);

// Handles one event as the subscriber does; the fuzz target and the tests
// call it directly.
void deam_peer_registry_handle(deam_peer_registry* registry, uint32_t code, const void* payload, uint64_t length);

// Posts the peer's held events in the order they were queued.
void deam_peer_flush(deam_peer* peer);
// Withdraws the peer (0x8101 when it was announced) and deletes it.
void deam_peer_withdraw(deam_peer_registry* registry, deam_peer* peer);
// Posts 0x8104 when the endpoint is announced and clears the flag.
void deam_peer_endpoint_withdraw(deam_peer_endpoint* endpoint);

// Going offline: every endpoint of every peer is withdrawn and deleted,
// then the peer; the application sees 0x8104 for every announced endpoint
// and 0x8101 for every announced peer.
void deam_peer_registry_withdraw_all(deam_peer_registry* registry);

// Live peers (tests and the fuzz target).
uint32_t deam_peer_registry_count(const deam_peer_registry* registry);
