// The binding table: the engine's record of its current bindings, one
// binding record per binding channel with its state, its address set, its
// open streams, its traffic counters and the rate advice of its streams.
//
// The table is active in one mode at a time: point-to-point (one binding
// with one peer, records named by the request's binding channel name) or
// broadcast (one record per broadcast channel "p2m.bnd.%08X.chnl", each
// taken by a viewer). A 1000 ms task on the engine scheduler posts 0x1408
// for every bound binding and, in broadcast mode, 0x1409 with the totals.
//
// A viewer that stops answering what its streams send stops counting for
// the rate of the shared encoder once it has been quiet for
// BINDING_QUIET_ADVICE_MS (binding_viewer_quiet).
//
// Record states: 0 idle -> 1 pending (binding_assign_peer) -> 2 bound
// (binding_set_bound) -> 3 closing (binding_set_closing) -> 0 (reset).
//
// Locking: the table's lock guards its own fields and each record's state,
// addresses, formats, stored offer and rate advice; it is never held while
// an event is posted. The traffic counters are atomics: the delivery event
// handlers add to them while the statistics task reads and clears them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/binding_records.h"
#include "runtime/netmedia.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

// Binding modes of the table.
enum binding_mode_e : int32_t {
    binding_mode_none = -1,
    binding_mode_p2p = 0,
    binding_mode_broadcast = 1,
};

// Binding record states.
enum binding_state_e : int32_t {
    binding_idle = 0,
    binding_pending = 1,
    binding_bound = 2,
    binding_closing = 3,
};

// The statistics task posts engine_event_binding_statistics and
// engine_event_total_statistics every period.
constexpr uint64_t BINDING_STATS_PERIOD_MS = 1000;
// A viewer quiet for this long no longer counts for the shared encoder.
constexpr uint32_t BINDING_QUIET_ADVICE_MS = 2000;

// One rate-advice record per stream class (audio, video, combined).
struct binding_rate_advice {
    int32_t valid;
    uint64_t bitrate;
    int32_t level;
};

// Statistics of one direction of one medium. The counter holds bits: the
// delivery services report bits sent and received.
struct binding_audio_block {
    std::atomic<uint64_t> bits;   // of the current period
    int32_t codec;                // codec word of the stream
    netaudio_format peer;         // never filled: zero
    netaudio_format local;
};
struct binding_video_block {
    std::atomic<uint64_t> bits;
    int32_t codec;
    netvideo_mode peer;
    netvideo_mode local;
};

// A binding record: the object-table header (key = binding channel name),
// then the binding's own fields.
struct engine_binding {
    nettable_item hdr;
    int32_t state;                       // binding_state_e
    nettable* outgoing;                  // names of the open outgoing streams
    nettable* incoming;                  // names of the open incoming streams
    uint8_t params[SESSION_TEXT_SIZE];    // the session descriptor's text, stored when bound
    engine_address_set addresses;        // channel, remote node, peer connection, sequence id
    uint64_t bound_ms;                   // monotonic ms of the first tick that saw it bound; 0 none
    binding_audio_block out_audio;
    binding_audio_block in_audio;
    binding_video_block out_video;
    binding_video_block in_video;
    engine_channel_table* offer;         // the peer's offer (host pool, owned); null none
    binding_rate_advice advice[3];
    uint64_t advice_values[3];
    uint32_t quiet_ms[3];                // per stream class: how long the viewer has not answered (0x1800)
};

