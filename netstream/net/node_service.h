// The presence service: turns stream-core sessions into the users the
// application lists.
//
// It owns the stream core (creates, starts, stops and destroys it). For
// every peer session it sends the local node fields over "p2p.svc.strm",
// waits until the peer has sent its own fields and opened the streams this
// node requires, and then announces the peer on the event topic:
//
//   0x1900  i32 node mode            0x1905  p2p_peer_record: the peer announced us
//   0x1901  p2p_peer_record: up      0x1906  u32 address + u16 port of a session
//   0x1902  p2p_peer_record: gone    0x1907  interface record: opened
//   0x1903  p2p_node_field_event     0x1908  interface record: closed
//   0x1904  p2p_peer_info            0x1909  interface record: listed
//   0x190A  p2p_peer_record: a hello claimed the identity node_id, met before
//           with another key, and was refused (once per identity); endpoint
//           id, address and port are the hello's, key mode 0
//
// It carries out the node commands 0x3900 to 0x390E of the command topic
// (p2p_node_command_e). One service per process; it needs the runtime's
// command and event topics and the callbacks of its configuration, through
// which the process that starts it (the daemon host) gives the local node's
// fields and takes the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/node_fields.h"
#include "net/node_config.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct nettable;
struct netqueue;

// Node modes (event 0x1900).
enum p2p_node_mode_e : int32_t {
    p2p_node_mode_stopped = 1,
    p2p_node_mode_failed = 2,
    p2p_node_mode_running = 3,
};

// Node statuses, by "status.<name>.value".
enum p2p_node_status_e : int32_t {
    p2p_status_unknown = -1,
    p2p_status_online = 0,
    p2p_status_away = 1,
    p2p_status_busy = 2,
    p2p_status_offline = 3,
};

// Events of the service.
enum p2p_node_event_e : uint32_t {
    p2p_event_mode = 0x1900,
    p2p_event_peer_up = 0x1901,
    p2p_event_peer_gone = 0x1902,
    p2p_event_field = 0x1903,
    p2p_event_peer_info = 0x1904,
    p2p_event_announced_us = 0x1905,
    p2p_event_address = 0x1906,
    p2p_event_iface_opened = 0x1907,
    p2p_event_iface_closed = 0x1908,
    p2p_event_iface_listed = 0x1909,
    p2p_event_identity_refused = 0x190A,
};

// Session-closed events of the services on the peer streams, which clear
// the peer's stream flag: payload endpoint id at 0, stream name at 272.
enum p2p_node_stream_event_e : uint32_t {
    p2p_stream_event_bind_closed = 0x1001,     // p2p_bind_event_session_gone
    p2p_stream_event_message_closed = 0x1304,  // "p2p.msg.strm"
    p2p_stream_event_transfer_closed = 0x1503, // "p2p.ftr.strm"
};
// Offset of the stream name in their payloads.
constexpr uint64_t P2P_STREAM_EVENT_NAME_AT = 272;

// Commands the service takes from the command topic, with their payloads.
enum p2p_node_command_e : uint32_t {
    p2p_node_cmd_field = 0x3900,          // p2p_node_field_event + value: send a local field to every peer
    p2p_node_cmd_mode = 0x3901,           // none: post the node mode (0x1900) again
    p2p_node_cmd_drop_all = 0x3902,       // none: every peer stops being valid
    p2p_node_cmd_iface_add = 0x3903,      // nethost_adapter (200 bytes): add an interface
    p2p_node_cmd_iface_remove = 0x3904,   // nethost_adapter: remove the interface of that id
    p2p_node_cmd_connect = 0x3905,        // P2P_NODE_ADDRESS_SIZE: connect to that address
    p2p_node_cmd_close_peer = 0x3906,     // P2P_NODE_ADDRESS_SIZE: close the session of that address
    p2p_node_cmd_list_ifaces = 0x3907,    // none: report every open interface again (0x1909)
    p2p_node_cmd_pacing = 0x3908,         // int32: announce pacing class of every interface
    p2p_node_cmd_block_mac = 0x3909,      // P2P_NODE_MAC_SIZE
    p2p_node_cmd_unblock_mac = 0x390A,    // P2P_NODE_MAC_SIZE
    p2p_node_cmd_block_address = 0x390B,  // P2P_NODE_ADDRESS_SIZE
    p2p_node_cmd_unblock_address = 0x390C,// P2P_NODE_ADDRESS_SIZE
    p2p_node_cmd_block_node = 0x390D,     // NETXID_SIZE: the node's identity
    p2p_node_cmd_unblock_node = 0x390E,   // NETXID_SIZE
};

