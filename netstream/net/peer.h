// The peer table and the announced-node table of a transport.
//
// A peer is a node that sent this transport a valid hello or key record: an
// item of the transport's peer table keyed by the address record of the
// datagram that carried the record (IPv4 address then port in the first six
// key bytes), with its endpoint id as second key. Each peer has a queue on
// the transport's scheduler through which its datagrams reach the owner's
// data callback in runs. An announced node is a node whose announce this
// transport accepted (group mode), keyed by its node group id.
//
// Bounds: a transport keeps at most NETSTREAM_PEER_MAX peers, of which at
// most NETSTREAM_STRANGER_MAX are strangers (not established yet), and at
// most NETSTREAM_STRANGERS_PER_ADDRESS strangers share one IPv4 address. A
// new peer over a stranger bound takes the place of the oldest stranger of
// its own address, or, over the transport-wide bound, of the oldest stranger
// of the address with the most strangers; so a flood of sources cannot grow
// the table without limit, and a flood from few addresses cannot push out a
// peer from another address. Established peers are never pushed out; when
// every place is taken by them, a new peer is refused. The announced-node
// table holds at most NETSTREAM_ANNOUNCED_MAX nodes.
//
// Items are read the way every table of the core is read (runtime/nettable.h):
// a function that answers an item hands the caller a reader reference on the
// table, which the caller gives back with netstream_peer_release (or
// nettable_release_reader on the table) when done with the item.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "net/transport.h"
#include "netcrypto/keyrecord.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netqueue;
struct netqueue_entry;
struct nettable;
struct nettable_item;

// Flags of netstream_peer::flags.
constexpr uint32_t NETSTREAM_PEER_KEYED = 0x1;       // session installed
constexpr uint32_t NETSTREAM_PEER_RESEND_KEY = 0x2;  // key record to resend
constexpr uint32_t NETSTREAM_PEER_ADDING = 0x4;      // set while the peer-added event is raised
constexpr uint32_t NETSTREAM_PEER_ESTABLISHED = 0x8; // set by the stream core
constexpr uint32_t NETSTREAM_PEER_CLOSING = 0x10;    // close at its next datagram or connect

// Flags of netstream_announced_node::flags.
constexpr uint32_t NETSTREAM_ANNOUNCED_NEW = 0x1;         // a bound hello is due
constexpr uint32_t NETSTREAM_ANNOUNCED_ESTABLISHED = 0x2;

// Bounds of one transport's tables.
constexpr uint32_t NETSTREAM_PEER_MAX = 1024;
constexpr uint32_t NETSTREAM_STRANGER_MAX = 256;
constexpr uint32_t NETSTREAM_STRANGERS_PER_ADDRESS = 16;
constexpr uint32_t NETSTREAM_ANNOUNCED_MAX = 65536;

// Default times of a peer and an announced node, ms after insertion (the
// configuration's timing record may shorten them).
constexpr uint64_t NETSTREAM_PEER_EXPIRY_MS = 60000;
constexpr uint64_t NETSTREAM_CONNECT_DEADLINE_MS = 10000;
constexpr uint64_t NETSTREAM_DIRECT_ANNOUNCE_MS = 5000;
// A peer's queue.
constexpr uint64_t NETSTREAM_PEER_QUEUE_BATCH = 1024;

// What admission knows of a peer before it is inserted.
struct netstream_peer_candidate {
    int32_t waits_for_key;              // 1: the other side draws the session key; 0: this side drew it
    netxid endpoint_id;                 // the peer's endpoint id as computed here
    netxid instance_id;                 // from its hello
    netxid node_group_id;               // bytes 0-31 of its hello
    netaddr4 first_seen;                // group mode: its announce's source; connect mode: its hello's
    netaddr4 source;                    // the datagram that carried its record: the table key
    uint8_t tag[6];                     // zero
    netstream_key_block key;            // empty when the other side draws the key
};

// Item data of the peer table.
struct netstream_peer {
    std::atomic<uint32_t> flags;        // NETSTREAM_PEER_*
    uint32_t waits_for_key;
    netxid endpoint_id;
    netxid instance_id;
    netxid node_group_id;
    netaddr4 first_seen;
    netaddr4 source;
    uint8_t tag[6];
    netstream_key_block key;
    uint64_t key_sends;                 // key record sends so far
    // Its datagrams on their way to the data callback; made when the first
    // of them has to wait (netstream_peer_queue), so that a stranger that
    // never gets that far costs no queue.
    std::atomic<netqueue*> queue;
    // Key records are written once, by admission, after the peer went into
    // the table; the length is stored last (release) and read first
    // (acquire) by the threads that send them.
    uint8_t bound_key_record[NETPROTO_KEY_RECORD_SIZE];
    std::atomic<uint64_t> bound_key_record_length;   // 0: none
    uint8_t anonymous_key_record[NETPROTO_KEY_RECORD_SIZE];
    std::atomic<uint64_t> anonymous_key_record_length;
    uint64_t next_key_send_ms;          // monotonic ms
    uint64_t expiry_ms;                 // insertion + the expiry time (60 000 by default)
    uint64_t connect_deadline_ms;       // insertion + the connect deadline (10 000 by default)
    uint64_t inserted_ms;               // insertion time: the oldest stranger goes first
    uint32_t constructed;               // 1 once the insert was accepted
};

// Item data of the announced-node table.
struct netstream_announced_node {
    std::atomic<uint32_t> flags;        // NETSTREAM_ANNOUNCED_*
    netaddr4 address;                   // source of its announce
    uint64_t expiry_ms;                 // insertion + the expiry time (60 000 by default)
    uint64_t direct_announce_ms;        // insertion + the direct announce time (5 000 by default)
};

