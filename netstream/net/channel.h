// Channels: one stream between two peers, carried in encrypted segments
// (segment.h) over the node's UDP transport.
//
// Three types share one face: paced (1: unreliable messages sent at a fixed
// packet rate, optional redundant copies), flow (2: timed media messages
// with bounded retransmission and rate advice) and reliable (3: an ordered,
// acknowledged byte stream). The channel manager of a peer fills a
// netstream_channel_params record, creates the channel, then connects
// (initiating side) or accepts (answering side); the stream layer closes,
// lingers and sends; the manager's slot queue hands received datagrams to
// receive. Channels report upward through the event, data and send callbacks
// of their parameters.
//
// Every channel lives in the runtime's handle table of slot
// NETSTREAM_CHANNEL_SLOT. Its state block starts with a netstream_channel
// (the part common to all types) followed by the type's own state; every
// operation acquires the channel by handle, works, and releases it, so the
// channel is destroyed only after the last reference is gone.
//
// This file holds the common part: the parameter record and its clamps,
// creation and destruction, dispatch of the six operations by type, the event
// rules (which events go out once, which need a flag, failure at most once),
// and the send and receive steps every type shares. A type plugs in through
// a netstream_channel_ops table.
//
// Statuses (netresult_e): see each function. Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/segment.h"
#include "netcrypto/keyrecord.h"
#include "runtime/nethandle.h"
#include "runtime/netqueue.h"
#include "runtime/netshare.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netcrypto_aes_ctx;

// Handle-table slot of the channels (the stream service's slot).
constexpr unsigned NETSTREAM_CHANNEL_SLOT = 1;

// Scheduler of the reliable channels' tasks.
constexpr const char* NETSTREAM_CHANNEL_SCHEDULER = "C443C518762940B696B1EB03757B7AD9";

enum netstream_channel_type : uint32_t {
    netstream_channel_paced = 1,
    netstream_channel_flow = 2,
    netstream_channel_reliable = 3,
};

// The code argument of the event callback. Unless said otherwise the payload
// is the channel's initiator int (4 bytes: 1 on the initiating side, else 0).
enum netstream_channel_event : uint32_t {
    netstream_channel_rate_advice = 0,     // netstream_rate_advice (16 bytes); flow
    netstream_channel_acked_bytes = 1,     // u64 payload bytes newly acknowledged; reliable, flag 0x100
    netstream_channel_delivered_bytes = 2, // u64 bytes handed to the data callback in one pass; reliable, flag 0x80
    netstream_channel_send_finished = 3,   // the send queue drained after a linger request; reliable
    netstream_channel_connected = 4,
    netstream_channel_closing = 5,         // the local close request went out; reliable
    netstream_channel_closed = 6,
    netstream_channel_removed = 7,         // finished: the owner may drop the channel
    netstream_channel_failure = 256,       // a task could not be scheduled or an event was refused
};

// Payload of event 0.
struct netstream_rate_advice {
    int32_t quality;    // quality level 0..7, -1 in bit-rate mode
    uint32_t reserved;  // zero
    uint64_t bit_rate;  // bits per second, 0 in level mode
};
static_assert(sizeof(netstream_rate_advice) == 16, "rate advice payload");

// Parameter flags.
constexpr uint32_t NETSTREAM_CHANNEL_INITIATOR = 0x1;        // this side opened the channel (active open)
constexpr uint32_t NETSTREAM_CHANNEL_ADAPTIVE = 0x2;         // flow: receiver reports, loss estimate, advice
constexpr uint32_t NETSTREAM_CHANNEL_BY_BIT_RATE = 0x4;      // flow: advise a bit rate, not a quality level
constexpr uint32_t NETSTREAM_CHANNEL_ACK_AT_ONCE = 0x8;      // reliable: no 50 ms acknowledgement delay
constexpr uint32_t NETSTREAM_CHANNEL_SHARED_RECV_POOL = 0x20;// reliable: shared named receive pool
constexpr uint32_t NETSTREAM_CHANNEL_SHARED_SEND_POOL = 0x40;// reliable: shared named send pool
constexpr uint32_t NETSTREAM_CHANNEL_REPORT_DELIVERED = 0x80;// reliable: report event 2
constexpr uint32_t NETSTREAM_CHANNEL_REPORT_ACKED = 0x100;   // reliable: report event 1

