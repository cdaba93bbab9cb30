// Reliable channels (type 3): an ordered, acknowledged byte stream between
// two peers over encrypted segments (segment.h).
//
// What it does, in the order a channel lives it:
//   - connect handshake: the initiator sends a connect request, the answerer
//     a connect reply; each side is connected once the peer acknowledged its
//     own handshake segment;
//   - every segment that carries payload or a sequenced flag takes a 64-bit
//     sequence number; the receiver files segments by sequence, hands the
//     in-order prefix to the data callback and acknowledges cumulatively,
//     at once after two segments or a duplicate, else within 50 ms;
//   - gaps are asked for: up to seven missing sequences one by one, a larger
//     gap by one go-back request; the sender also resends on a timer with a
//     smoothed round-trip estimate (Karn's rule, one back-off step);
//   - the sender keeps at most min(congestion window, peer's advertised free
//     receive space) in flight per round; the congestion window doubles in
//     slow start, grows by one segment per round after, halves on a round
//     with three or more retransmissions and then grows back carefully near
//     the size at which it last had to shrink;
//   - a receiver whose space runs out advertises 0; the sender then probes
//     every 100 ms until the space opens again;
//   - channel 0 sends a keep-alive every 15 s, so a vanished peer shows up
//     as unacknowledged data;
//   - close: a close segment with a reason; events 5 (close sent), 6
//     (closed: acknowledged, or 30 s passed) and 7 (removed: another 30 s).
//     The owner's close goes out behind the bytes already written: its flag
//     rides the segment with the last of them. A close whose written bytes
//     the peer does not acknowledge in time ends as a give-up (reason 4),
//     and a close still waiting then goes out with reason 4.
//
// The channel runs a service task (and on channel 0 a keep-alive task) on the
// channel scheduler NETSTREAM_CHANNEL_SCHEDULER, which must exist when a
// channel is created. Received runs come in through netstream_channel_receive
// on any thread; writers call netstream_channel_send on any thread. One lock
// per channel serialises the receive path and the tasks; writers only take
// the send buffer's lock. Callbacks run with the channel's lock held: they may
// call the channel's own operations (the lock is recursive), but must not wait
// for another thread that uses the same channel.
//
// Everything is reached through the common operations of channel.h; this
// header adds the type's ops table, a read-out for tests and tools, and the
// clock hook that lets tests move time on.
//
// Statuses (netresult_e): see each function. Nothing throws.
#pragma once

#include <cstdint>

#include "net/channel.h"
#include "runtime/netresult.h"

// Shared pools that the stream service may register; a channel uses them
// when its parameter flags ask for them and they exist, else pools of its own.
constexpr const char* NETSTREAM_RELIABLE_SMALL_POOL = "5791D185C78C4EDAAAFD2A1012CAEFDA"; // items, records
constexpr const char* NETSTREAM_RELIABLE_RECV_POOL = "9D40AE0E2E3D407EB1E127D584AA9E4C";  // flag 0x20
constexpr const char* NETSTREAM_RELIABLE_SEND_POOL = "2A05ADC8B61C429F86A23F47EAE18D7D";  // flag 0x40

// Times of the protocol, in ms.
constexpr uint64_t NETSTREAM_RELIABLE_OPEN_MS = 60000;      // an open must complete within this (reason 3)
constexpr uint64_t NETSTREAM_RELIABLE_CLOSE_MS = 30000;     // each of the closing, close-sent and closed states
constexpr uint64_t NETSTREAM_RELIABLE_GIVE_UP_MS = 30000;   // unacknowledged data older than this ends the channel (reason 4)
constexpr uint64_t NETSTREAM_RELIABLE_KEEPALIVE_MS = 15000; // keep-alive period on channel 0
constexpr uint64_t NETSTREAM_RELIABLE_ACK_DELAY_MS = 50;    // longest acknowledgement delay
constexpr uint64_t NETSTREAM_RELIABLE_PROBE_MS = 100;       // shortest gap between two window probes

// Largest number of bytes handed to the data callback in one call.
constexpr uint64_t NETSTREAM_RELIABLE_DELIVERY_MAX = 368640;
// Datagrams handed to the send callback in one call at most.
constexpr uint64_t NETSTREAM_RELIABLE_BATCH = 256;

// States of a reliable channel.
enum netstream_reliable_state_e : uint32_t {
    netstream_reliable_created = 1,
    netstream_reliable_opening = 2,     // connect or accept called
    netstream_reliable_handshaken = 3,  // the peer's handshake segment arrived
    netstream_reliable_connected = 4,   // the peer acknowledged ours: data flows
    netstream_reliable_closing = 5,     // close requested, close segment not yet out
    netstream_reliable_close_sent = 6,
    netstream_reliable_closed = 7,
    netstream_reliable_removed = 8,
};

