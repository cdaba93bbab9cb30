// Flow channel (type 2): timed messages such as encoded media frames.
//
// Sending runs on one thread per channel. netstream_channel_send sends a
// message on the caller's thread when nothing waits for the channel's thread
// (no queued message, no pass running, no message in progress, its sleeper
// calibrated); otherwise it posts the message (with its key-message flag
// and submission time) to a pull-only queue and wakes the thread. Whoever
// sends cuts the message into fragments of the current fragment size (1408
// bytes, smaller under loss) and sends the first group of its pacing plan;
// a message spread over the frame interval leaves the later groups to one
// pacer thread that all flow channels of the process share, with the bytes
// they need: a reference to each counted block of a message in parts
// (netstream_channel_send_parts), a copy of any other bytes. The pacer
// sleeps with the precise sleeper until the earliest group is due and sends
// every due group, one per channel, the earliest first. Until the last group went out the channel sends nothing else. Each
// group, or the whole message when not pacing, goes to the transport in one
// send. The channel keeps every fragment for a bounded time (2 x
// maximum bit rate / 8 bytes, 1 MiB without a maximum; a fragment that lies
// in a counted block by reference, any other as a copy) and its thread
// resends ranges the receiver asks for: a fragment of a key message at most
// 8 times, any other at most 4 times, each resend with flag 0x4 and a fresh
// nonce. In adaptive mode (flag 0x2) every pass, the thread's or a caller's,
// also runs the rate controller (flow_rate.h) and reports rate advice
// (event 0).
//
// Receiving files fragments into a bounded number of message slots (2 x
// maximum frame rate, at most 1024, of which a budget that follows the
// arrival rate may be in use), hands complete messages to the data callback
// once each and in order, gives up messages it cannot complete when newer
// ones need their slots, asks for missing ranges a bounded number of times
// (4 per message, 8 for key messages), and in adaptive mode reports per
// message how many bytes arrived. A received datagram that fails its checks
// is dropped and counted alone; the rest of its run goes on.
//
// A message waiting for the thread is queued the same way: references to
// its counted blocks, a copy of its other bytes; the messages waiting may
// weigh at most max(send buffer, NETSTREAM_FLOW_MIN_QUEUE) bytes, blocks
// included.
//
// Frame rates absent from the parameters count as 6 (minimum) and 30
// (maximum) frames per second for sizing.
//
// The common operations connect, accept, close and linger only report their
// events (channel.h). Nothing throws.
#pragma once

#include <cstdint>

#include "net/channel.h"

// The flow type's part, for the channel framework.
extern const netstream_channel_ops netstream_flow_ops;

// Resend requests the receiving side may have waiting for the thread.
constexpr unsigned NETSTREAM_FLOW_RESEND_TABLE = 64;
// Fragments (and their planned copies) the thread hands to the transport in
// one send: a paced group, or a whole message when not pacing, up to this.
constexpr unsigned NETSTREAM_FLOW_BATCH = 16;
// Received datagrams sorted and processed together.
constexpr unsigned NETSTREAM_FLOW_CHUNK = 1024;
// Most fragments one message may announce, and most bytes the receiver
// holds in all its slots: a fragment beyond them cannot be stored and its
// message is skipped.
constexpr uint32_t NETSTREAM_FLOW_MAX_FRAGMENTS = 131072;
constexpr uint64_t NETSTREAM_FLOW_MAX_HELD = 0x2000000;
// Most sends of one kept fragment's resends: key messages, others.
constexpr uint32_t NETSTREAM_FLOW_KEY_RESENDS = 8;
constexpr uint32_t NETSTREAM_FLOW_RESENDS = 4;
// Most request pieces one gap check sends: a gap of more sequences than any
// sender keeps (a header may claim any sequence) must not cost a request
// per 65535 of them.
constexpr uint64_t NETSTREAM_FLOW_MAX_REQUEST_PIECES = 2 * NETSTREAM_FLOW_RESEND_TABLE;
// Messages waiting for the thread may hold at most max(send buffer, this).
constexpr uint64_t NETSTREAM_FLOW_MIN_QUEUE = 0x800000;

