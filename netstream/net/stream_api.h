// The stream API: what the services above the core call, and the seven
// listener tables through which the core reports to them.
//
//   table  listeners      called on                               report
//   0      peer state     report mailbox                          netstream_peer_report
//   1      core events    report mailbox                          netstream_core_event_report
//   2      stream data    report mailbox ("p2p.svc.strm"), else   netstream_data_report
//                         the thread of core mailbox 5
//   3      stream state   report mailbox                          netstream_state_report
//   4      rate advice    the thread of core mailbox 2            netstream_rate_report
//   5      byte totals    report mailbox                          netstream_byte_report
//   6      acceptors      the worker decoding the session         netstream_accept_request + result
//
// Listener ids are the lowest free number from 1; a removed id is given out
// again. Listeners are called without any core lock held, with a reader
// reference on their table, in ascending id order; they may call every
// operation here, removing themselves included. Every report record ends
// with a copy of the listener's two context words.
//
// Every operation answers netresult_refused (-100) when there is no core.
#pragma once

#include <cstdint>

#include "net/stream_session.h"
#include "runtime/netresult.h"
#include "runtime/netshare.h"
#include "runtime/netxid.h"

struct netmailbox;
struct netpool;
struct nettable;
struct netstream_core;

constexpr unsigned NETSTREAM_LISTENER_TABLES = 7;

enum netstream_listener_table_e : unsigned {
    netstream_listen_peer = 0,
    netstream_listen_core = 1,
    netstream_listen_data = 2,
    netstream_listen_state = 3,
    netstream_listen_rate = 4,
    netstream_listen_bytes = 5,
    netstream_listen_accept = 6,
};

// Report kinds of the report mailbox.
enum netstream_report_kind_e : uint32_t {
    netstream_report_kind_peer = 0,
    netstream_report_kind_data = 1,
    netstream_report_kind_core = 2,
    netstream_report_kind_state = 3,
    netstream_report_kind_bytes = 4,
};

// A listener: report is the address of the table's report record; result
// is the accept result for acceptors and nullptr for every other table. Only
// an acceptor's answer is read: non-zero accepts.
using netstream_listener_fn = int32_t (*)(void* report, void* result);

struct netstream_listener {
    netstream_listener_fn callback;
    void* context[2];
};

struct netstream_peer_report {
    netxid endpoint_id;
    netxid instance_id;
    netxid node_id;
    int32_t zero;
    const netstream_peer_state* state;
    void* context[2];
};

struct netstream_core_event_report {
    int32_t kind;               // netstream_core_event_e
    const void* payload;        // 4 bytes (kinds 0, 4) or a 200-byte interface record
    void* context[2];
};

struct netstream_data_report {
    netxid endpoint_id;
    netxid instance;
    netxid owner;
    netxid name;
    const void* data;
    uint64_t length;
    void* context[2];
};

struct netstream_state_report {
    netxid endpoint_id;
    netxid instance;
    netxid owner;
    int32_t state;              // netstream_stream_state_e
    int32_t key_mode;           // low two bits of the stream's peer key mode
    uint8_t type[4];            // type byte and the 3 bytes after it
    uint32_t class_bits;
    netxid name;
    void* context[2];
};

struct netstream_rate_report {
    netxid endpoint_id;
    netxid instance;
    netxid owner;
    netxid name;
    uint64_t bit_rate;
    int32_t level;
    void* context[2];
};

struct netstream_byte_report {
    netxid endpoint_id;
    netxid instance;
    netxid owner;
    netxid name;
    uint64_t acked;
    uint64_t delivered;
    void* context[2];
};

struct netstream_accept_request {
    netxid endpoint_id;
    netxid instance;
    netxid owner;               // empty
    uint8_t type[4];
    uint32_t class_bits;
    netxid name;
    void* context[2];
};

// Filled by an acceptor that accepts.
struct netstream_accept_result {
    uint64_t send_buffer;       // preset 0x8000
    uint64_t receive_buffer;    // preset 0x8000
    uint64_t opaque;
    uint32_t options;
    uint32_t type_bits;
    uint32_t redundant_copies;
    uint32_t redundancy_group;
    uint64_t bit_rate;
    uint64_t min_bit_rate;
    uint64_t max_bit_rate;
    uint64_t min_rto_ms;
    uint64_t max_rto_ms;
    netstream_frame_rate min_frame_rate;
    netstream_frame_rate max_frame_rate;
    netxid owner;
};

// Buffers an accepted stream gets at least and at most.
constexpr uint64_t NETSTREAM_ACCEPT_MIN_BUFFER = 2048;
constexpr uint64_t NETSTREAM_ACCEPT_MAX_BUFFER = 0x2000000;

// An item of the block list: blocks by whichever fields are non-zero.
struct netstream_block_entry {
    uint32_t address;           // network order
    uint16_t port;              // network order; 0 = any port
    uint8_t tag[6];
    netxid node_id;
};