// 736 bytes: payload of 0x1408.
#pragma pack(push, 1)
struct binding_stats_event {
    int32_t local_kind;
    engine_address_set addresses;
    uint32_t zero0;
    netaudio_format out_audio_peer;
    netaudio_format out_audio_local;
    int32_t out_audio_codec;
    uint32_t zero1;
    uint64_t out_audio_bits;
    netaudio_format in_audio_peer;
    netaudio_format in_audio_local;
    int32_t in_audio_codec;
    uint32_t zero2;
    uint64_t in_audio_bits;
    netvideo_mode out_video_peer;
    netvideo_mode out_video_local;
    int32_t out_video_codec;
    uint32_t zero3;
    uint64_t out_video_bits;
    netvideo_mode in_video_peer;
    netvideo_mode in_video_local;
    int32_t in_video_codec;
    uint32_t zero4;
    uint64_t in_video_bits;
    uint64_t connected_ms;
};
// 64 bytes: payload of 0x1409.
struct binding_totals_event {
    int32_t table_value;
    netaudio_format audio_format;
    netvideo_mode video_mode;
    uint64_t out_audio_bits;
    uint64_t out_video_bits;
    uint64_t elapsed_ms;
    uint64_t bound_count;
};
#pragma pack(pop)
static_assert(sizeof(binding_stats_event) == 736, "channel statistics layout");
static_assert(offsetof(binding_stats_event, out_audio_bits) == 584, "channel statistics layout");
static_assert(offsetof(binding_stats_event, in_video_bits) == 720, "channel statistics layout");
static_assert(sizeof(binding_totals_event) == 64, "total statistics layout");

struct binding_table_config {
    int32_t send_mask;
    int32_t receive_mask;
    int32_t table_value;          // reported first in 0x1409
    int32_t p2p_count;            // records a point-to-point activation makes (at least 1)
    int32_t broadcast_count;      // records a broadcast activation makes
    netxid scheduler;             // runs the statistics task and the stream tables' collectors
};

struct binding_table {
    std::recursive_mutex lock;    // table fields, record states and record fields but the counters
    int32_t active;
    int32_t mode;                 // binding_mode_e
    int32_t local_kind;           // kind of the active mode (1 requester, 2 acceptor)
    netxid peer;                  // remote node of the point-to-point mode
    netaudio_format audio_format; // broadcast formats
    netvideo_mode video_mode;
    uint64_t stats_start_ms;
    binding_table_config config;
    nettable* records;            // engine_binding items by binding channel name
    uint64_t stats_task;          // the statistics task's id
};

// Makes the table (inactive, mode -1) and adds its statistics task.
// Null when the records table or the task cannot be made.
binding_table* binding_table_create(const binding_table_config* config);
// Cancels the statistics task, destroys the records and the table, clears
// *slot; nothing for null.
void binding_table_destroy(binding_table** slot);

// Activates the table. 0 activated; 1 already active (a broadcast request,
// or a point-to-point request with the same peer, which takes the table's
// local kind when every record is idle); netresult_already active and a
// point-to-point request with another peer; netresult_bad_argument mode -1, an address 0 of
// neither binding form, a point-to-point request without remote node or
// without address set; netresult_refused when the records cannot be made (the table is
// left inactive and without records).
int32_t binding_table_activate(binding_table* table, int32_t mode, int32_t local_kind, const engine_address_set* set,
                               const netaudio_format* format, const netvideo_mode* mode_video);
// Resets every record, removes them and makes the table inactive. 0; 1 when
// it was not active.
int32_t binding_table_deactivate(binding_table* table);
// The end of a point-to-point binding: deactivates the table, as one step
// under its lock, only when every record is idle. 0 deactivated; 1 when a
// record is in use (the peer's next binding came while the last one ended,
// and keeps the table), the table is not active or it broadcasts.
int32_t binding_table_release_idle(binding_table* table);
// Snapshot of the active flag, the mode and the local kind.
int32_t binding_table_mode(binding_table* table);
int32_t binding_table_kind(binding_table* table);
int32_t binding_table_active(binding_table* table);

// Calls fn(binding channel name, peer connection name, context) for every
// record in state 2 or 3, in table order, without the table lock. 0; netresult_refused
// when a callback answered non-zero (the walk stops).
using binding_walk_fn = int (*)(const netxid* channel, const netxid* endpoint, void* context);
int32_t binding_table_walk_bound(binding_table* table, binding_walk_fn fn, void* context);

// Record operations. Each finds the record by the binding channel name
// (address 0 of a set); netresult_refused when it is missing unless stated.