// An address payload: u32 IPv4 address, then u16 port, as the core gives them.
constexpr uint64_t P2P_NODE_ADDRESS_SIZE = 6;
// A hardware address payload.
constexpr uint64_t P2P_NODE_MAC_SIZE = 6;

// Peer flags.
constexpr int32_t P2P_PEER_VALID = 0x1;
constexpr int32_t P2P_PEER_ANNOUNCED = 0x2;
constexpr int32_t P2P_PEER_FIELDS_COMPLETE = 0x4;
constexpr int32_t P2P_PEER_ANNOUNCED_US = 0x8;
// The peer's session was replaced (the peer meets this node again at once):
// its entry, announced, waits for the new session instead of going.
constexpr int32_t P2P_PEER_REPLACED = 0x10;
// The new session of a replaced entry came: the next pass takes the peer
// through its presence states again, without announcing it anew.
constexpr int32_t P2P_PEER_RENEWED = 0x20;
constexpr int32_t P2P_PEER_BND_STREAM = 0x10000;   // "p2p.bnd.strm" open
constexpr int32_t P2P_PEER_MSG_STREAM = 0x20000;   // "p2p.msg.strm" open
constexpr int32_t P2P_PEER_FTR_STREAM = 0x40000;   // "p2p.ftr.strm" open

// Bits of the stream word of required peer streams.
constexpr uint32_t P2P_REQUIRE_BND = 0x2;
constexpr uint32_t P2P_REQUIRE_MSG = 0x1;
constexpr uint32_t P2P_REQUIRE_FTR = 0x4;

#pragma pack(push, 1)
// 420 bytes: payload of 0x1901, 0x1902, 0x1905; head of 0x1903 and 0x1904.
struct p2p_peer_record {
    netxid node_id;       // the identity the peer announced on its session
    netxid endpoint_id;   // the core's key of the session
    netxid instance_id;   // the peer's instance id
    uint32_t address;     // IPv4, as the core gives it
    uint16_t port;        // as the core gives it
    uint16_t zero;
    int32_t key_mode;     // 1 or 2
};
// 440 bytes: payload of 0x1904.
struct p2p_peer_info {
    p2p_peer_record record;
    uint32_t zero;
    uint64_t peer_stamp;
    uint64_t local_stamp;
};
// Head of 0x1903 (value length + 568 bytes) and of command 0x3900.
struct p2p_node_field_event {
    p2p_peer_record record;
    netxid name;
    uint32_t zero;
    uint64_t length;
    // the value follows
};
#pragma pack(pop)
static_assert(sizeof(p2p_peer_record) == 420, "peer record layout");
static_assert(sizeof(p2p_peer_info) == 440, "peer info layout");
static_assert(sizeof(p2p_node_field_event) == 568, "field event layout");

// Timings; zero fields take the defaults in brackets. Tests shorten them.
constexpr uint64_t P2P_PEER_DEADLINE_MS = 30000;
struct p2p_node_timing {
    uint64_t peer_deadline_ms;   // a peer not complete by then is deleted, and an announced
                                 //   peer silent longer (at least two channel-0 keep-alive
                                 //   periods) is withdrawn and its session ended (30,000)
    uint64_t offline_wait_ms;    // pause before the core stops when going offline (300)
    uint64_t pass_min_ms;        // presence passes come every pass_min_ms plus
    uint64_t pass_spread_ms;     //   a random 0..pass_spread_ms - 1 (500, 701)
    uint64_t send_retry_ms;      // a service message the stream did not take goes again (500)
};