struct netstream_listener_set {
    nettable* tables[NETSTREAM_LISTENER_TABLES];
    netmailbox* reports;
    netpool* pool;
};

// Listener set of a core (its pool and scheduler must exist).
// netresult_ok; netresult_refused (nothing left behind).
int32_t netstream_listener_set_create(netstream_core* core);
void netstream_listener_set_destroy(netstream_core* core);

// Adds a listener to table index (0 to 6): its id, or 0 on any failure.
uint64_t netstream_add_listener(unsigned table, const netstream_listener* listener);
uint64_t netstream_add_peer_listener(const netstream_listener* listener);
uint64_t netstream_add_data_listener(const netstream_listener* listener);
uint64_t netstream_add_stream_listener(const netstream_listener* listener);
uint64_t netstream_add_stream_acceptor(const netstream_listener* listener);

// Removes a listener; returns once no call of that table's listeners that
// was running has finished, or at once from inside a listener of the same
// table. Nothing for table > 6, id 0, an unknown id or a missing set.
void netstream_remove_listener(netstream_listener_set* set, unsigned table, uint64_t id);
void netstream_remove_data_listener(uint64_t id);
void netstream_remove_stream_listener(uint64_t id);
void netstream_remove_stream_acceptor(uint64_t id);
// Removal through the core handle for any table (core events, rate advice...).
void netstream_remove_listener_by_table(unsigned table, uint64_t id);

// Queues a core event for table 1.
void netstream_core_post_event(netstream_listener_set* set, int32_t kind, const void* payload, uint64_t length);

// Queue a report on the report mailbox (kinds 0, 1, 3, 4) or call the
// listeners at once on this thread (tables 2 and 4).
void netstream_report_peer(netstream_listener_set* set, const netxid* endpoint_id, const netxid* instance_id,
                           const netxid* node_id, const netstream_peer_state* state);
void netstream_report_service_data(netstream_listener_set* set, const netxid* endpoint_id,
                                   const netstream_stream* stream, const void* data, uint64_t length);
void netstream_report_state(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                            int32_t state);
void netstream_report_bytes(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream);
void netstream_call_data(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                         const void* data, uint64_t length);
void netstream_call_rate(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                         uint64_t bit_rate, int32_t level);

// Asks every acceptor of table 6 in id order and writes the merged values
// into *desc: for each value the last accepting acceptor wins, option and
// type bits accumulate, the first non-empty owner name stays; buffers are
// held to 2048..32 MiB. Without an accepting acceptor the descriptor keeps
// 0x8000-byte buffers and zero elsewhere.
void netstream_ask_acceptors(netstream_listener_set* set, const netxid* endpoint_id, const netxid* instance,
                             netstream_stream_desc* desc);
// The merge of one accepting acceptor's result into desc (the rule above).
void netstream_accept_merge(netstream_stream_desc* desc, const netstream_accept_result* result);

// Streams and peers.

// Opens a named stream to the peer: the stream record with a fresh key,
// and the stream-open request. netresult_ok queued; netresult_refused for
// "p2p.svc.strm", no core, no session, an unusable session key mode or a
// failed insert; a key draw's or post's failure.
int32_t netstream_open_stream(const netxid* endpoint_id, const netstream_stream_desc* desc);

// The instance and NETSTREAM_STREAM_* flags of the session's named stream
// as they are now, for a listener registered after the stream's reports
// went out: netresult_ok; netresult_not_found when there is no such session
// or stream; netresult_bad_argument for null arguments; netresult_refused
// without a core.
int32_t netstream_stream_state_of(const netxid* endpoint_id, const netxid* name, netxid* instance,
                                  uint32_t* flags);

// Sends on a named stream; *length: offered, then taken. netresult_ok;
// netresult_not_found (1) no such session or stream, or netresult_no (the
// same 1) try again later (length 0); netresult_bad_argument (-91) a service-stream message above
// NETSTREAM_SESSION_MESSAGE_MAX - 24 bytes, or null arguments; the
// channel's or encoder's failures.
int32_t netstream_send(const netxid* endpoint_id, const netxid* name, int key_message, const void* data,
                       uint64_t* length);
// Sends a message in parts (runtime/netshare.h) on a named stream: the
// concatenation of the parts' bytes, as netstream_send would send it; a
// flow stream's channel keeps references to the parts' counted blocks
// rather than copies (netstream_channel_send_parts). *length: the parts'
// total offered, then taken. As netstream_send; netresult_bad_argument also
// for null parts with a count or a *length that is not the parts' total.
int32_t netstream_send_parts(const netxid* endpoint_id, const netxid* name, int key_message,
                             const netshare_part* parts, uint64_t count, uint64_t* length);