// Counters and the controller's state of one flow channel.
struct netstream_flow_stats {
    // Sending side.
    uint64_t messages_sent;
    uint64_t messages_by_writers;  // of those, sent on the writer's thread
    uint64_t fragments_sent;       // first transmissions
    uint64_t copies_sent;          // planned redundant copies
    uint64_t fragments_resent;
    uint64_t resends_refused;      // asked for, but at the fragment's limit or no longer kept
    uint64_t ranges_sent;          // missing-range pieces asked for
    uint64_t loss_signals_sent;
    uint64_t reports_sent;
    uint64_t send_failures;        // encode or send callback failures
    uint64_t messages_dropped;     // waiting, dropped unsent when as much was resent as sent
    uint64_t kept_bytes;           // payload bytes kept for resending
    uint64_t kept_budget;
    uint32_t fragment_size;        // current fragment payload size
    uint64_t bit_rate;             // current advice: bit rate (bit-rate mode)
    int32_t quality;               // current advice: quality level (level mode)
    uint64_t advice_reports;       // rate advice events sent
    int32_t pacing;                // 1 while the sleeper paces fragments
    int32_t adaptive;              // 1 in adaptive mode: the receiver reports every message
    uint64_t min_sleep_ns;         // calibrated minimum sleep, 0 when not pacing
    // Receiving side.
    uint64_t messages_delivered;
    uint64_t messages_given_up;    // evicted incomplete, or could not be stored
    uint64_t fragments_received;   // data fragments filed
    uint64_t fragments_ignored;    // duplicates, too old, or inconsistent
    uint64_t ranges_received;
    uint64_t loss_signals_received;
    uint64_t reports_received;
    uint64_t datagrams_dropped;    // failed their checks
    uint32_t slot_budget;
    uint32_t slots_in_use;
};

// Copies the flow channel's counters into *out. netresult_ok;
// netresult_bad_argument for a null out; netresult_refused for an unknown
// handle or a channel of another type.
int32_t netstream_flow_get_stats(uint64_t handle, netstream_flow_stats* out);

// The clock of every flow receiver of the process: nanoseconds of a
// monotonic clock, read for the arrival rate that sets the slot budget and
// for the times of gap checks. Without a hook (fn nullptr) it is
// nettime_mono_ns. Tests install a clock they move by hand, so that arrival
// intervals are what the test says and not what a loaded machine made of
// them. Set it while no flow channel receives.
using netstream_flow_clock_fn = uint64_t (*)(void* context);
void netstream_flow_set_receive_clock(netstream_flow_clock_fn fn, void* context);

// Pacing that does not depend on how precisely or how fast the machine
// runs, for tests. With a minimum sleep other than 0, every flow channel
// made afterwards takes it in place of calibrating its sleeper and paces
// whatever its sending takes (it does not turn pacing off when sending runs
// behind the frames); a budget other than 0 is then the frame budget of
// every message instead of the writer's frame interval. 0, 0 restores
// calibration. Process-wide; set it while no flow channel is being made.
void netstream_flow_set_pacing(uint64_t min_sleep_ns, uint64_t budget_ns);

// Calibrates the precise sleeper: the smallest of 1 us .. 500 us whose
// average of ten sleeps stays within 1.5 times the request and below the
// next candidate. *min_sleep_ns gets it; 0 and false when none qualifies or
// the result is 1 ms or more (pacing off). False for null arguments.
bool netstream_flow_calibrate_sleep(struct netsleep* sleeper, uint64_t* min_sleep_ns);

// The pacing plan of one message of `fragments` fragments with a frame
// budget of budget_ns and a calibrated minimum sleep min_sleep_ns: the sleep
// after every *group fragments (*sleep_ns). Both 0 (no pacing) for 4
// fragments or fewer, a budget or minimum of 0, or when no sleep gives
// groups of more than 3 fragments.
void netstream_flow_pacing_plan(uint64_t fragments, uint64_t budget_ns, uint64_t min_sleep_ns, uint64_t* sleep_ns,
                                uint64_t* group);

// Cuts a missing range of length fragments into request pieces: the piece
// size, max(length / 32, 2) (1 for a single fragment), at most 65535. 0 for
// an empty range.
uint64_t netstream_flow_range_piece(uint64_t length);
