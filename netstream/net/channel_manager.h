// The channel manager of one peer, and its segment demultiplexer.
//
// Every peer session owns one manager. The manager holds the peer's header
// key (the key every segment header to and from this peer is encrypted
// with), hands out channel ids and initial sequence numbers, opens channels
// of the three types (channel.h) with the session's callbacks, and sorts the
// peer's received datagrams to the channels.
//
// Channel ids live in two object tables of channel slots: the low table
// holds ids 0..255, the high table 256..65535; an allocation takes the lowest
// free id of the table asked for. A slot exists from its allocation until the
// owner frees it; its channel from its opening until then. Each slot has an
// inbound queue on the scheduler NETSTREAM_MANAGER_SCHEDULER with its
// messages in the pool NETSTREAM_MANAGER_POOL; both belong to the stream core
// and must exist before the first allocation.
//
// Receiving: the node hands the datagrams of one peer, as received (each
// entry's payload is the 32-byte datagram header of the receive path and
// then the datagram), to netstream_demux. For each datagram the
// demultiplexer decrypts the 32-byte segment header once with the header key
// to read the destination channel and the sender's channel id, and posts the
// datagrams of one destination, in arrival order, as one batch to that
// slot's queue. The queue's handler (netstream_slot_deliver) hands the batch
// to the channel, which decrypts and checks each segment in full.
//
// A slot that exists but whose channel has not started yet is about to be
// opened: this side asked for a stream and waits for the reply that carries
// the peer's channel id, while the peer, which answered and started its end
// at once, may already send to it (its connect request comes straight over
// the network; the reply takes channel 0 and the session's queues). Such a
// slot's first segments are kept in the manager's hold, at most
// NETSTREAM_MANAGER_HOLD_PER_CHANNEL per slot and NETSTREAM_MANAGER_HOLD_MAX
// in all, and handed to the channel when it starts; those not taken within
// NETSTREAM_MANAGER_HOLD_MS, beyond the bounds, or of a slot freed meanwhile
// are dropped. The peer resends its connect request every handshake interval
// anyway: the hold only spares the stream that interval. A run made
// only of a flow channel's control segments (its receiver's reports, missing
// ranges and loss signals: a lock and a few counters each) is handed to the
// channel at once on the demultiplexing thread when its slot queue is empty
// and no run is being handed over: a broadcast's viewers then cost no thread
// hop per report. Either way a slot's runs reach its channel one at a time
// (the slot's receive lock) and in the order they came. A datagram
// that cannot be a segment, names no open channel, or whose header disagrees
// with the channel it names is dropped alone and counted; the rest of its
// batch goes on.
//
// The manager is an object of the runtime's handle table in slot
// NETSTREAM_MANAGER_SLOT: every operation acquires it by handle and releases
// it before returning. When the owner drops it and the last reference goes,
// netstream_manager_destroy frees both slot tables (each slot's queue stops
// and its channel is let go) and the header key.
//
// Statuses (netresult_e): see each function. Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/channel.h"
#include "net/segment.h"
#include "netcrypto/keyrecord.h"
#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct nethandle_table;
struct netcrypto_aes_ctx;
struct nettable;
struct nettable_item;

// Handle-table slot of the managers (the stream service's slot).
constexpr unsigned NETSTREAM_MANAGER_SLOT = 1;

// Scheduler of the slot queues and pool of their messages (made by the
// stream core).
constexpr const char* NETSTREAM_MANAGER_SCHEDULER = "DFBACF88240E4819B45A5F14958A22BB";
constexpr const char* NETSTREAM_MANAGER_POOL = "F2DA5366EE26461EB9E4ACCA9350E726";
constexpr uint64_t NETSTREAM_MANAGER_POOL_SIZE = 0x200000;
constexpr uint64_t NETSTREAM_MANAGER_POOL_GRANULE = 128;

// Channel id ranges: the low table 0..255, the high table 256..65535.
constexpr uint16_t NETSTREAM_LOW_CHANNELS = 256;
constexpr uint32_t NETSTREAM_HIGH_CHANNELS = 65536 - NETSTREAM_LOW_CHANNELS;

// Slot queue: largest batch and pause after a handler asked to be called again.
constexpr uint64_t NETSTREAM_SLOT_QUEUE_BATCH = 256;
constexpr uint32_t NETSTREAM_SLOT_RETRY_MS = 100;
// Datagrams the demultiplexer sorts at a time.
constexpr uint64_t NETSTREAM_DEMUX_CHUNK = 256;
// Size of the receive path's datagram header in front of every received datagram.
constexpr uint64_t NETSTREAM_DEMUX_PREFIX = 32;