// What a sender found its stream's channel to be, kept between its sends so
// that a send costs no look-up of session, stream and channel while none of
// them has changed (netstream_route_changes). It holds no reference: a
// channel closed meanwhile is found gone and looked up again. Zeroed: nothing
// found yet. One thread at a time uses a route.
struct netstream_send_route {
    uint64_t channel;  // the channel's handle; 0: none kept
    uint32_t type;     // its type
    uint64_t changes;  // netstream_route_changes() before it was looked up
};
// netstream_send_parts through a kept route (null: none), with the same
// answers; a look-up it makes is kept in *route.
int32_t netstream_send_parts_routed(netstream_send_route* route, const netxid* endpoint_id, const netxid* name,
                                    int key_message, const netshare_part* parts, uint64_t count, uint64_t* length);

// How often the receiver of the session's named adaptive flow stream has
// answered (reports, loss signals, range requests) so far: a count that
// stops growing while messages go out tells a receiver that is gone.
// netresult_ok; netresult_not_found no such session or stream; netresult_no
// not an adaptive flow stream (its receiver does not report);
// netresult_bad_argument for null arguments; netresult_refused without a core.
int32_t netstream_stream_answers(const netxid* endpoint_id, const netxid* name, uint64_t* answers);

// Shuts a stream: how 0 close, 1 half close, 2 linger (each once).
enum netstream_shutdown_e : int32_t {
    netstream_shutdown_close = 0,
    netstream_shutdown_half = 1,
    netstream_shutdown_linger = 2,
};
void netstream_peer_stream_shutdown(netstream_core* core, const netxid* endpoint_id, const netxid* name, int32_t how);
void netstream_close_stream(const netxid* endpoint_id, const netxid* name);

// Closes the channel of every stream of the session. netresult_ok;
// netresult_not_found no such session.
int32_t netstream_close_session_streams(const netxid* endpoint_id);

// Milliseconds since anything of the session's peer was last heard (any of
// its datagrams for the session). netresult_ok; netresult_not_found no
// such session or no channels; netresult_refused without a core.
int32_t netstream_session_silence_ms(const netxid* endpoint_id, uint64_t* silence);

// Whether the session was asked for an answer with a reason to end
// (netstream_session_doubt) and nothing of the peer came in
// NETSTREAM_SESSION_PROBE_MS since: netresult_ok when a new instance at the
// peer's address completed a handshake (the caller ends the session);
// netresult_again when this process woke and the session gave no answer (it
// is replaced here, its gone report flagged replaced); netresult_busy while
// the answer of a woken process's session is awaited (its silence, which
// counts the process's own pause, tells nothing meanwhile); netresult_no
// answered or not asked; netresult_not_found no such session;
// netresult_refused without a core. Sends a woken process's probe once it
// is due: the presence pass calls it for every announced peer.
int32_t netstream_peer_unanswered(const netxid* endpoint_id);

// This process did not run for away_ms (on the boot-time clock: it was
// stopped, or the machine slept). From NETSTREAM_SESSION_SILENT_MS on every
// session is replaced at once (every peer gave it up meanwhile); a shorter
// pause has every session asked for an answer once the datagrams that
// waited meanwhile are taken, and the ones that give none are replaced.
// netresult_ok; netresult_refused without a core.
int32_t netstream_sessions_resumed(uint64_t away_ms);

// Ends a session whose peer is gone without a word or no longer has it: its
// streams and its peer are reported ended now (listeners let them go) and
// the session is deleted at once, with its channels, rather than after
// closes that a gone peer never answers (a minute and more); its node peer
// is let go of so that the peer, once it greets again, is admitted afresh at
// once. netresult_ok; netresult_not_found no such session; netresult_refused
// without a core.
int32_t netstream_end_session(const netxid* endpoint_id);

// Marks every session at exactly that address and port closing and sends
// each the closing message, then asks the node to close its peer there: the
// node's answer; netresult_refused no core or node.
int32_t netstream_close_peer(uint32_t address, uint16_t port);

// A node that goes offline says so: every session whose peer is up and
// that is not closing yet is marked closing and sends the closing message,
// so that the peer ends its session (and the services withdraw this node)
// at once rather than when the session's keep-alive gives up. Waits until
// each of them had its channel 0 acknowledge everything written, or is
// gone, at most wait_ms, so that the stop that follows does not take the
// message away unsent. The node's own peers stay open for the
// acknowledgements; the stop closes them. The number of sessions told.
uint32_t netstream_close_sessions(uint64_t wait_ms);

// Block entries; matching sessions are deleted. netresult_ok;
// netresult_bad_argument all zero; netresult_refused no core or no entry.
int32_t netstream_block_mac(const uint8_t tag[6]);
int32_t netstream_block_address(uint32_t address, uint16_t port);
int32_t netstream_block_node(const netxid* node_id);
// The core's block list (generated keys from 0). netresult_ok, or
// netresult_refused.
int32_t netstream_block_table_create(netstream_core* core);
// True when an entry blocks that node id.
bool netstream_node_blocked(netstream_core* core, const uint8_t node_id[NETXID_SIZE]);
