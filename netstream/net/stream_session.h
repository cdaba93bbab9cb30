// Peer sessions and their named streams.
//
// For every peer the node has keyed the core keeps a session: the peer's
// identities and address, its channel manager, a table of named streams, an
// outgoing queue of session control messages and a decoder for the bytes
// that arrive on channel 0. Every session starts with the reliable service
// stream "p2p.svc.strm" on channel 0; the other streams are opened by name
// (stream_api.h) and get channel ids of 256 and up.
//
// Paths:
//   out: a writer encodes a message onto the session queue; its drain writes
//        it to channel 0, continuing a partly taken message after 100 ms.
//   in:  channel data -> mailbox 5 -> (channel 0) mailbox 6 -> decoder ->
//        netstream_on_session_message; other channels' data goes to the
//        stream-data listeners on mailbox 5's thread.
//   events: channel events -> mailbox 2 -> stream states and peer states.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/channel_manager.h"
#include "netcrypto/keyrecord.h"
#include "runtime/netresult.h"
#include "runtime/netshare.h"
#include "runtime/netxid.h"

struct nettable;
struct nettable_item;
struct netservice_queue;
struct nettlv_channel;
struct netstream_core;

// The service stream's name, and its buffers.
constexpr const char* NETSTREAM_SERVICE_STREAM = "p2p.svc.strm";
constexpr uint64_t NETSTREAM_SERVICE_STREAM_BUFFER = 0x8000;
constexpr uint64_t NETSTREAM_SERVICE_SEND_BUFFER = 0x10000;
constexpr uint64_t NETSTREAM_SERVICE_RECEIVE_BUFFER = 0x2000;
// Filter switch of channel 0.
constexpr uint16_t NETSTREAM_SERVICE_FILTER = 511;

// Largest session control message, as the decoder hands it over (the sum of
// its values). The largest service-stream message of this system is 131,112
// bytes; one message may not tie up more than a sixteenth of the pool that
// every session's decoder shares.
constexpr uint64_t NETSTREAM_SESSION_MESSAGE_MAX = 0x40000;
// Streams one session may hold; stream-open requests beyond are ignored.
constexpr uint32_t NETSTREAM_SESSION_STREAMS_MAX = 64;
// Pause of a session queue after channel 0 took only part of a message.
constexpr uint32_t NETSTREAM_SESSION_RETRY_MS = 100;

// Flags of netstream_session::flags.
constexpr uint32_t NETSTREAM_SESSION_UP = 0x1;      // the peer's established message arrived
constexpr uint32_t NETSTREAM_SESSION_CLOSING = 0x2;
constexpr uint32_t NETSTREAM_SESSION_OPENING = 0x4; // our own opening messages are queued
// Channel 0 has its slot: the peer's datagrams go to the session's manager.
// Until then they wait in the core's early hold, as before the session.
constexpr uint32_t NETSTREAM_SESSION_ROUTED = 0x8;
// Its streams and peer were reported ended (channel 0 closed, or the peer
// went silent): a session of no more use, which a hello of the peer
// replaces at once.
constexpr uint32_t NETSTREAM_SESSION_ENDED = 0x10;
// Dropped because its peer no longer has it: the node lets go of its peer
// so that the peer is admitted afresh at once (netstream_peer_replace).
constexpr uint32_t NETSTREAM_SESSION_STALE = 0x20;
// Dropped while its peer is still there, without the session: the peer is
// met again at once under the same endpoint id, and its gone report says so
// (netstream_peer_state::replaced), so that its entry can wait for the new
// session instead of going and coming back.
constexpr uint32_t NETSTREAM_SESSION_REPLACED = 0x40;

// Why a session was asked for an answer (netstream_session::doubt): nothing
// ends a session on a hello alone, which anybody can play again.
enum netstream_session_doubt_e : uint32_t {
    netstream_doubt_none = 0,
    // This process did not run for a while (stopped, or the machine slept):
    // its peer may have given the session up meanwhile. A session that does
    // not answer is replaced.
    netstream_doubt_woke = 1,
    // A new instance at the peer's IPv4 address completed a handshake (a copy
    // killed and started again): a session that does not answer is gone.
    netstream_doubt_new_instance = 2,
};

