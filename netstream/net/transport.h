// The UDP transport: a node's presence on one IPv4 interface.
//
// A transport owns the interface's UDP sockets (four unicast sockets sharing
// one port, and in group mode a broadcast socket and a socket on one of the
// eight group ports), the threads that read them, the queues that send, the
// node's identifiers and hello records for that interface, and the tables of
// peers and announced nodes reached through it (peer.h).
//
// Transports are the items of the node's transport table (node.h), keyed by
// the interface's identifier text: inserting an item opens the transport
// (netstream_transport_open is the table's construct callback) and the
// collector's destroy callback closes it. Every thread of a transport loops
// while NETSTREAM_TRANSPORT_RUNNING is set.
//
// Sending: channels hand batches to netstream_transport_send, which finds the
// transport whose peer table holds the destination; the handshake posts
// records to the unicast send queue (netstream_transport_post). Every send
// leaves from one of the four unicast sockets in turn. A test can put the
// seeded impairment stage (impair.h) into the send path of a transport; it
// costs one pointer load per batch while off.
//
// Receiving: the unicast receive threads (transport_recv.h) fill ring A;
// the processing thread and the dispatcher (transport_dispatch.h) hand each
// peer's datagrams to its queue and a stranger's to the handshake; in group
// mode the broadcast and group-port threads (transport_group.h) feed the
// record mailboxes of the handshake thread (handshake.h), whose records
// admission (admission.h) turns into peers.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "net/admission_limit.h"
#include "net/endpoint.h"
#include "net/impair.h"
#include "net/node_config.h"
#include "net/protocol_constants.h"
#include "runtime/nethost.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netevent;
struct netpool;
struct netqueue;
struct netqueue_entry;
struct netthread;
struct nettable;
struct nettable_item;
struct nettimer;

// State flags of netstream_transport::state.
constexpr uint32_t NETSTREAM_TRANSPORT_OPENED = 0x1;      // the interface-opened event was raised
constexpr uint32_t NETSTREAM_TRANSPORT_RUNNING = 0x2;     // threads loop while set
constexpr uint32_t NETSTREAM_TRANSPORT_SEND_HELLOS = 0x4; // send bound hellos to newly announced nodes
constexpr uint32_t NETSTREAM_TRANSPORT_KEYS_PENDING = 0x8;// key records wait to be resent

constexpr unsigned NETSTREAM_UNICAST_SOCKETS = 4;
// Buffers the unicast sockets ask for; the group sockets ask for 64 KiB.
constexpr uint32_t NETSTREAM_UNICAST_BUFFER = 2u << 20;
constexpr uint32_t NETSTREAM_GROUP_BUFFER = 64u << 10;
// DSCP of every unicast datagram (expedited audio-video).
constexpr int NETSTREAM_UNICAST_DSCP = 47;
// Datagrams of at most this size go to the short-record mailbox.
constexpr size_t NETSTREAM_SHORT_RECORD = 32;
// Receive rings and their buffers: 32-byte datagram header + 1440 bytes.
constexpr unsigned NETSTREAM_RING_ENTRIES = 256;
constexpr size_t NETSTREAM_RECEIVE_BUFFER = 32 + NETPROTO_MAX_DATAGRAM;
constexpr unsigned NETSTREAM_SORT_ENTRIES = 512;
// Largest batches of the send queues.
constexpr uint64_t NETSTREAM_UNICAST_BATCH = 512;
constexpr uint64_t NETSTREAM_BCAST_BATCH = 16;
constexpr uint64_t NETSTREAM_DISPATCH_BATCH = 512;
constexpr uint32_t NETSTREAM_QUEUE_RETRY_MS = 100;
// Pools of a transport.
constexpr uint64_t NETSTREAM_TRANSPORT_POOL = 2u << 20;
constexpr uint64_t NETSTREAM_TRANSPORT_POOL_GRANULE = 64;
constexpr uint64_t NETSTREAM_SHORT_RECORD_POOL = 128u << 10;
constexpr uint64_t NETSTREAM_LONG_RECORD_POOL = 512u << 10;

