// The node: the networking layer's view of the local machine.
//
// One object behind a handle in handle-table slot NETSTREAM_NODE_SLOT that
// owns a table of transports (transport.h), one per selected IPv4 interface,
// keyed by the interface's identifier text. The stream core creates the node
// from its configuration, receives its events through the configuration's
// three callbacks, and drives it with connect, close-peer, peer-established
// and stop. Stopping joins the node's own threads (connect thread, interface
// monitor) and the destroy callback cancels its maintenance task.
//
// Connect state (connect mode): 0 idle -> 1 connect accepted -> 2 requested
// -> 3 connecting -> 4 connected; back to 0 at a deadline or by
// netstream_node_close_peer. Every change goes through an atomic exchange, so
// two callers never both win the same step.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/endpoint.h"
#include "net/impair.h"
#include "net/node_config.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct nethandle_table;
struct netqueue;
struct netthread;
struct nettable;
struct nettable_item;
struct netstream_transport;

// The handle-table slot of nodes (the stream service's slot).
constexpr unsigned NETSTREAM_NODE_SLOT = 1;
// Adapter flags every interface of a node must have (an IPv4 address), the
// loopback flag that restricts a node to loopback interfaces, and the LAN
// flag that group mode requires.
constexpr uint32_t NETSTREAM_NODE_REQUIRED_FLAGS = 13;
constexpr uint32_t NETSTREAM_NODE_LOOPBACK_FLAG = 32;
constexpr uint32_t NETSTREAM_NODE_LAN_FLAG = 64;
// First run of the maintenance task after node creation.
constexpr uint64_t NETSTREAM_MAINTENANCE_MS = 5000;

enum netstream_connect_state_e : int32_t {
    netstream_connect_idle = 0,
    netstream_connect_starting = 1,
    netstream_connect_requested = 2,
    netstream_connect_connecting = 3,
    netstream_connect_connected = 4,
};

struct netstream_node {
    std::atomic<int32_t> connect_state;  // netstream_connect_state_e
    uint64_t handle;                     // the node's own handle
    nethandle_table* handle_table;       // the table that holds it
    nettable* transports;                // transport table
    uint64_t maintenance_task;           // task id on the default scheduler; 0 = none
    uint64_t peers_gone_at_trim;         // netstream_peers_gone() when the maintenance pass last trimmed
    netqueue* mailbox;                   // unhandled node group ids (default scheduler and pool)
    netxid scheduler_name;               // the default scheduler
    netstream_node_config config;        // copy of the creator's
    netthread* connect_thread;           // connect mode
    netthread* monitor_thread;           // unless NETSTREAM_NODE_CONFIGURED
    std::atomic<uint64_t> connect_target;// netstream_addr_pack of the target
    std::atomic<uint32_t> running;       // the node's threads loop while 1
    std::atomic<uint32_t> iface_checks;  // interface checks the monitor has made
    uint32_t required_flags;             // adapter flags an interface must hold
};

// The handle table of nodes (slot NETSTREAM_NODE_SLOT of the runtime), or
// nullptr before runtime start.
nethandle_table* netstream_node_table();

// netresult_ok when the configuration can make a node: group or connect
// mode (not both), hello or key admission, a group base port of at least
// 1024 in group mode, a unicast port of 0 or at least 1024, an adapter index
// of -1 or more, and known flags; netresult_bad_argument otherwise and for
// null.
int32_t netstream_node_config_check(const netstream_node_config* config);

// The adapter flags an interface must hold for this configuration: 13; 45
// (loopback only) when an adapter index is configured or any configured
// record has an identifier and the loopback flag; plus 64 in group mode.
uint32_t netstream_node_required_flags(const netstream_node_config* config);