// Close reasons (the value of a close segment).
enum netstream_reliable_reason_e : uint32_t {
    netstream_reliable_by_owner = 0,       // netstream_channel_close
    netstream_reliable_by_peer = 1,        // the peer's close segment was taken in order
    netstream_reliable_sequence_end = 2,   // sequence numbers ran out
    netstream_reliable_open_timeout = 3,   // the open did not complete in 60 s
    netstream_reliable_gave_up = 4,        // a segment stayed unacknowledged for 30 s
    netstream_reliable_lingered = 5,       // everything written went out after a linger request
};
// peer_close_reason of netstream_reliable_info before a close of the peer was taken.
constexpr uint32_t NETSTREAM_RELIABLE_NO_REASON = 0xFFFFFFFFu;

// The type's part, for channel.cpp's dispatch.
const netstream_channel_ops* netstream_reliable_channel_ops();

// A read-out of one channel, taken under its lock.
struct netstream_reliable_info {
    uint32_t state;               // netstream_reliable_state_e
    uint32_t close_reason;        // reason of this side's close, when one was requested
    uint32_t peer_close_reason;   // value of the peer's close taken in order, else NETSTREAM_RELIABLE_NO_REASON
    uint64_t deadline_ms;         // of the state, 0 for none
    uint64_t next_sequence;       // next to send
    uint64_t expected;            // next expected from the peer
    uint64_t highest_acked;       // highest of ours the peer acknowledged
    uint64_t congestion_window;   // bytes
    uint64_t slow_start_threshold;
    uint64_t peer_window;         // bytes the peer let us have in flight this round
    uint32_t peer_advertised;     // the peer's last advertised free space
    uint32_t advertised;          // our last advertised free space
    int64_t smoothed_rtt_ms;      // -1 while there is no sample
    uint32_t backoff;             // 0 or 1
    uint64_t unacked_segments;    // in the retransmission list
    uint64_t queued_bytes;        // written, not yet sent
    uint64_t filed_segments;      // received out of order, waiting for a gap
    uint64_t held_bytes;          // in order, not yet taken by the data callback
    uint64_t receive_window;      // free receive space now
    // Statistics.
    uint64_t sent_total, sent_acks, sent_gobacks, sent_missing, sent_probes, resent;
    uint64_t resent_by_timer;     // of resent: because their time-out passed
    uint64_t reductions;          // rounds that halved the congestion window
    uint64_t received_total, received_acks, received_gobacks, received_missing, received_probes;
    uint64_t received_duplicates; // segments whose sequence was already taken
    uint64_t no_space;            // segments that could not be filed (receive space exhausted)
    uint64_t refused;             // datagrams dropped by a check (also counted in the channel's dropped)
    uint64_t delivered_bytes;     // handed to the data callback in all
};

// Fills *out for the reliable channel behind handle.
// netresult_ok; netresult_bad_argument for a null out; netresult_refused for
// an unknown handle or a channel of another type.
int32_t netstream_reliable_get_info(uint64_t handle, netstream_reliable_info* out);

// Runs the channel's tasks as soon as possible (after the clock hook moved
// time on, for instance). netresult_ok; netresult_refused for an unknown
// handle, another type, or when the scheduler refused.
int32_t netstream_reliable_wake(uint64_t handle);

// Asks a connected channel 0 for an answer now: a keep-alive goes out at
// once (beside one still unacknowledged), which a live peer acknowledges
// within a round trip. netresult_ok; netresult_no when the channel is not
// connected or has no keep-alive; netresult_refused for an unknown handle,
// another type, or when the scheduler refused.
int32_t netstream_reliable_probe(uint64_t handle);

// The clock of every reliable channel of the process: milliseconds of a
// monotonic clock. Without a hook (fn nullptr) it is nettime_mono_ms. Tests
// install a clock that runs ahead of the real one to pass the 15, 30 and
// 60 s times of the protocol in an instant; the tasks' waits are computed on
// this clock and slept on the real one. Set it before channels exist or while
// none runs.
using netstream_reliable_clock_fn = uint64_t (*)(void* context);
void netstream_reliable_set_clock(netstream_reliable_clock_fn fn, void* context);
// The clock's current reading.
uint64_t netstream_reliable_now_ms();

// How a go-back request for sequence g is answered.
enum netstream_reliable_goback_e : uint32_t {
    // Every unacknowledged segment from g on, oldest first, up to one
    // congestion window of bytes, leaving out what was (re)sent less than one
    // round trip ago. The default.
    netstream_reliable_goback_onward = 0,
    // Only the segments up to g (after a cumulative acknowledgement: g
    // alone); everything behind it waits for its timer. For measurements.
    netstream_reliable_goback_up_to = 1,
};
// Process-wide choice, for measurements. netresult_ok, or
// netresult_bad_argument for another value.
int32_t netstream_reliable_set_goback(uint32_t mode);

// Process-wide, for tests of whole copies whose peer vanished: the time of
// each of the closing, close-sent and closed states of the closes that start
// from now on (0: NETSTREAM_RELIABLE_CLOSE_MS), so that a close nobody
// answers ends in seconds.
void netstream_reliable_set_close_ms_for_test(uint64_t ms);
