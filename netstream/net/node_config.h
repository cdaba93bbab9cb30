// The node configuration: what the stream core gives the node, and the node
// copies into every transport. Also the three callbacks through which the
// node reports to its owner, and their event codes.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "runtime/nethost.h"
#include "runtime/netxid.h"

struct nethandle_table;
struct netqueue_entry;
struct netstream_identity_pins;

// Flags of netstream_node_config::flags.
constexpr uint32_t NETSTREAM_NODE_ADMIT_HELLO = 0x1;   // admit hello records
constexpr uint32_t NETSTREAM_NODE_ADMIT_KEY = 0x2;     // admit key records
constexpr uint32_t NETSTREAM_NODE_CONNECT = 0x4;       // connect mode: anonymous hello to one address
constexpr uint32_t NETSTREAM_NODE_GROUP = 0x8;         // group mode: announces on the LAN
constexpr uint32_t NETSTREAM_NODE_IGNORE_OWN = 0x10;   // drop records whose source is the own address
constexpr uint32_t NETSTREAM_NODE_CONFIGURED = 0x20;   // use the configured adapter records, list nothing
constexpr uint32_t NETSTREAM_NODE_FLAGS_ALL = 0x3F;

// The group ports of this system: NETSTREAM_GROUP_BASE_PORT .. + 7.
constexpr uint16_t NETSTREAM_GROUP_BASE_PORT = 60149;
constexpr unsigned NETSTREAM_GROUP_PORTS = 8;
// Lowest configurable group base port and nonzero unicast port.
constexpr uint16_t NETSTREAM_LOWEST_PORT = 1024;
// Adapter records carried by a configuration.
constexpr unsigned NETSTREAM_NODE_ADAPTERS = 16;

// Interface events (interface callback).
enum netstream_iface_event_e : int32_t {
    netstream_iface_opened = 0, // record: the 200-byte adapter record, first 8 bytes zero
    netstream_iface_closed = 1, // same record
    netstream_iface_listed = 2, // same record: an open interface reported again on request
    netstream_iface_error = 3,  // socket error, interface gone, adapter list failed; no record
    netstream_iface_more = 4,   // more interfaces selected than at the last check
    netstream_iface_fewer = 5,  // fewer
};

// Peer events (peer callback; a nonzero answer refuses).
enum netstream_peer_event_e : int32_t {
    netstream_peer_query = 0,            // record: the peer's endpoint id (netxid); before anything is made
    netstream_peer_added = 1,            // record: peer identity record; argument: waits-for-key flag
    netstream_peer_keyed = 2,            // record: session record; argument: waits-for-key flag
    netstream_peer_failed = 3,           // record: 6-byte address record; closed before it was established
    netstream_peer_identity_refused = 4, // record: peer identity record of a checked hello refused because
                                         // the instance id it claims was met with another key; once per
                                         // instance id; the answer is not used
    netstream_peer_hello_again = 5,      // record: peer identity record of an established peer whose
                                         // checked hello came again (argument 0: a peer that lost the
                                         // session, or a recording played again), or that a new
                                         // instance from its IPv4 address greeted (argument 1);
                                         // nonzero: its session is gone (ended, or silent past its
                                         // limit), the node lets go of the peer at once; 0: it stays
};

// The owner's context handed to every callback: its handle table and handle.
struct netstream_callback_context {
    nethandle_table* table;
    uint64_t handle;
};

// Interface events; the answer is not used.
using netstream_iface_callback = int32_t (*)(const netxid* endpoint_id, int32_t event, const void* record,
                                             uint64_t length, const netstream_callback_context* context);
// Peer events; a nonzero answer refuses the peer.
using netstream_peer_callback = int32_t (*)(const netxid* endpoint_id, int32_t event, uint32_t argument,
                                            const void* record, uint64_t length,
                                            const netstream_callback_context* context);
// The datagrams of one peer: each entry's sender is the peer's endpoint id,
// type its IPv4 address, subtype its port (network order), payload the
// 32-byte datagram header and the datagram. The answer is not used: a
// peer's datagrams are never held back for its owner.
using netstream_data_callback = int32_t (*)(const netxid* endpoint_id, const netqueue_entry* batch, uint64_t count,
                                            const netstream_callback_context* context);

// Periods and deadlines of the node's threads, in ms. A field of 0 takes the
// default (netstream_node_timing_resolve); tests shorten them so that a
// minute of protocol time passes in a second.
struct netstream_node_timing {
    uint32_t round_ms;            // 100: sleep of every node and handshake thread between rounds
    uint32_t drain_ms;            // 200: record mailbox drain
    uint32_t expiry_pass_ms;      // 30 000: pass over expired peers and announced nodes
    uint32_t expiry_ms;           // 60 000: life of a stranger and of an announced node
    uint32_t direct_announce_ms;  // 5 000: announces go straight to an announced node from then on
    uint32_t announce_ms;         // 0: by the announce interval class; else this fixed interval
    uint32_t hello_ms;            // 0: 100 to 500 ms at random; else this fixed interval
    uint32_t key_pass_ms;         // 500: key record resend pass
    uint32_t key_resend_ms;       // 1 000: least time between two sends of one key record
    uint32_t key_hold_ms;         // 20 000: wait after the last allowed send before giving up
    uint32_t connect_step_ms;     // 500: connect steps and connect-mode key record sends
    uint32_t connect_deadline_ms; // 10 000: connect target and connect-mode key exchange deadline
    uint32_t monitor_ms;          // 3 000: interface checks
    uint32_t maintenance_ms;      // 5 000: maintenance task
};

// timing with every zero field replaced by its default; all defaults for
// nullptr.
netstream_node_timing netstream_node_timing_resolve(const netstream_node_timing* timing);

struct netstream_node_config {
    uint16_t group_base_port;   // host order; the group ports are base..base+7; >= 1024 in group mode
    uint16_t unicast_port;      // host order; 0 for an ephemeral port, else >= 1024
    uint32_t stun_address;      // STUN server, network order; 0 with port 0 for none
    uint16_t stun_port;         // network order
    netxid network_key;         // 32 bytes shared by the deployment
    netxid instance_id;         // this copy's identity
    netxid node_id;             // the stream core's; not read by the node
    int32_t adapter_index;      // -1: none; else only the adapter at that list position
    nethost_adapter adapters[NETSTREAM_NODE_ADAPTERS]; // with NETSTREAM_NODE_CONFIGURED the interfaces, else names
    uint8_t key_capability;     // NETCRYPTO_CAP_* (0x1 admit hellos, 0x2 32-byte session keys)
    uint32_t flags;             // NETSTREAM_NODE_*
    int32_t core_key_mode;      // the stream core's; not read by the node
    int32_t announce_class;     // 1, 2, 3 or other: pace of announces
    uint64_t receive_pool_size; // the stream core's; not read by the node
    uint64_t send_pool_size;    // the stream core's; not read by the node
    EVP_PKEY* rsa_key;          // the node's key, owned by the caller; nullptr: each transport makes one
                                // (peers pin the key an instance id came with: a caller that starts
                                // again with the same instance id gives the same key)
    netstream_identity_pins* pins; // the peers' pinned keys (net/identity_pins.h), owned by the caller and
                                   // outliving the core; nullptr: the stream core keeps its own for its life
    netstream_iface_callback on_interface;
    netstream_peer_callback on_peer;
    netstream_data_callback on_data;
    netstream_callback_context context;
    netstream_node_timing timing; // zero fields: the defaults
};