// Identifier text of the any-interface transport of connect mode.
constexpr const char* NETSTREAM_ANY_INTERFACE = "7D09A632BC0AFEAC3761B87213AC12FD";
// Name prefixes of a transport's scheduler and pools; the transport's address
// follows as 16 hex digits.
constexpr const char* NETSTREAM_TRANSPORT_SCHEDULER_PREFIX = "536632B1338B48";
constexpr const char* NETSTREAM_SEND_POOL_PREFIX = "2B051C1C2EA14F";
constexpr const char* NETSTREAM_RECEIVE_POOL_PREFIX = "1A36FBC18C7B41";

// What the node hands netstream_transport_open as the insert argument.
struct netstream_transport_arg {
    nethost_adapter adapter;       // the interface (id, address, mask, broadcast; port: see open)
    netstream_node_config config;  // the node's configuration
    nethandle_table* node_table;   // the node's handle table and handle (the node's threads and
    uint64_t node_handle;          // the group-port receive thread reach the node through them)
};

// Counters of sends that went nowhere (besides the socket's own counters).
struct netstream_send_counters {
    std::atomic<uint64_t> dropped_busy;     // would block, no buffer space, host down/unreachable
    std::atomic<uint64_t> dropped_invalid;  // a datagram no socket may send: empty, above 1440
                                            // bytes, to port 0, to 0.0.0.0 or to a broadcast address
    std::atomic<uint64_t> socket_errors;    // sends that met a socket error (event 3 raised)
};

// What the handshake and the receive pipeline took, refused or dropped.
// Every record a stranger can send ends in exactly one of these counts.
struct netstream_handshake_counters {
    std::atomic<uint64_t> announces_accepted;
    std::atomic<uint64_t> announces_refused;    // wrong length or id, outside the subnet, table full
    std::atomic<uint64_t> hellos_accepted;      // checked (admitted, known or refused by the owner)
    std::atomic<uint64_t> hellos_refused;       // failed a check
    std::atomic<uint64_t> identities_refused;   // checked, but claiming the own instance id or one pinned
                                                // to another key
    std::atomic<uint64_t> key_records_replayed; // checked, but carrying a session key installed before
    std::atomic<uint64_t> hellos_again;         // checked hellos of established peers (owner asked, event 5)
    std::atomic<uint64_t> sessions_replaced;    // peers let go of because their sessions had gone (netstream_peer_replace)
    std::atomic<uint64_t> key_records_accepted; // session installed
    std::atomic<uint64_t> key_records_refused;  // failed a check, no peer waiting for it, not expected
    std::atomic<uint64_t> own_records;          // own announces, hellos and key records that came back
    std::atomic<uint64_t> unknown_groups;       // long records naming no announced node
    std::atomic<uint64_t> malformed;            // long records of neither hello nor key record length
    std::atomic<uint64_t> rate_limited;         // work not done for want of tokens (admission_limit.h)
    std::atomic<uint64_t> strangers_dropped;    // unicast datagrams from no peer, not examined
    std::atomic<uint64_t> mailbox_dropped;      // records a full mailbox did not take
    std::atomic<uint64_t> queue_dropped;        // datagrams a full dispatch or peer queue did not take
    std::atomic<uint64_t> rsa_public;           // RSA public-key operations: hello checks, key records built
    std::atomic<uint64_t> rsa_private;          // RSA private-key operations: key records decrypted
    std::atomic<uint64_t> group_errors;         // socket errors of the broadcast and group-port threads
};