// Initial sequence numbers are drawn from 1..NETSTREAM_SEQUENCE_RANGE.
constexpr uint64_t NETSTREAM_SEQUENCE_RANGE = 0x20000000;
// What every channel opened here gets.
constexpr uint64_t NETSTREAM_MANAGER_SEQUENCE_LIMIT = 0xFFFFFFFFFFFF0000ull;
constexpr uint64_t NETSTREAM_MANAGER_HANDSHAKE_MS = 250;
constexpr uint64_t NETSTREAM_MANAGER_MIN_RTO_MS = 1000;  // when the stream gives 0
constexpr uint64_t NETSTREAM_MANAGER_MAX_RTO_MS = 10000; // when the stream gives 0
// The hold of segments for channels about to start: entries in all, per
// channel, and how long one is kept (two handshake intervals: by then the
// peer has sent the segment again).
constexpr uint32_t NETSTREAM_MANAGER_HOLD_MAX = 8;
constexpr uint32_t NETSTREAM_MANAGER_HOLD_PER_CHANNEL = 2;
constexpr uint64_t NETSTREAM_MANAGER_HOLD_MS = 2 * NETSTREAM_MANAGER_HANDSHAKE_MS;

// What the stream core creates a manager from.
struct netstream_manager_desc {
    netstream_channel_event_fn on_event;   // required; every channel's event callback
    netstream_channel_send_fn send;        // required; every channel's send callback
    netstream_channel_data_fn on_data;     // required; every channel's data callback
    void* event_context[2];                // handed to the callbacks by address
    void* send_context[2];
    void* data_context[2];
    uint32_t options;                      // the stream core's; not read here
    netxid local_node;                     // this node's id, for the event callback
    netxid peer_node;                      // the peer's id, for the callbacks and datagram descriptors
    uint32_t peer_address;                 // IPv4, network order
    uint16_t peer_port;                    // network order
    netstream_key_block key;               // the peer's header key: mode 1 with 16 bytes or mode 2 with 32
};

// Counters of the demultiplexer. Every datagram handed to netstream_demux
// ends up in exactly one of posted, held and the five dropped counts after
// it; a held one moves on to posted, mismatch, refused or unopened.
struct netstream_demux_stats {
    uint64_t received;   // datagrams handed to netstream_demux
    uint64_t posted;     // posted to the queue of the channel they name, or handed to it at once
    uint64_t malformed;  // dropped before any decryption: no room for a segment header, or a
                         // size no segment has (above 1440 bytes, payload not whole blocks)
    uint64_t unknown;    // dropped: no channel slot has the id they name (a header under
                         // another key mostly ends here)
    uint64_t mismatch;   // dropped: the header disagrees with the channel it names (sender id
                         // not the channel's peer id, length field outside the datagram)
    uint64_t refused;    // dropped: the slot queue refused the post (pool full, drain ended)
    uint64_t held;       // kept now for a channel about to start (see the top of this file)
    uint64_t unopened;   // dropped from the hold, or instead of it: their channel did not start
                         // in time, the hold was full, or their slot was freed
    uint64_t direct;     // of those posted, handed to their channel on the demultiplexing thread
};

// The manager's live counters.
struct netstream_demux_counters {
    std::atomic<uint64_t> received;
    std::atomic<uint64_t> posted;
    std::atomic<uint64_t> malformed;
    std::atomic<uint64_t> unknown;
    std::atomic<uint64_t> mismatch;
    std::atomic<uint64_t> refused;
    std::atomic<uint64_t> held;
    std::atomic<uint64_t> unopened;
    std::atomic<uint64_t> direct;
};

// A segment kept for a channel about to start.
struct netstream_held_segment {
    uint16_t destination;                  // the local channel id it names
    uint16_t sender;                       // the sender's channel id
    uint32_t length;
    uint64_t at_ms;                        // monotonic ms when it came
    uint8_t bytes[NETSTREAM_SEGMENT_MAX_SIZE];
};

