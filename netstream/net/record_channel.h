// Record channels: messages of TLV records over one named stream of one peer
// session.
//
// The sender queues encoded field lists and pumps them into the stream in
// order, resuming a partial write at the exact byte on the same stream
// instance; the receiver feeds the stream's bytes to a TLV channel and hands
// each complete message to its owner. Both are handle objects in slot 0 of
// the runtime's handle tables. The owner opens and closes the stream itself;
// the channel follows the stream's state reports.
//
// The sender also keeps the record sequence number that bind records carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/stream_api.h"
#include "runtime/netmailbox.h"
#include "runtime/netresult.h"
#include "runtime/nettlv.h"
#include "runtime/nettlv_channel.h"
#include "runtime/netxid.h"

// The sequence number a sender takes after a peer-up report whose peer-keys
// flag is 1.
constexpr uint64_t P2P_SEQUENCE_PEER_KEYS = 0x8000000000000001ull;
// How often a parked pump looks again while the stream is not open.
constexpr uint64_t P2P_SENDER_CLOSED_POLL_MS = 500;

// Sender flags.
constexpr int32_t P2P_SENDER_OPEN = 0x1;       // the stream's current instance is connected
constexpr int32_t P2P_SENDER_WROTE = 0x2;      // a byte was written since open

using p2p_finish_fn = void (*)(const netxid* endpoint_id, const netxid* stream_name, void** context);
using p2p_error_fn = void (*)(const netxid* endpoint_id, const netxid* stream_name, void** context);
// Takes one decoded message; 0 consumes it, anything else leaves it queued
// and stops the delivery pass.
using p2p_data_fn = int32_t (*)(const netxid* endpoint_id, const netxid* stream_name, const void* message,
                                uint64_t length, void** context);

struct p2p_sender_spec {
    p2p_finish_fn finish;      // called when the stream reports its send side finished; may be null
    void* context[2];          // handed back to finish
    uint64_t queue_limit;      // a write is refused while more than this many messages are queued; 0 none
    uint64_t pool_size;        // pool size of the queue
    int32_t retry_delay_ms;    // pause after a partial write; non-zero
    netxid scheduler_name;     // scheduler of the pump task; non-zero
    netxid pool_name;          // all zero: the queue's own pool
    netxid endpoint_id;        // the peer session; non-zero
    netxid stream_name;        // non-zero
    bool pump_on_write;        // a write pumps the queue on the writing thread when no pass runs
                               // (the stream's send must then suit the writer's thread)
};

struct p2p_sender {
    std::atomic<uint64_t> sequence; // record sequence number: 1 at open
    std::atomic<int32_t> flags;     // P2P_SENDER_*
    uint64_t handle;                // own handle
    std::mutex instance_lock;       // guards instance
    netxid instance;                // instance id of the open stream instance
    uint64_t pump_task;             // pump task id
    std::mutex pump_lock;           // held by a pass over the queue (the task's or a writer's)
    std::atomic<uint64_t> wakes;    // raised by every write and open report before it wakes the pump
    uint64_t offset;                // bytes of the oldest queued message already written (pump only)
    netxid offset_instance;         // the instance those bytes went to (pump only)
    uint64_t total;                 // bytes written since open (pump only)
    netstream_send_route route;     // the stream's channel as last found (pump only)
    netservice_queue* queue;        // encoded messages, type = message flag
    p2p_sender_spec spec;
    uint64_t stream_listener;       // table 3
    uint64_t peer_listener;         // table 0
};

struct p2p_receiver_spec {
    p2p_error_fn error;        // called when received bytes do not decode; may be null
    p2p_data_fn data;          // required
    void* context[2];
    uint64_t pool_size;        // pool size of the TLV channel
    netxid scheduler_name;     // the TLV channel's worker; non-zero
    netxid pool_name;          // all zero: own pool
    netxid endpoint_id;        // non-zero
    netxid stream_name;        // non-zero
};

struct p2p_receiver {
    uint64_t handle;                // own handle
    nettlv_channel* channel;
    p2p_receiver_spec spec;
    uint64_t data_listener;         // table 2
    uint64_t stream_listener;       // table 3
    std::mutex instance_lock;       // guards instance and bound
    netxid instance;                // the bound stream instance
    bool bound;                     // set by the first "opened" report
};

// Opens a sender: its queue, its parked pump task, then its peer and stream
// listeners. The handle, or 0 for a bad spec (zero retry delay, scheduler,
// endpoint or stream name) or any resource failure (nothing is left).
uint64_t p2p_sender_open(const p2p_sender_spec* spec);
// Opens a receiver: its TLV channel, then its data and stream listeners.
// The handle, or 0 for a bad spec (no data callback, zero scheduler,
// endpoint or stream name) or any failure.
uint64_t p2p_receiver_open(const p2p_receiver_spec* spec);

// Releases the owner's reference and waits until the channel is gone (its
// listeners removed, its pump stopped, unwritten messages dropped).
// netresult_ok; netresult_busy when the calling thread holds references of
// the handle table (the channel then goes later).
int32_t p2p_sender_close(uint64_t handle);
int32_t p2p_receiver_close(uint64_t handle);

// Queues one message: the fields encoded (the caller supplies the end
// record) with the message flag as its type, and wakes the pump. With
// pump_on_write, an open sender whose pump is idle writes the queue from
// this thread instead: no scheduler wake-up per message.
//   0     queued
//   1     more than the limit are queued; nothing was queued
//   -81   not writable: the stream is not open and bytes were already written
//   -91   a bad field; -82 no memory
//   -100  unknown sender, or the pump could not be woken
int32_t p2p_channel_write(uint64_t sender, const void* unused, int32_t message_flag, const nettlv_field* fields,
                          uint64_t count);

// Queues one message as p2p_channel_write does, but the value of each bytes
// field i whose counted block shares[i] names (its bytes lie in that block)
// stays there: the queued message holds a reference to the block instead of
// a copy, and the stream's channel may keep one in turn
// (netstream_send_parts). The stream gets the same bytes either way. A null
// shares, or one naming no block, is p2p_channel_write. Answers as
// p2p_channel_write.
int32_t p2p_channel_write_shared(uint64_t sender, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                                 netshare* const* shares);
// p2p_channel_write_shared for a message of `records` records: when the
// message is taken (any answer but netresult_no and the failures) the
// sender's record sequence number moves past them, under the same look-up
// of the sender.
int32_t p2p_channel_write_records(uint64_t sender, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                                  netshare* const* shares, uint64_t records);

// Takes the sender's record sequence number and advances it by one; 0 for
// an unknown sender.
uint64_t p2p_sender_take_sequence(uint64_t sender);
// The sender's record sequence number without taking it; 0 for an unknown
// sender.
uint64_t p2p_sender_sequence(uint64_t sender);
// Queued messages of the sender; 0 for an unknown sender.
uint64_t p2p_sender_queued(uint64_t sender);

// The listeners the channels register (public so that their reactions can be
// shown without a network).
int32_t p2p_sender_on_stream_state(void* report, void* result);
int32_t p2p_sender_on_peer_state(void* report, void* result);
int32_t p2p_receiver_on_data(void* report, void* result);
int32_t p2p_receiver_on_stream_state(void* report, void* result);

// The stream write of the pump: netstream_send unless a test installs its
// own (null restores netstream_send). Test use only.
using p2p_stream_send_fn = int32_t (*)(const netxid* endpoint_id, const netxid* name, int key_message,
                                       const void* data, uint64_t* length);
void p2p_channel_set_send(p2p_stream_send_fn send);