// 0 attached; 2 already attached to the same peer (or a request without
// remote node on a record that has one); netresult_already another peer, or the record
// is bound or closing; netresult_busy the table is inactive.
int32_t binding_assign_peer(binding_table* table, const engine_address_set* set);
// 0 became bound (text stored when given, rate advice reset); 1 already
// bound; netresult_refused also for addresses that do not match or state 0 or 3.
int32_t binding_set_bound(binding_table* table, const uint8_t* text, const engine_address_set* set);
// 0 became closing; 1 addresses do not match or the state is not 1 or 2.
int32_t binding_set_closing(binding_table* table, const engine_address_set* set);
// A viewer that comes back after it vanished (its node again, over a new
// peer connection) takes its record over: when the record is pending, bound
// or closing for the set's remote node over another peer connection, its
// addresses go to *stale with its open stream counts (*outgoing,
// *incoming), its streams are forgotten and it is reset: 0. Else 1; netresult_refused
// missing.
int32_t binding_take_over(binding_table* table, const engine_address_set* set, engine_address_set* stale,
                          uint32_t* outgoing, uint32_t* incoming);
// When the addresses match: 0 reset, 1 it was idle; else 1.
int32_t binding_reset_if_match(binding_table* table, const engine_address_set* set);
// When the record is closing: 0 reset; else 1 (also missing).
int32_t binding_reset_if_closing(binding_table* table, const netxid* name);
// 1 when the record's addresses match the set's (see binding_addresses_match); 0 otherwise or missing.
int32_t binding_matches(binding_table* table, const engine_address_set* set);
// 0 when the record is closing, else 1 (also when missing).
int32_t binding_not_closing(binding_table* table, const netxid* name);
// The record's state, or -1 when missing.
int32_t binding_state(binding_table* table, const netxid* name);
// 1 when the record's address 2 equals the 32-byte name, else 0.
int32_t binding_has_peer_connection(binding_table* table, const netxid* name, const uint8_t endpoint[NETXID_SIZE]);
// Copy address 1, 2 or 3 out: 0, or netresult_refused (the sequence id is zeroed first).
int32_t binding_get_remote_node(binding_table* table, const netxid* name, netxid* out);
int32_t binding_get_peer_connection(binding_table* table, const netxid* name, netxid* out);
int32_t binding_get_sequence_id(binding_table* table, const netxid* name, netxid* out);
// Copies the whole address set out: 0 or -100.
int32_t binding_get_addresses(binding_table* table, const netxid* name, engine_address_set* out);
// Open stream counts; 0 when missing.
uint32_t binding_outgoing_count(binding_table* table, const netxid* name);
uint32_t binding_incoming_count(binding_table* table, const netxid* name);
// Insert or remove a stream name in the record's outgoing or incoming table.
// Insert: 0 (also when present); netresult_refused missing record or failed insert.
int32_t binding_stream_open(binding_table* table, const netxid* name, int outgoing, const netxid* stream);
void binding_stream_close(binding_table* table, const netxid* name, int outgoing, const netxid* stream);
// The stored offer: store takes a clone (0 or netresult_refused); take hands the stored
// block to the caller (host pool) and clears it; null when none.
int32_t binding_store_offer(binding_table* table, const netxid* name, const engine_channel_table* offer);
engine_channel_table* binding_take_offer(binding_table* table, const netxid* name);

// The record with a reader reference of the records table taken, or null;
// give it back with binding_release. For counters and formats.
engine_binding* binding_acquire(binding_table* table, const netxid* name);
void binding_release(binding_table* table, engine_binding* binding);

// Posts 0x3701 with addresses 0, 1 and 3 of the set. Always 0.
int32_t binding_post_unlink(const engine_address_set* set);

// 1 when at least one of addresses 2, 1, 3 (in that order) is non-zero in
// both sets and every such pair is equal; else 0.
int binding_addresses_match(const engine_address_set* record, const engine_address_set* request);

// Stores how long the viewer of the record has not answered its stream of
// class cls (0 audio, 1 video, 2 combined). 1 when the record is bound and
// that class turned quiet or heard again with this report, else 0.
int32_t binding_set_quiet(binding_table* table, const netxid* name, int32_t cls, uint32_t quiet_ms);
// Longest quiet time over the record's stream classes; 0 when missing.
uint32_t binding_quiet_ms(binding_table* table, const netxid* name);
// Whether the viewer's stream of class cls has been quiet for
// BINDING_QUIET_ADVICE_MS; the caller holds the table lock.
bool binding_viewer_quiet_locked(const engine_binding* binding, int32_t cls);

// One tick of the statistics task (the task calls it; tests call it too).
void binding_table_tick(binding_table* table);