// Creation limits.
constexpr uint64_t NETSTREAM_CHANNEL_MAX_BUFFER = 0x2000000;  // 32 MiB
constexpr uint64_t NETSTREAM_CHANNEL_MIN_BUFFER = 1440;
constexpr uint64_t NETSTREAM_CHANNEL_MIN_RTO_MS = 10;
constexpr uint64_t NETSTREAM_CHANNEL_MAX_RTO_MS = 2010;       // paced and flow
constexpr uint64_t NETSTREAM_CHANNEL_MAX_RTO_RELIABLE_MS = 8010;
constexpr uint64_t NETSTREAM_CHANNEL_MIN_HANDSHAKE_MS = 100;
constexpr uint64_t NETSTREAM_CHANNEL_MAX_HANDSHAKE_MS = 1000;

// Event callback: local channel id, event code, local and peer node ids,
// payload and its length, the event context. 0 accepts; anything else is a
// refusal.
using netstream_channel_event_fn = int (*)(uint16_t local_id, uint32_t code, const netxid* local_node,
                                           const netxid* peer_node, const void* payload, uint64_t length,
                                           void** context);
// Data callback: local channel id, peer node id, the bytes, the data
// context. A non-zero answer stops the current delivery pass (reliable).
using netstream_channel_data_fn = int (*)(uint16_t local_id, const netxid* peer_node, const void* data,
                                          uint64_t length, void** context);
// Send callback: the remote channel id and a batch of datagram descriptors
// (netstream_channel_datagram), the send context. 0 means sent.
using netstream_channel_send_fn = int (*)(uint16_t remote_id, const netqueue_entry* datagrams, uint64_t count,
                                          void** context);

// What a channel is created from; the channel keeps a clamped copy.
struct netstream_channel_params {
    netstream_channel_event_fn on_event;   // required
    netstream_channel_data_fn on_data;     // required
    netstream_channel_send_fn send;        // required
    void* event_context[2];                // handed to the callbacks by address
    void* data_context[2];
    void* send_context[2];
    netxid local_node;                     // passed to the event callback
    netxid peer_node;                      // passed to both callbacks, copied into every datagram descriptor
    uint16_t local_id;                     // host order: this side's id; incoming segments' destination
    uint16_t remote_id;                    // host order: the peer's id; outgoing segments' destination
    uint64_t opaque;                       // the stream layer's word; no channel reads it
    uint64_t initial_sequence;             // reliable: first sequence number, never 0
    uint64_t sequence_limit;               // reliable: closes itself (reason 2) before reaching it
    uint64_t send_buffer;                  // bytes; above 32 MiB refused, below 1440 raised to 1440
    uint64_t receive_buffer;               // bytes; the same clamps
    uint32_t type;                         // netstream_channel_type
    uint32_t flags;                        // NETSTREAM_CHANNEL_* above
    uint32_t peer_address;                 // IPv4, network order
    uint16_t peer_port;                    // network order
    uint64_t handshake_interval_ms;        // reliable: resend interval before connected; 100..1000
    uint64_t min_rto_ms;                   // at least 10
    uint64_t max_rto_ms;                   // at most 2010 (paced, flow) or 8010 (reliable)
    netstream_key_block header_key;        // the peer's header key, shared by all its channels
    netstream_key_block payload_key;       // the stream's own key
    uint32_t redundant_copies;             // paced, flow: N extra copies per group of G fragments; 0 = none
    uint32_t redundancy_group;             // G
    uint64_t bit_rate;                     // paced: the pacing rate, bits per second
    uint64_t min_bit_rate;                 // flow
    uint64_t max_bit_rate;                 // flow
    uint32_t min_frame_rate_num;           // flow: either pair may be zero
    uint32_t min_frame_rate_den;
    uint32_t max_frame_rate_num;
    uint32_t max_frame_rate_den;
    uint16_t filter_switch;                // with allowed_flags: when both are non-zero, a received
    uint16_t allowed_flags;                // segment with flags outside allowed_flags is refused
};

struct netstream_channel;

// A type's part. state_size is the whole state block (netstream_channel
// first). init builds the type's state after the common part is in place;
// a failure refuses the creation, and fini then runs on what exists. fini
// releases the type's state (also a partly built one); it runs once, from
// the handle table's destroy task. An operation left nullptr answers
// netresult_unsupported, except connect, accept, close and linger of a type
// that sets stateless: they report their events at once
// (netstream_channel_stateless_*). send_parts takes a message in parts
// (runtime/netshare.h) and may keep references to its counted blocks; a type
// that leaves it nullptr is sent the parts' bytes in one piece.
struct netstream_channel_ops {
    uint64_t state_size;
    bool stateless;
    int32_t (*init)(netstream_channel* ch);
    void (*fini)(netstream_channel* ch);
    int32_t (*connect)(netstream_channel* ch);
    int32_t (*accept)(netstream_channel* ch);
    int32_t (*close)(netstream_channel* ch);
    int32_t (*linger)(netstream_channel* ch);
    int32_t (*send)(netstream_channel* ch, int key_message, const void* data, uint64_t* length);
    int32_t (*receive)(netstream_channel* ch, const netqueue_entry* entries, uint64_t count);
    int32_t (*send_parts)(netstream_channel* ch, int key_message, const netshare_part* parts, uint64_t count,
                          uint64_t* length);
};