// The handle's object.
struct netstream_manager {
    uint64_t handle;                       // its own handle
    nethandle_table* table;                // the handle table that holds it
    nettable* low;                         // channel slots 0..255
    nettable* high;                        // channel slots 256..65535
    std::atomic<uint64_t> next_sequence;   // initial sequence number of the next slot, 1..0x20000000
    netstream_manager_desc desc;           // copy of the descriptor (callbacks, contexts, ids, address)
    netstream_key_block key;               // copy of the header key block, given to every channel
    netcrypto_aes_ctx* header_key;         // made from key; read-only once made
    netstream_demux_counters counters;
    std::atomic<uint64_t> heard_ms;        // boot-time ms (nettime_boot_ms): creation, then the last datagram whose header its key opened
    std::mutex hold_lock;                  // guards the hold and the slots' started flags' setting
    netstream_held_segment* hold;          // NETSTREAM_MANAGER_HOLD_MAX entries, made when first needed
    uint32_t hold_count;                   // entries in use, oldest first
};

// Item data of a channel table.
struct netstream_channel_slot {
    std::atomic<uint64_t> channel;         // the channel's handle; 0 until opened
    std::atomic<bool> started;             // the channel was started (connect or accept); set
                                           // under the manager's hold lock once its held segments went
    uint16_t local_id;                     // the table key
    uint16_t remote_id;                    // the peer's id of the channel; equals local_id until opened
    uint64_t initial_sequence;
    netqueue* queue;                       // inbound: runs of datagrams for this channel
    std::mutex receive_lock;               // held while a run is handed to the channel
    uint32_t type;                         // netstream_channel_type
    uint64_t user_value;                   // redundant copies (low half) and group (high half)
};

// A frame rate as numerator and denominator.
struct netstream_frame_rate {
    uint32_t num;
    uint32_t den;
};

// What a channel is opened with; the rest of its parameters come from the
// manager and the slot.
struct netstream_channel_open_args {
    uint64_t send_buffer;                  // bytes (the channel clamps them)
    uint64_t receive_buffer;
    uint64_t bit_rate;                     // paced
    uint64_t min_bit_rate;                 // flow
    uint64_t max_bit_rate;                 // flow
    uint64_t min_rto_ms;                   // 0: NETSTREAM_MANAGER_MIN_RTO_MS
    uint64_t max_rto_ms;                   // 0: NETSTREAM_MANAGER_MAX_RTO_MS
    uint16_t local_id;                     // the slot to open
    uint16_t remote_id;                    // the peer's id of the channel
    uint64_t opaque;                       // the stream's word, passed through
    uint32_t flags;                        // NETSTREAM_CHANNEL_*; the initiating side's 0x1 is added here
    uint16_t filter_switch;                // flag filter (channel.h)
    uint16_t allowed_flags;
    const netstream_frame_rate* min_frame_rate; // flow; may be nullptr (zero)
    const netstream_frame_rate* max_frame_rate; // flow; may be nullptr (zero)
    const netstream_key_block* payload_key;     // required: the stream's own key
    int low_table;                         // nonzero: the slot is in the low table
};

// ---- Lifecycle --------------------------------------------------------------------

// The runtime's handle table of managers, or nullptr while the runtime is down.
nethandle_table* netstream_manager_table();

// Creates a manager: copies the descriptor and the key block, draws the first
// initial sequence number, makes the header key context and both slot
// tables. Answers the handle, or 0 (nothing left behind) for a null
// descriptor, a missing callback, a key block other than mode 1 with 16
// bytes or mode 2 with 32 (mode 0 above all), no handle table, or when a
// step fails.
uint64_t netstream_manager_create(const netstream_manager_desc* desc);

// The owner lets go of its manager and clears *handle; the manager goes once
// no operation holds it. Nothing for a null pointer or handle 0.
void netstream_manager_drop(uint64_t* handle);

// Destroy callback of the manager's handle: destroys both slot tables (which
// stops every slot queue and lets every channel go) and the header key.
void netstream_manager_destroy(nethandle_table* table, void* data, uint64_t handle);

// The manager with one more reference, or nullptr for an unknown or released
// handle. Pair with netstream_manager_release.
netstream_manager* netstream_manager_acquire(uint64_t handle);
void netstream_manager_release(netstream_manager* manager);

// The slot table that holds id: the low table below 256, else the high one.
// nullptr for a null manager.
nettable* netstream_manager_channels(const netstream_manager* manager, uint16_t id);

