// Paced channel (type 1): whole messages without acknowledgement or
// retransmission, sent at a fixed packet rate.
//
// Sending: netstream_channel_send posts the message to the channel's
// mailbox; the mailbox's own drain thread cuts it into fragments of at most
// 1408 bytes and sends each as one encrypted segment (segment.h, paced
// layout), one segment per pacing interval:
//   interval = 1e9 / (bit rate / 11520) ns (integer divisions), 0 (no
//   pacing) below 11520 bits per second; 11520 bits is one 1440-byte segment.
// The pacing keeps a schedule of send times rather than sleeping a fixed time
// after each segment, so the time spent encrypting and sending does not
// lower the rate; a sender that fell far behind (more than
// NETSTREAM_PACED_MAX_LAG_NS) restarts the schedule instead of bursting.
// Planned redundant copies (redundancy.h) go out right behind the fragment
// they repeat, without a pause.
//
// Receiving: each datagram of a run is decoded on its own; one that fails its
// checks is dropped and counted, the rest of the run goes on. Four
// reassembly slots hold messages in progress; a fifth message evicts the
// slot whose first held fragment is oldest. A complete message goes to the
// data callback once; a slot that received more bytes than its message's
// total is cleared without delivery.
//
// The common operations connect, accept, close and linger only report their
// events (channel.h). Nothing throws.
#pragma once

#include <cstdint>

#include "net/channel.h"

// The paced type's part, for the channel framework.
extern const netstream_channel_ops netstream_paced_ops;

// Bits of one full segment: the unit of the pacing rate.
constexpr uint64_t NETSTREAM_PACED_SEGMENT_BITS = 11520;
// Reassembly slots per channel.
constexpr unsigned NETSTREAM_PACED_SLOTS = 4;
// Most bytes held in reassembly at once; a fragment beyond it cannot be
// stored and its message is dropped.
constexpr uint64_t NETSTREAM_PACED_MAX_HELD = 0x2000000;
// Largest message a paced channel takes (its total travels as 32 bits).
constexpr uint64_t NETSTREAM_PACED_MAX_MESSAGE = UINT32_MAX;
// Messages waiting for the sender may hold at most max(send buffer, this).
constexpr uint64_t NETSTREAM_PACED_MIN_QUEUE = 0x800000;
// How far the sender may lag behind its schedule before restarting it.
constexpr uint64_t NETSTREAM_PACED_MAX_LAG_NS = 10000000;

// The pacing interval in ns for a bit rate: 0 below 11520 bits per second.
uint64_t netstream_paced_interval_ns(uint64_t bit_rate);

// Counters of one paced channel.
struct netstream_paced_stats {
    uint64_t interval_ns;         // the pacing interval in force
    uint64_t messages_sent;       // messages the worker sent whole
    uint64_t fragments_sent;      // fragments (copies excluded)
    uint64_t copies_sent;         // redundant copies
    uint64_t bytes_sent;          // datagram bytes, copies included
    uint64_t send_failures;       // messages abandoned on an encode or send failure
    uint64_t first_send_ns;       // monotonic time of the first fragment sent, 0 before
    uint64_t last_send_ns;        // monotonic time of the last fragment sent
    uint64_t schedule_restarts;   // times the sender fell over 10 ms behind and started afresh
    uint64_t lag_forgiven_ns;     // schedule time those restarts gave up
    uint64_t messages_delivered;  // complete messages handed to the data callback
    uint64_t messages_evicted;    // incomplete messages that gave way to newer ones
    uint64_t messages_discarded;  // slots cleared: more bytes than the total, or no room
    uint64_t fragments_ignored;   // duplicates (redundant copies) and inconsistent fragments
    uint64_t datagrams_dropped;   // received datagrams that failed their checks
};

// Copies the counters of the paced channel behind handle into *out.
// netresult_ok; netresult_bad_argument for a null out; netresult_refused for
// an unknown handle or a channel of another type.
int32_t netstream_paced_get_stats(uint64_t handle, netstream_paced_stats* out);