// The common part at the front of every channel's state block.
struct netstream_channel {
    uint64_t handle;                       // its own handle
    nethandle_table* table;                // the table that holds it
    const netstream_channel_ops* ops;      // its type's part
    netstream_channel_params params;       // the clamped copy of the parameters
    netxid name;                           // local channel id big-endian, then zeros
    netxid scheduler_name;                 // NETSTREAM_CHANNEL_SCHEDULER
    int32_t initiator;                     // 1 with NETSTREAM_CHANNEL_INITIATOR, else 0
    uint64_t created_ms;                   // monotonic ms at creation
    netcrypto_aes_ctx* header_key;         // from params.header_key
    netcrypto_aes_ctx* payload_key;        // from params.payload_key
    std::atomic<uint32_t> reported;        // events already reported once (netstream_channel_report_once)
    std::atomic<uint64_t> accepted;        // received segments that passed every check
    std::atomic<uint64_t> dropped;         // received datagrams dropped by a check
};

// ---- Lifecycle --------------------------------------------------------------------

// The runtime's handle table of channels, or nullptr while the runtime is down.
nethandle_table* netstream_channel_table();

// Creates a channel from a copy of *params after the clamps: buffers above
// 32 MiB refuse it, below 1440 are raised to 1440; the minimum time-out is
// raised to 10, the maximum lowered to 2010 (types 1, 2) or 8010 (type 3),
// the handshake interval held in 100..1000; a minimum that is not below the
// maximum after that refuses it. Also refused: a null params, a type other than 1 to 3,
// a missing callback, a key block whose mode and length are not (1, 16) or
// (2, 32), a reliable channel with NETSTREAM_CHANNEL_ADAPTIVE, no handle
// table, no memory, or a failure of the type's init.
// Answers the handle, or 0 when refused (nothing is left behind).
uint64_t netstream_channel_create(const netstream_channel_params* params);

// Releases the creator's reference and clears *handle; the channel goes once
// no operation holds it. Nothing for a null pointer or handle 0.
void netstream_channel_destroy(uint64_t* handle);

// The channel with one more reference, or nullptr for an unknown or released
// handle. Pair with netstream_channel_release.
netstream_channel* netstream_channel_acquire(uint64_t handle);
void netstream_channel_release(netstream_channel* ch);

// ---- Operations by handle -----------------------------------------------------------
// Each answers netresult_refused (-100), changing nothing, for a handle that
// is unknown or released and for a type other than 1 to 3 or other than the
// channel's own; netresult_unsupported when the type does not have the
// operation.

// Starts the channel on the initiating side. Paced and flow: event 4 at once;
// 0, or -100 when the event is refused. Reliable: see its type.
int32_t netstream_channel_connect(uint64_t handle, uint32_t type);
// Starts the channel on the answering side; as connect.
int32_t netstream_channel_accept(uint64_t handle, uint32_t type);
// Closes. Paced and flow: events 6 then 7 (each once per channel); 0, or
// -100 when one was refused.
int32_t netstream_channel_close(uint64_t handle, uint32_t type);
// Asks the channel to finish once its data is out. Paced and flow: event 7
// (once per channel); 0, or -100 when refused.
int32_t netstream_channel_linger(uint64_t handle, uint32_t type);
// Hands data to the channel; *length: bytes offered, then bytes taken.
// netresult_bad_argument for a null length, or null data with a non-zero
// length; otherwise the type's answer (0 taken, 1 not taken, -100).
int32_t netstream_channel_send(uint64_t handle, uint32_t type, int key_message, const void* data, uint64_t* length);
// Hands a message in parts to the channel: the concatenation of the parts'
// bytes, as netstream_channel_send would send it. A type that keeps bytes
// after the call takes references to the parts' counted blocks instead of
// copying them; for the others the parts are joined into one piece first.
// *length: bytes offered (the parts' total), then bytes taken. As
// netstream_channel_send; netresult_bad_argument also for a *length that is
// not the parts' total or null parts with a count, and netresult_refused
// when memory for the joined piece cannot be had.
int32_t netstream_channel_send_parts(uint64_t handle, uint32_t type, int key_message, const netshare_part* parts,
                                     uint64_t count, uint64_t* length);