// A session whose peer was not heard for this long (by the clock that
// counts a sleep of the machine) is gone: a live peer is heard at least once
// a channel-0 keep-alive period.
constexpr uint64_t NETSTREAM_SESSION_SILENT_MS = 2 * 15000;
// How long a session asked for an answer (netstream_session_probe) waits for
// one: a keep-alive and its resend after the shortest time-out, each
// answered within a round trip.
constexpr uint64_t NETSTREAM_SESSION_PROBE_MS = 3000;
// A process that finds it did not run for this long (on the boot-time
// clock) asks every session for an answer; one that did not run for
// NETSTREAM_SESSION_SILENT_MS replaces them all at once, since every peer
// gave them up meanwhile.
constexpr uint64_t NETSTREAM_SESSION_PAUSE_MS = 5000;
// The wait before the probe of a woken process goes out: the datagrams
// that waited in its sockets while it stood still are taken by then, so that
// only what comes after the probe counts as an answer.
constexpr uint64_t NETSTREAM_SESSION_WAKE_SETTLE_MS = 500;

// Flags of netstream_stream::flags.
constexpr uint32_t NETSTREAM_STREAM_ACCEPTED = 0x1;
constexpr uint32_t NETSTREAM_STREAM_CONNECTED = 0x2;
constexpr uint32_t NETSTREAM_STREAM_FINISHED = 0x4;  // send side finished reported
constexpr uint32_t NETSTREAM_STREAM_CLOSED = 0x8;    // closed reported
constexpr uint32_t NETSTREAM_STREAM_CLOSE = 0x10;
constexpr uint32_t NETSTREAM_STREAM_HALF_CLOSE = 0x20;
constexpr uint32_t NETSTREAM_STREAM_LINGER = 0x40;
// The stream's peer key is settled: by the peer's open request or by its
// reply to ours, whichever came first, before the stream's channel opens;
// the channel's reports read it from then on, so it is never written again.
constexpr uint32_t NETSTREAM_STREAM_PEER_KEYED = 0x80;

// Stream states (listener table 3).
enum netstream_stream_state_e : int32_t {
    netstream_stream_accepted = 0,
    netstream_stream_connected = 1,
    netstream_stream_finished = 2,
    netstream_stream_closed = 3,
};

// Peer states (listener table 0).
enum netstream_peer_state_e : int32_t {
    netstream_peer_up = 0,
    netstream_peer_gone = 1,
    netstream_peer_address = 2,
    netstream_peer_refused = 3, // a hello claimed an identity met with another key (once per identity);
                                // the report's endpoint and instance ids are the hello's, its node id
                                // the instance id claimed
};

// What a named stream is opened with.
struct netstream_stream_desc {
    uint64_t send_buffer;
    uint64_t receive_buffer;
    uint64_t opaque;                 // handed to the channel unchanged
    uint32_t options;                // bits 0-7 become channel flags 0x2..0x100
    netxid owner;                    // local label, never sent
    uint8_t type;                    // netstream_channel_type
    uint8_t type_extra[3];           // travel with the type
    uint32_t class_bits;             // acceptors decide by them
    netxid name;                     // the stream name
    uint32_t redundant_copies;       // N
    uint32_t redundancy_group;       // G
    uint64_t bit_rate;
    uint64_t min_bit_rate;
    uint64_t max_bit_rate;
    uint64_t min_rto_ms;             // 0: 1000
    uint64_t max_rto_ms;             // 0: 10000
    netstream_frame_rate min_frame_rate;
    netstream_frame_rate max_frame_rate;
};

// The peer-state record of a peer report.
struct netstream_peer_state {
    int32_t state;        // netstream_peer_state_e
    int32_t peer_keys;
    uint32_t address;     // network order
    uint16_t port;        // network order
    int32_t peer_level;
    uint64_t peer_stamp;
    uint64_t local_stamp;
    int32_t peer_key_mode;
    int32_t replaced;     // gone reports: 1 when the peer is still there and meets this node again at
                          // once (its session was replaced), 0 otherwise
};

// Item data of the session table (key and second key: the peer's endpoint id).
struct netstream_session {
    std::atomic<uint32_t> flags;       // NETSTREAM_SESSION_*
    netxid instance_id;
    netxid node_id;                    // from the peer's code 2 message; under node_id_lock
    mutable std::mutex node_id_lock;   // the decoder writes node_id while blocks and reports read it
    uint32_t address;                  // network order
    uint16_t port;                     // network order
    uint8_t tag[6];
    int32_t peer_keys;                 // 1: the peer drew the session key; streams use the peer's keys
    uint64_t manager;                  // channel manager; 0 without address and port
    uint64_t node;                     // the node that keyed the peer
    nettable* streams;                 // netstream_stream items by name
    std::atomic<uint64_t> out_counter; // outgoing message counter
    std::mutex post_lock;              // keeps counter and queue order together
    netservice_queue* queue;           // encoded outgoing messages
    nettlv_channel* decoder;           // channel-0 bytes
    netxid sender;                     // the session key, sender of its queue's messages
    uint64_t written;                  // bytes of the oldest queued message already on channel 0
    std::atomic<int32_t> peer_level;
    std::atomic<int32_t> peer_key_mode;
    std::atomic<uint64_t> local_stamp;
    std::atomic<uint64_t> peer_stamp;
    netstream_key_block key;           // session key record: its mode sets every stream key's length
    netstream_core* core;
    nettable_item* item;               // the session's own table item
    uint32_t constructed;
    std::atomic<uint64_t> probed_ms;   // nettime_boot_ms of the oldest unanswered probe; 0 for none
    std::atomic<uint32_t> doubt;       // netstream_session_doubt_e: why an unanswered probe ends it
    std::atomic<uint64_t> probe_due_ms;// nettime_boot_ms when a probe is due (woken process); 0 for none
};