// The peer identity record handed to the owner with event 1 (284 bytes).
#pragma pack(push, 1)
struct netstream_peer_identity {
    netxid endpoint_id;
    netxid instance_id;
    uint32_t address;                   // network order
    uint16_t port;                      // network order
    uint8_t tag[6];                     // zero
};
// The session record handed to the owner with event 2 (1328 bytes).
struct netstream_session_record {
    netstream_peer_identity identity;
    uint8_t reserved[4];                // zero
    netstream_key_block key;
};
#pragma pack(pop)
static_assert(sizeof(netstream_peer_identity) == 284, "peer identity record is 284 bytes");
static_assert(sizeof(netstream_session_record) == 1328, "session record is 1328 bytes");

// The peer and the announced node in their table items (nullptr for null).
netstream_peer* netstream_peer_of(nettable_item* item);
netstream_announced_node* netstream_announced_of(nettable_item* item);

// The peer-table key of an address record: address and port in the first
// six raw bytes, the rest zero; normalised.
netxid* netstream_peer_key(netxid* out, const netaddr4* addr);

// Creates the transport's peer table and announced-node table (collectors on
// the default scheduler). netresult_ok; netresult_bad_argument for null;
// netresult_no_resource when a table cannot be made (nothing left behind).
int32_t netstream_peer_tables_create(netstream_transport* transport);

// Destroys both tables (every peer's queue goes with its peer) and clears the
// transport's pointers. Null-safe.
void netstream_peer_tables_destroy(netstream_transport* transport);

// Inserts a peer for the candidate, keyed by its datagram address, within the
// bounds above. The table's construct callback copies the candidate, raises
// the peer-added event (a refusal refuses the insert) and, when this side
// drew the key, installs the session at once (a refusal refuses the insert).
// The new item, or the live item already at that address, with a reader
// reference; nullptr for null arguments, a source of 0.0.0.0:0, a refusal,
// a table full of established peers, or when memory runs out.
nettable_item* netstream_peer_insert(netstream_transport* transport, const netstream_peer_candidate* candidate);

// The live peer at that address record, with a reader reference; nullptr
// when there is none (or for null arguments).
nettable_item* netstream_peer_find(netstream_transport* transport, const netaddr4* addr);
// Peers of every transport destroyed so far (their memory freed).
uint64_t netstream_peers_gone();

// Advanced whenever a transport's peer or a node's transport comes or goes
// (their tables advance it): a sender that keeps the transport it found for
// an address may use it for as long as the value stays.
std::atomic<uint64_t>& netstream_peer_changes();

// The first live peer with that endpoint id, with a reader reference;
// nullptr when there is none (or for null arguments).
nettable_item* netstream_peer_find_by_id(netstream_transport* transport, const netxid* endpoint_id);

// Gives back the reader reference that came with a peer item. Null-safe.
void netstream_peer_release(netstream_transport* transport);

// Closes a peer: clears the transport's first peer when it is this peer's
// address; an established peer loses its established flag, any other peer
// is reported to the owner (event 3 with its 6-byte address record); the
// item's key is freed, so that its address is free for a new peer at once,
// and the item is marked deleted. The item stays readable until the caller
// gives back its reference. Nothing happens for null arguments or an item
// already deleted.
void netstream_peer_close(netstream_transport* transport, nettable_item* item);

// Lets go of an established peer whose session is gone, so that it is
// admitted afresh at once: closed as by netstream_peer_close, but its node
// stays in the announced-node table (expiring a full expiry time from now),
// no longer established and due a bound hello, which the handshake thread
// sends at its next round; a later hello or key record of the node is
// taken at once instead of waiting for its next announce. Counted in the
// transport's sessions_replaced. Nothing for null arguments or an item
// already deleted or replaced.
void netstream_peer_replace(netstream_transport* transport, nettable_item* item);

// Installs the peer's session: sets its keyed flag and raises event 2 with
// the session record and the waits-for-key flag.
// netresult_ok when installed or already installed; netresult_failed when
// the owner refused (the caller closes the peer); netresult_bad_argument for
// null arguments.
int32_t netstream_install_session(netstream_transport* transport, netstream_peer* peer);

// Fills the identity record of a peer. netresult_ok, or
// netresult_bad_argument for nulls.
int32_t netstream_peer_identity_of(const netstream_peer* peer, netstream_peer_identity* out);

// Live peers and strangers (live peers not established) of the transport.
// netresult_ok; netresult_bad_argument for nulls.
int32_t netstream_peer_counts(netstream_transport* transport, uint32_t* peers, uint32_t* strangers);

// The peer's queue, made on first use; nullptr for nulls or when it cannot be
// made.
netqueue* netstream_peer_queue(netstream_transport* transport, netstream_peer* peer);

// Handler of every peer's queue (context[0]: the transport): hands the batch
// to the data callback with the transport's bound endpoint id and the owner's
// context. Always 0: a peer's datagrams are never held back.
int netstream_peer_queue_forward(const netqueue_entry* batch, uint64_t* count, void** context);

// Inserts an announced node under its node group id with the announce's
// source (construct: flags 0, expiry and direct announce time from the
// transport's timing: now + 60 000 ms and now + 5 000 ms by default). The new item, or the live one already under that id, with
// a reader reference; nullptr for null arguments, an empty id, a table
// holding NETSTREAM_ANNOUNCED_MAX nodes, or when memory runs out.
nettable_item* netstream_announced_insert(netstream_transport* transport, const netxid* node_group_id,
                                          const netaddr4* source);

// The live announced node with that node group id, with a reader reference
// on the announced-node table (nettable_release_reader), or nullptr.
nettable_item* netstream_announced_find(netstream_transport* transport, const netxid* node_group_id);