// Copies the demultiplexer's counters. A datagram counts as received when
// its batch comes in and in its outcome once sorted, so while batches flow
// the copy may show received ahead of the outcomes, never behind; when they
// add up to received, the copy is of a moment between batches and every
// count in it is exact. netresult_ok; netresult_bad_argument for a null out;
// netresult_refused for an unknown handle.
int32_t netstream_manager_stats(uint64_t handle, netstream_demux_stats* out);

// ---- Channel slots ----------------------------------------------------------------

// The slot of a table item (nullptr for null).
netstream_channel_slot* netstream_channel_slot_of(nettable_item* item);

// Allocates the lowest free id of the low table (low_table nonzero) or the
// high table, with the manager's current initial sequence number, the type
// and the user value (nullptr: 0), and creates the slot's queue; then draws
// the next initial sequence number. netresult_ok and *id;
// netresult_bad_argument for a null id or a type other than 1 to 3;
// netresult_refused for an unknown manager, when no id is free, or when the
// queue cannot be made (its scheduler or pool missing).
int32_t netstream_channel_alloc(uint64_t manager, uint32_t type, const uint64_t* user_value, uint16_t* id,
                                int low_table);

// Frees a slot: it is marked deleted and its id is free at once; its queue
// stops and its channel is let go once no reader holds it; its held
// segments are dropped.
// netresult_ok; netresult_not_found when the table has no such slot;
// netresult_refused for an unknown manager.
int32_t netstream_channel_free(uint64_t manager, uint16_t id, int low_table);

// Opens the channel of a slot on the answering side: stores the remote id,
// creates the channel from the manager's and the slot's parameters and the
// arguments, and accepts it (netstream_channel_accept). Once started, the
// channel gets the slot's held segments that came from the remote id, in
// the order they came, ahead of any later ones; those of another sender are
// dropped as mismatch.
// netresult_ok started; netresult_not_found when the table has no such slot;
// netresult_no (the same 1) when the slot is already open (it is left as it
// is); netresult_refused when the
// manager is unknown or the channel cannot be created (the slot stays
// unopened); netresult_bad_argument for null args or a null payload key;
// otherwise what netstream_channel_accept answers (the channel stays open).
int32_t netstream_channel_open(uint64_t manager, const netstream_channel_open_args* args);

// The same on the initiating side: flag 0x1 is added and the channel is
// started with netstream_channel_connect.
int32_t netstream_channel_open_active(uint64_t manager, const netstream_channel_open_args* args);

// Advanced whenever what a stream's name leads to may have changed: a
// session, a stream or a channel slot came or went (their tables advance it),
// a stream's name was freed, or a slot's channel was opened. A sender that
// keeps the channel it found beside this value may use that channel for as
// long as the value stays.
std::atomic<uint64_t>& netstream_route_changes();

// The slot with that id in table, with a reader reference on table that the
// caller gives back with nettable_release_reader; with must_be_open only a
// slot whose channel is open. nullptr when there is none (or for a null
// table).
netstream_channel_slot* netstream_channel_lookup(nettable* table, uint16_t id, int must_be_open);

// ---- Receiving --------------------------------------------------------------------

// Demultiplexes a batch of one peer's received datagrams (see the top of
// this file); every datagram is either posted to its channel's queue, kept
// for a channel about to start, or dropped and counted. The entries are not changed. netresult_ok (also for a
// count of 0); netresult_bad_argument for null entries with a count;
// netresult_refused for an unknown manager.
int32_t netstream_demux(uint64_t manager, const netqueue_entry* entries, uint64_t count);

// Milliseconds since the manager's peer was last heard: since the last of
// its datagrams whose header the manager's key opened (or since the manager
// was made), by the clock that also counts a sleep of the machine, so that
// a copy that wakes finds its peers as silent as they were. netresult_ok;
// netresult_refused for an unknown manager.
int32_t netstream_manager_silence_ms(uint64_t manager, uint64_t* silence);
// When the manager's peer was last heard, in nettime_boot_ms.
// netresult_ok; netresult_refused for an unknown manager.
int32_t netstream_manager_heard_ms(uint64_t manager, uint64_t* heard);

// Handler of every slot queue (context: the manager's handle table and
// handle): hands the batch to the channel named by its first entry, when the
// slot that holds it now is the one whose queue is being drained. 0, also
// when that channel is gone meanwhile, or its id was freed and taken by a new
// slot (the batch is dropped); netresult_refused once the manager is gone,
// which ends the queue's drain.
int netstream_slot_deliver(const netqueue_entry* batch, uint64_t* count, void** context);