// The same, for a handle kept from an earlier look-up: *gone is set when the
// handle names no channel any more, and then nothing was sent (*length 0).
int32_t netstream_channel_send_parts_kept(uint64_t handle, uint32_t type, int key_message,
                                          const netshare_part* parts, uint64_t count, uint64_t* length, bool* gone);
// Hands a run of received datagrams (each entry's payload and length: one
// whole datagram) to the channel. A count of 0 answers 0;
// netresult_bad_argument for null entries with a count; otherwise the
// type's answer.
int32_t netstream_channel_receive(uint64_t handle, uint32_t type, const netqueue_entry* entries, uint64_t count);

// What connect, accept, close and linger of a stateless type (paced, flow) do.
int32_t netstream_channel_stateless_connect(netstream_channel* ch);
int32_t netstream_channel_stateless_close(netstream_channel* ch);
int32_t netstream_channel_stateless_linger(netstream_channel* ch);

// ---- Events -----------------------------------------------------------------------

// Calls the event callback with the channel's ids. netresult_ok when it
// accepted; netresult_refused when it refused; netresult_bad_argument for a
// null channel or a null payload with a length.
int32_t netstream_channel_report(netstream_channel* ch, uint32_t code, const void* payload, uint64_t length);

// Reports one of events 3 to 7 with the initiator payload, at most once per
// channel: the first call claims the event whether or not it is accepted.
// netresult_ok accepted; netresult_no (1) already reported, nothing sent;
// netresult_refused refused; netresult_bad_argument for a null channel or
// another code.
int32_t netstream_channel_report_once(netstream_channel* ch, uint32_t code);

// Reports event 1 (acknowledged) or 2 (delivered) with bytes as u64, when
// the parameters ask for it (flag 0x100 for 1, 0x80 for 2) and bytes is not
// 0. netresult_ok reported and accepted; netresult_no not asked for or
// nothing to report; netresult_refused refused; netresult_bad_argument for a
// null channel or another code.
int32_t netstream_channel_report_bytes(netstream_channel* ch, uint32_t code, uint64_t bytes);

// Reports event 0 with the quality level and the bit rate. As report.
int32_t netstream_channel_report_advice(netstream_channel* ch, int32_t quality, uint64_t bit_rate);

// Raises event 256 with the initiator payload, once per channel.
// netresult_ok when it went out now (whatever the callback answered);
// netresult_no when it was raised before; netresult_bad_argument for null.
int32_t netstream_channel_fail(netstream_channel* ch);

// ---- Sending ----------------------------------------------------------------------

// Fills a datagram descriptor: the peer node id as sender, the peer's
// address as type, its port as subtype, and the bytes. Nothing for null.
void netstream_channel_datagram(const netstream_channel* ch, netqueue_entry* out, const void* data, uint64_t length);

// Routes *h (nonce, destination = the remote channel id, source check =
// nonce XOR the local id) and encodes it with payload under the channel's
// keys into out (netstream_segment_encode). Answers as that function;
// netresult_bad_argument also for a null channel.
int32_t netstream_channel_encode(const netstream_channel* ch, netstream_segment_header* h, uint16_t nonce,
                                 const void* payload, size_t payload_len, uint8_t* out, size_t capacity,
                                 size_t* out_len);

// Hands a batch of datagram descriptors to the send callback with the remote
// channel id. netresult_ok when it answered 0; netresult_refused when it
// refused; netresult_bad_argument for null arguments or a count of 0.
int32_t netstream_channel_transmit(netstream_channel* ch, const netqueue_entry* datagrams, uint64_t count);

// ---- Receiving --------------------------------------------------------------------

// The checks a received segment of this channel must pass.
void netstream_channel_segment_check(const netstream_channel* ch, netstream_segment_check* out);

// One decoded segment of a run: its header, its payload (valid during the
// call only) and the caller's context. 0 goes on with the run; any other
// answer ends the run there and is handed back.
using netstream_channel_segment_fn = int32_t (*)(netstream_channel* ch, const netstream_segment_header* h,
                                                 const uint8_t* payload, size_t length, void* context);

// Decodes a run of received datagrams one by one and hands each that passes
// every check to fn, in run order. A datagram that fails is dropped alone
// and counted in ch->dropped: one forged or damaged datagram never costs the
// good segments of the same run. Accepted segments are counted in
// ch->accepted. Answers netresult_ok, fn's first non-zero answer, or
// netresult_bad_argument for a null channel or fn, or null entries with a
// count.
int32_t netstream_channel_decode_run(netstream_channel* ch, const netqueue_entry* entries, uint64_t count,
                                     netstream_channel_segment_fn fn, void* context);