// Bounds on what one peer's queued fields may hold before they are handed
// on (a newer value of a name replaces the queued one).
constexpr uint64_t P2P_PEER_FIELD_BYTES_MAX = 1u << 20;
constexpr uint64_t P2P_PEER_FIELD_COUNT_MAX = 256;
// Service messages of sessions whose peer-up is not handled yet are kept
// until it is (the core may hand them over first): per session within the
// field bounds (plus the two markers), for at most this many sessions (the
// oldest goes first).
constexpr uint64_t P2P_EARLY_SESSIONS_MAX = 16;

// The longest local status value the service reads at its start.
constexpr uint64_t P2P_STATUS_VALUE_MAX = 257;

// Called once per local node field: 0 to go on, anything else to stop.
using p2p_node_field_fn = int32_t (*)(void* context, const uint8_t name[NETXID_SIZE], const void* value,
                                      uint64_t length);

// What the service asks of the process that starts it. Every function is
// set; each gets user_data back first and may run on any of the service's
// threads.
struct p2p_node_callbacks {
    // Posts one event (p2p_node_event_e) on the event topic: the message's
    // sequence number, 0 when it was not posted.
    uint64_t (*post_event)(void* user_data, uint32_t code, const void* payload, uint64_t length);
    // Hands every local node field, oldest first, to field(context, ...)
    // while the list cannot change, and stops at the first one field does
    // not take. netresult_ok when field took them all; netresult_refused
    // when it stopped or there is no list.
    int32_t (*each_field)(void* user_data, p2p_node_field_fn field, void* context);
    // Copies the value of the local node_status_field into value and its
    // length into *length once the field list is sealed (ready to be
    // announced). netresult_ok; netresult_refused when the list is open or
    // missing, the field is missing, or its value is longer than capacity.
    int32_t (*sealed_status)(void* user_data, void* value, uint64_t capacity, uint64_t* length);
    void* user_data;
};

struct p2p_node_service_config {
    netstream_node_config node;  // the core's configuration (callbacks are not used)
    uint32_t streams;            // required peer streams (P2P_REQUIRE_*)
    p2p_node_timing timing;
    p2p_node_callbacks callbacks;
};

// One received field waiting to be handed on.
struct p2p_node_field {
    netxid name;
    std::vector<uint8_t> value;
};

// Service messages of one session received before its peer-up.
struct p2p_node_early {
    netxid endpoint_id;
    std::vector<std::vector<uint8_t>> messages;   // oldest first
    uint64_t bytes;
};

// Item data of the peer table (key: the session's endpoint id).
struct p2p_node_peer {
    std::atomic<int32_t> flags;              // P2P_PEER_*
    p2p_peer_info info;
    int32_t presence;                        // 0 new, 1 ready, 2 announced, 3 leaving (presence task only)
    std::atomic<uint64_t> replaced_at;       // monotonic ms when its session was replaced (P2P_PEER_REPLACED)
    uint64_t deadline;                       // monotonic ms
    std::mutex out_lock;                     // guards out
    std::vector<std::vector<uint8_t>> out;   // service messages to send, oldest first
    std::mutex in_lock;                      // guards in and in_bytes
    std::vector<p2p_node_field> in;          // received fields, oldest first
    uint64_t in_bytes;
    uint64_t send_task;                      // the peer's send task
};

struct p2p_node_service {
    std::atomic<int32_t> restart;            // non-zero: the core must be restarted
    std::atomic<int32_t> changes;            // state changes since the last pass
    netxid command_topic;
    netxid event_topic;
    uint64_t presence_task;
    std::atomic<uint64_t> prompt_task;       // parked; woken when a peer is ready to move on
    std::mutex pass_lock;                    // one presence pass at a time
    std::atomic<int32_t> mode;               // p2p_node_mode_e
    nettable* peers;                         // p2p_node_peer items
    int32_t status;                          // p2p_node_status_e (presence task only)
    uint64_t command_key;
    uint64_t event_key;
    int32_t required;                        // required peer flags
    p2p_node_service_config config;          // with the timing defaults filled in
    std::atomic<int32_t> task_state;         // 0 idle, 2 registering listeners, 3 running
    netqueue* status_requests;               // type = the requested status
    netxid scheduler_name;                   // the default scheduler
    uint64_t listeners[4];                   // peer state, core events, stream state, stream data
    std::atomic<uint64_t> fields_dropped;    // received fields beyond the per-peer bounds
    std::mutex early_lock;                   // guards early; held across a peer item's insertion
    std::vector<p2p_node_early> early;       // oldest session first
    uint64_t last_run_boot_ms;               // nettime_boot_ms of the presence task's last run (task only)
};