struct netstream_transport {
    std::atomic<uint32_t> state;                 // NETSTREAM_TRANSPORT_* flags
    std::atomic<uint32_t> next_socket;           // round-robin index of the next unicast send (mod 4)
    std::atomic<uint64_t> first_peer;            // netstream_addr_pack of the first anonymous peer; 0 = none
    std::atomic<uint32_t> last_received_length;  // statistics
    std::atomic<uint32_t> received_count;
    std::atomic<uint32_t> last_sent_length;
    std::atomic<uint32_t> sent_count;
    netxid bound_endpoint_id;                    // of the unicast address and port
    netxid anonymous_endpoint_id;                // of 255.255.255.255:65535 (connect mode)
    netxid node_group_id;                        // of the broadcast socket's address (group mode)
    netstream_udp_socket* unicast[NETSTREAM_UNICAST_SOCKETS];
    netstream_udp_socket* broadcast;             // group mode: announces leave from it
    netstream_udp_socket* group;                 // group mode: bound to the first free group port
    netqueue* short_records;                     // announces (<= 32 bytes); drained by the handshake
    netqueue* long_records;                      // hellos and key records; drained by the handshake
    std::mutex records_lock;                     // guards records_waiting
    std::condition_variable records_arrived;     // wakes the handshake thread for new records
    bool records_waiting;                        // a record was posted since the last drain
    netxid scheduler_name;                       // "536632B1338B48%p"
    netaddr4 group_endpoints[NETSTREAM_GROUP_PORTS]; // (broadcast address, base + j)
    netaddr4 broadcast_bound;                    // the broadcast socket's address and port
    nethost_adapter adapter;                     // address/port: the unicast sockets'; broadcast
                                                 // port (netstream_adapter_group_port): the group
                                                 // socket's, 0 for none
    netstream_node_config config;                // copy of the node's
    nethandle_table* node_table;                 // the node's handle table and handle
    uint64_t node_handle;
    nettable* peers;                             // peer table (peer.h)
    nettable* announced;                         // announced-node table (group mode)
    netqueue_entry* sort_a;                      // NETSTREAM_SORT_ENTRIES each
    netqueue_entry* sort_b;
    netthread* handshake_thread;                 // group mode
    netthread* bcast_thread;                     // group mode
    netthread* group_thread;                     // group mode
    void* stun;                                  // STUN client, connect mode with a server
    netthread* receive_threads[NETSTREAM_UNICAST_SOCKETS];
    int receive_stop_fd = -1;                    // ends the receive threads' waits at close
    std::atomic<uint64_t> receive_idle_waits;    // receive waits that ran out with nothing
    netthread* process_thread;
    nettimer* tick;                              // the receive pipeline's 20 ms timer
    netevent* wake;                              // wakes the processing thread
    std::mutex ring_lock;                        // guards ring_a and ring_a_count
    netqueue_entry* ring_a;                      // filled by the receive threads
    netqueue_entry* ring_b;                      // the processing thread's copy
    uint8_t* ring_buffers;                       // 2 x 256 x NETSTREAM_RECEIVE_BUFFER bytes
    uint32_t ring_a_count;                       // entries waiting in ring_a
    std::atomic<uint64_t> ring_dropped;          // received datagrams ring A had no room for
    netpool* send_pool;                          // "2B051C1C2EA14F%p": send queues, 2 MiB
    netpool* receive_pool;                       // "1A36FBC18C7B41%p": dispatch and peer queues, 2 MiB
    netxid send_pool_name;
    netxid receive_pool_name;
    netqueue* unicast_queue;                     // datagrams to send; type = address, subtype = port
    netqueue* dispatch_queue;                    // received datagrams from the processing thread
    netqueue* unhandled;                         // node group ids of group records that failed every check
    netqueue* bcast_queue;                       // announces (group mode)
    uint8_t bound_hello[NETPROTO_HELLO_SIZE];
    uint64_t bound_hello_length;
    uint8_t anonymous_hello[NETPROTO_HELLO_SIZE];
    uint64_t anonymous_hello_length;
    netxid bound_keyed_endpoint_id;
    netxid anonymous_keyed_endpoint_id;
    EVP_PKEY* rsa_key;
    bool own_key;                                // the transport made rsa_key and frees it
    bool scheduler_made;                         // the transport's scheduler exists
    uint32_t send_buffer;                        // unicast socket buffers as the kernel reports them
    uint32_t receive_buffer;
    netstream_send_counters send_counters;
    std::atomic<uint64_t> receive_errors;        // socket errors the receive threads met (event 3 raised)
    std::atomic<netimpair*> impair;              // test-only impairment of sends; nullptr: off
    netimpair* impair_stage;                     // the stage once made; kept until close
    std::mutex impair_lock;                      // guards impair_stage and switching
    std::recursive_mutex admission;              // serialises peer inserts (bounds, eviction)
    netstream_handshake_counters handshake;
    netstream_rate_limiter limit_replies;        // admission_limit.h: what each limiter guards
    netstream_rate_limiter limit_checks;
    netstream_rate_limiter limit_decrypts;
    netstream_rate_limiter limit_announces;
    netstream_rate_limiter limit_direct;
    netstream_rate_limiter limit_arrivals;
};