// Creates the node: checks the configuration, makes the node object, its
// mailbox, the transport table, and a transport for every selected adapter
// (the configured records with NETSTREAM_NODE_CONFIGURED, else the
// interfaces listed now), plus in connect mode with key records the
// any-interface transport; then sets the running flag and starts the
// connect thread (connect mode), the interface monitor (unless the
// configuration carries its adapters) and the maintenance task
// (node_threads.h).
// The node's handle, or 0 when the configuration is refused, the adapter
// list fails, a transport does not open, or no transport was made; nothing
// is left behind then.
uint64_t netstream_node_create(const netstream_node_config* config);

// Stops the node and lets it go: clears the running flag, joins its threads,
// releases the creator's reference and waits until the node is destroyed
// (every transport closed). netresult_ok; netresult_bad_argument for handle
// 0; netresult_refused for an unknown handle; netresult_busy when the calling
// thread holds references on the node table (the node goes later).
int32_t netstream_node_stop(uint64_t handle);

// Destroy callback of the node's handle: cancels the maintenance task,
// destroys the mailbox and the transport table (closing every transport).
void netstream_node_destroy(nethandle_table* table, void* data, uint64_t handle);

// Starts a connect to target (connect mode with key records). Closes at once
// any peer at the target marked closing, chooses the transport (the first
// whose interface subnet holds the target, else the any-interface one), makes
// the target its first peer when it has none, and requests the connect.
// netresult_ok; netresult_already (-79) while a connect is under way;
// netresult_busy (-92) when the node is not in connect mode with key records;
// netresult_refused (-100) for no node or no transport for the target, and
// netresult_bad_argument for a null target or 0.0.0.0:0. On -79 and -100 the
// peer callback also gets event 3 with the target's address record.
int32_t netstream_node_connect_address(uint64_t handle, const netaddr4* target);

// Marks every peer at that address, on every transport, closing (it closes at
// its next datagram or when a connect to it begins) and sets the connect
// state to idle. netresult_ok; netresult_busy when not in connect mode with
// key records; netresult_refused for no node; netresult_bad_argument for a
// null address.
int32_t netstream_node_close_peer(uint64_t handle, const netaddr4* addr);

// Marks the peer with that endpoint id established on every transport (and,
// in group mode, its announced node). netresult_ok when found;
// netresult_not_found (1) when no transport has it; netresult_refused for no node;
// netresult_bad_argument for a null id.
int32_t netstream_node_peer_established(uint64_t handle, const netxid* endpoint_id);

// True when the configuration selects the adapter at list position index
// with identifier text id: with an adapter index, only that position; when
// no configured record has an identifier, every adapter; otherwise those
// whose identifier equals the start of a configured record's identifier.
// False for null arguments.
bool netstream_adapter_selected(const netstream_node_config* config, int32_t index, const char* id);

// The transport chosen for target: the first with a nonzero interface
// address and mask whose subnet holds target, else the any-interface one;
// with a reader reference on the node's transport table
// (nettable_release_reader), or nullptr.
netstream_transport* netstream_node_transport_for(netstream_node* node, const netaddr4* target);

// The any-interface transport of connect mode, with a reader reference on the
// node's transport table, or nullptr.
netstream_transport* netstream_transport_any(netstream_node* node);

// The transport whose peer table holds a peer at addr, with a reader
// reference on the node's transport table, or nullptr.
netstream_transport* netstream_transport_by_peer(netstream_node* node, const netaddr4* addr);

// Reports every transport whose interface has an address again through the
// interface callback (event netstream_iface_listed, the transport's adapter
// record). The number reported; netresult_refused for no node.
int32_t netstream_node_list_interfaces(uint64_t handle);

// Sets the announce pacing class (netstream_node_config::announce_class) of
// every transport of the node; the next announce round takes it.
// netresult_ok; netresult_refused for no node.
int32_t netstream_node_set_announce_class(uint64_t handle, int32_t announce_class);

// Test use only: the impairment stage of every transport of the node (see
// netstream_transport_impair). netresult_ok; netresult_refused for no node;
// the first failure of a transport otherwise.
int32_t netstream_node_impair(uint64_t handle, const netimpair_config* cfg);