// Item data of a session's stream table (key: the stream name; second key:
// the session key).
struct netstream_stream {
    std::atomic<uint32_t> flags;       // NETSTREAM_STREAM_*
    uint16_t local_id;
    netstream_stream_desc desc;
    netstream_key_block own_key;       // drawn here
    netstream_key_block peer_key;      // the peer's (a copy of own_key until it arrives)
    netxid instance;                   // "%016llX" of the core's counter
    uint64_t manager;
    std::atomic<uint64_t> acked;
    std::atomic<uint64_t> delivered;
    netstream_session* session;
    uint32_t constructed;
};

netstream_session* netstream_session_of(nettable_item* item);
netstream_stream* netstream_stream_of(nettable_item* item);

// Creates the session table and destroys it (every session's delete
// callback runs). netresult_ok, or netresult_refused.
int32_t netstream_session_table_create(netstream_core* core);
void netstream_session_table_destroy(netstream_core* core);

// Opens the session of a keyed peer and its service stream on channel 0.
// netresult_ok new session, netresult_exists existing one; the session item
// with a reader reference on the session table in *out (nullptr allowed: no
// reference); netresult_refused when channel 0 cannot be opened (the session
// is deleted) or the insert failed.
int32_t netstream_open_service_stream(netstream_core* core, const netxid* local_id, const netxid* peer_id,
                                      const netxid* instance_id, uint32_t address, uint16_t port,
                                      const uint8_t tag[6], const netstream_key_block* key, int32_t peer_keys,
                                      nettable_item** out);

// The live session of that endpoint id with a reader reference on the
// session table (nettable_release_reader), or nullptr.
nettable_item* netstream_session_find(netstream_core* core, const netxid* endpoint_id);

// The live stream of the session with that name / local channel id, with a
// reader reference on the session's stream table, or nullptr.
nettable_item* netstream_stream_find(netstream_session* session, const netxid* name);
nettable_item* netstream_stream_find_by_channel(netstream_session* session, uint16_t local_id);

// Inserts a stream (own and peer key records, descriptor, instance name) or
// finds the one of that name. netresult_ok new, netresult_exists existing,
// each with the item and a reader reference; netresult_refused otherwise.
int32_t netstream_stream_insert(netstream_session* session, const netstream_stream_desc* desc,
                                const netstream_key_block* own_key, const netstream_key_block* peer_key,
                                const netxid* instance, nettable_item** out);

// Frees the stream's name for a new stream at once (the stream itself stays
// as it is) / marks it deleted. Nothing for nulls.
void netstream_stream_rekey(netstream_session* session, nettable_item* stream);
void netstream_stream_delete(netstream_session* session, nettable_item* stream);

// Channel operations of a session's stream. open: the manager's answer
// (active on the initiating side); netresult_refused without a manager.
// close: netstream_channel_close's answer; netresult_missing no such
// channel; netresult_refused no manager. send: netstream_channel_send's
// answer; netresult_not_found no such channel; netresult_refused no manager.
int32_t netstream_session_channel_open(netstream_session* session, netstream_channel_open_args* args);
int32_t netstream_session_channel_close(netstream_session* session, uint16_t local_id);
int32_t netstream_session_channel_linger(netstream_session* session, uint16_t local_id);
int32_t netstream_session_channel_send(netstream_session* session, uint16_t local_id, int key_message,
                                       const void* data, uint64_t* length);
// The same for a message in parts: netstream_channel_send_parts's answer.
int32_t netstream_session_channel_send_parts(netstream_session* session, uint16_t local_id, int key_message,
                                             const netshare_part* parts, uint64_t count, uint64_t* length);
// The open channel of the session's stream with that local id: its handle
// and type, and netresult_ok; else netresult_not_found (none open) or
// netresult_refused (the session's channels are gone).
int32_t netstream_session_channel_handle(netstream_session* session, uint16_t local_id, uint64_t* handle,
                                         uint32_t* type);

// Control segments (reports, loss signals, range requests) the receiver of
// the session's adaptive flow channel local_id sent so far: netresult_ok;
// netresult_no when the channel is missing, of another type or not
// adaptive (its receiver does not report).
int32_t netstream_session_channel_answers(netstream_session* session, uint16_t local_id, uint64_t* answers);