// The port of an adapter record's broadcast address record (network order):
// the two bytes that follow the broadcast address, where a transport keeps
// its group socket's port.
uint16_t netstream_adapter_group_port(const nethost_adapter* adapter);
void netstream_adapter_set_group_port(nethost_adapter* adapter, uint16_t port);

// The transport in a transport-table item.
netstream_transport* netstream_transport_of(nettable_item* item);

// A netaddr4 as one word (address in the low 32 bits, port above), and back.
// 0 is 0.0.0.0:0.
uint64_t netstream_addr_pack(const netaddr4* addr);
netaddr4 netstream_addr_unpack(uint64_t packed);

// Construct callback of the transport table: opens the transport for the
// netstream_transport_arg in argument (see the steps in transport.cpp).
// 0, or -1 on any failure, after which the table calls
// netstream_transport_close to undo what was made.
int netstream_transport_open(nettable* table, nettable_item* item, void* argument, void* context);

// Destroy callback of the transport table: raises the interface-closed
// event, stops the threads, closes the sockets and frees everything the
// transport holds. Safe on a transport whose open failed half way.
void netstream_transport_close(nettable* table, nettable_item* item, void* context);

// Sends every entry of the batch (payload to the IPv4 address in type and the
// port in subtype, network order) from socket, through the impairment stage
// when one is on; straight to the socket, the batch goes out in as few
// system calls as the platform allows, in order. Would-block, no buffer space, host down or unreachable and
// a firewall drop lose that datagram silently; a datagram no socket can send
// (empty, longer than 1440 bytes, to port 0, to 0.0.0.0, to the interface's
// or the limited broadcast address) is dropped and counted; any other error
// raises interface event 3 and answers netresult_refused at once. Datagrams
// that left update the sent statistics.
// netresult_ok; netresult_bad_argument for a null transport, socket or
// batch with a count; netresult_refused as above.
int32_t netstream_udp_send(netstream_transport* transport, netstream_udp_socket* socket,
                           const netqueue_entry* batch, uint64_t count);

// The unicast socket the next send uses: advances the round-robin index.
// nullptr for a null transport or one without unicast sockets.
netstream_udp_socket* netstream_transport_next_socket(netstream_transport* transport);

// Queue handler of the unicast send queue (context[0]: the transport): sends
// the batch from the next unicast socket. 0, or the failure of
// netstream_udp_send (event 3 raised again), which ends the queue's drain.
int netstream_unicast_send_handler(const netqueue_entry* batch, uint64_t* count, void** context);

// Queue handler of the broadcast send queue: the same from the broadcast
// socket.
int netstream_bcast_send_handler(const netqueue_entry* batch, uint64_t* count, void** context);

// Posts one datagram to the unicast send queue, to address:port (network
// order). netresult_ok; netresult_bad_argument for null pointers, length 0
// or above 1440; netresult_failed when the queue refuses the post;
// netresult_refused when the transport does not run.
int32_t netstream_transport_post(netstream_transport* transport, uint32_t address, uint16_t port,
                                 const void* data, size_t length);

// The send function handed to channels: finds the transport whose peer table
// holds the first entry's destination (in connect mode, failing that, the
// transport whose first peer is the destination) and sends the batch from its
// next unicast socket. context: the node's handle table and handle.
// 0; -1 for an empty or missing batch, destination 0.0.0.0:0, a missing
// context or node, no transport for the destination, or a send failure.
int32_t netstream_transport_send(const netqueue_entry* batch, uint64_t count,
                                 const netstream_callback_context* context);

// Raises an interface event through the configuration's interface
// callback, with the transport's bound endpoint id first. Nothing happens
// without a callback.
void netstream_transport_event(netstream_transport* transport, int32_t event, const void* record, uint64_t length);

// Test use only: puts the seeded impairment stage into the transport's send
// path with configuration cfg (a stage is made on first use and kept until
// the transport closes; later calls reconfigure it and restart its datagram
// numbering), or takes it out of the path for cfg nullptr: sends then go
// straight to the socket again, while what the stage still holds leaves on
// its own schedule. netresult_ok; netresult_bad_argument for a null
// transport or a configuration out of range; netresult_no_resource when the
// stage cannot be made.
int32_t netstream_transport_impair(netstream_transport* transport, const netimpair_config* cfg);