// How long an announced peer whose session was replaced waits for the new
// one before it is withdrawn after all.
constexpr uint64_t P2P_REPLACED_WAIT_MS = 15000;

// The status named by a value of "node.status.field" (exact length and
// bytes), or p2p_status_unknown.
int32_t p2p_node_status_from_name(const void* name, uint64_t length);

// Creates the service and its (stopped) core, subscribes both topics and
// queues the local node status read through sealed_status. Null when the
// flags lack one of 0x1/0x2 or one of 0x4/0x8, an identity name is zero, a
// callback is missing, sealed_status refuses, the local status is unknown,
// or any part cannot be made (nothing is left).
p2p_node_service* p2p_node_service_create(const p2p_node_service_config* config);
// Tears everything down and clears *slot; nothing for null.
void p2p_node_service_destroy(p2p_node_service** slot);

// 1 when the mode is unchanged; else stores it and posts 0x1900: 0, or -100
// when the post fails.
int32_t p2p_node_set_mode(p2p_node_service* service, int32_t mode);
// Queues a status request; 0, or -100 for an unknown name or a failed post.
int32_t p2p_node_request_status(p2p_node_service* service, const void* name, uint64_t length);

// The clock of every node service of the process, read for the peers'
// deadlines: milliseconds of a monotonic clock. Without a hook (fn nullptr)
// it is nettime_mono_ms. Tests hold it still, so that a peer stays within
// its deadline however long a loaded machine takes to look, and then move it
// past the deadline. Set it before the service exists or while it runs no
// pass.
using p2p_node_clock_fn = uint64_t (*)(void* context);
void p2p_node_service_set_clock(p2p_node_clock_fn fn, void* context);

// One presence pass of the presence task, when changes are recorded: the
// change count is taken, the peers are visited, and the number visited is
// added to the changes recorded meanwhile, so that a next pass follows while
// peers exist or anything changed during this one. The number of peers the
// next pass would move on at once (found complete for the first time, or
// announced with their announcement of this node already in).
int32_t p2p_node_run_pass(p2p_node_service* service);

// Going online: the presence task starts (listeners first, then passes).
// From then on a peer that becomes complete, or whose announcement of this
// node arrives, is passed at once instead of at the presence task's next
// run: it is announced (and this node announced to it) as soon as it can be.
// netresult_ok; netresult_refused when the task cannot be added.
int32_t p2p_node_go_online(p2p_node_service* service);
// Going offline: the presence task stops, the mode becomes 1, the core is
// asked to stop and every peer's streams are closed.
void p2p_node_go_offline(p2p_node_service* service);

// Listeners and subscribers (public so that tests can hand them reports).
int32_t p2p_node_on_peer_state(void* report, void* result);
int32_t p2p_node_on_core_event(void* report, void* result);
int32_t p2p_node_on_stream_state(void* report, void* result);
int32_t p2p_svc_on_message(void* report, void* result);

// One node command: its code, the least payload it needs and its handler.
struct p2p_node_command {
    uint32_t code;
    uint64_t min_length;
    int32_t (*run)(p2p_node_service* service, const uint8_t* payload, uint64_t length);
};
// Carries out a command: the handler's result; netresult_no for an unknown
// code; netresult_bad_argument for a payload shorter than the code needs.
int32_t p2p_node_command_run(p2p_node_service* service, uint32_t code, const void* payload, uint64_t length);