// Opens a stream's channel with its descriptor's values: remote id,
// allowed header flags and filter switch as given; the payload key is the
// peer key record when the session's peer-keys flag is 1, else the own one.
int32_t netstream_stream_channel_open(netstream_session* session, netstream_stream* stream, uint16_t remote_id,
                                      uint16_t filter_switch, uint16_t allowed_flags);

// The filter mask of a stream type: 1, 63, 511, else 0.
uint16_t netstream_stream_mask(uint32_t type);

// The fresh instance name of the core's counter. Nothing for nulls.
void netstream_next_instance(netstream_core* core, netxid* out);

// Draws a stream key of the session key's length into *out. netresult_ok;
// netresult_refused for a session key mode other than 1 or 2; the draw's
// failure.
int32_t netstream_draw_stream_key(const netstream_session* session, netstream_key_block* out);

// The session's node id, read under its lock. Nothing for nulls.
void netstream_session_node_id(const netstream_session* session, netxid* out);

// Fills a peer-state record with the session's values and state.
void netstream_session_peer_state(const netstream_session* session, int32_t state, netstream_peer_state* out);

// Reports peer state 1 once, when the up bit was set (it is cleared).
void netstream_report_peer_gone(netstream_core* core, netstream_session* session);

// Reports every connected stream of the session closed (once each) and the
// peer gone (once), as a closed channel 0 does: the services let go of what
// they hold of the peer. Nothing for nulls.
void netstream_report_session_ended(netstream_core* core, netstream_session* session);

// Reports a stream state with the stream's names.
void netstream_report_stream_state(netstream_core* core, netstream_session* session, netstream_stream* stream,
                                   int32_t state);

// Marks a session deleted (its collector closes the node's peer, destroys
// its streams and reports it gone). Nothing for nulls.
void netstream_session_delete(netstream_core* core, netstream_session* session);

// Drops a session whose peer no longer has it: its streams and peer are
// reported ended now, and it is deleted at once, not after its channels'
// closes have waited out a peer that does not answer them; its node peer is
// let go of to be admitted afresh. replaced: the peer is still there and
// meets this node again under the same endpoint id (its gone report says
// so). Nothing for nulls.
void netstream_session_drop(netstream_core* core, netstream_session* session, bool replaced);

// What a hello of an established peer (node peer event 5) finds of its
// session: true when it is gone, which is then dropped (replaced: as in
// netstream_session_drop): it was ended already, or nothing of the peer was
// heard for NETSTREAM_SESSION_SILENT_MS (a copy that wakes from a sleep).
// Otherwise false, and nothing changes: a hello proves nothing (a recording
// may be played again), so a live session keeps the silence limit it has.
// The session must be live.
bool netstream_session_gone(netstream_core* core, netstream_session* session, bool replaced);

// Asks the peer for an answer on channel 0 now; the first unanswered probe's
// time is kept until anything of the peer is heard after it. A probe alone
// ends nothing.
void netstream_session_probe(netstream_session* session);

// Gives the session a reason to end when a probe goes unanswered: a woken
// process probes once the datagrams of its pause are taken, a new instance
// at the peer's address probes now unless a probe is out.
void netstream_session_doubt(netstream_session* session, netstream_session_doubt_e why);

// A presence check of a doubted session: sends a probe that came due;
// answers the doubt when a probe waited NETSTREAM_SESSION_PROBE_MS and
// nothing of the peer was heard since it was made, netstream_doubt_none
// otherwise (an answer lifts the doubt).
netstream_session_doubt_e netstream_session_unanswered(netstream_session* session);

// For tests: the next n channel-0 writes of session queues fail as a
// refused channel send does / the next n re-posts of channel-0 data to
// mailbox 6 fail. Each answers how many of the earlier n were still left.
uint32_t netstream_session_fail_writes(uint32_t n);
uint32_t netstream_session_fail_reposts(uint32_t n);

// The handlers of mailboxes 2, 5 and 6 (context[0]: the core's handle table, context[1]: its handle).
int netstream_channel_event_handler(const netqueue_entry* entry, void** context);
int netstream_channel_data_handler(const netqueue_entry* entry, void** context);
int netstream_session_bytes_handler(const netqueue_entry* entry, void** context);

// The channel callbacks handed to every session's channel manager.
int netstream_on_channel_event(uint16_t local_id, uint32_t code, const netxid* local_node, const netxid* peer_node,
                               const void* payload, uint64_t length, void** context);
int netstream_on_channel_data(uint16_t local_id, const netxid* peer_node, const void* data, uint64_t length,
                              void** context);
