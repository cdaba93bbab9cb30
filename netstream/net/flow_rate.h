// Rate control of the flow channel: what the media layer should produce,
// from what the path delivers.
//
// The flow channel's sending thread runs one pass of the controller per
// thread pass in adaptive mode (netstream_flow_rate_run). From the bytes it
// had to resend, the receiver's loss signals and receiver reports, and the
// messages the receiver never reported, the controller estimates loss and
// delivery delay, adapts the fragment size, and moves a target bit rate
// (bit-rate mode) or a quality level 0..7 (level mode) down on loss and back
// up while the path is clean. The result goes to the media layer as rate
// advice (event 0): at most every 300 ms on a change, at least every 15 s.
//
// The controller is a plain record driven by explicit times (ns) and pass
// counts, so it runs the same under a test's clock. Its inputs from the
// receive side (loss signals, receiver reports) and the sending side (sent
// messages) arrive through the calls below; the channel serialises all
// calls on one record with its own lock. Nothing throws.
#pragma once

#include <cstdint>

#include "net/segment.h"
#include "runtime/netresult.h"

// Fragment payload bounds and step.
constexpr uint32_t NETSTREAM_FLOW_MIN_FRAGMENT = 256;
constexpr uint32_t NETSTREAM_FLOW_MAX_FRAGMENT = 1408;
// Quality levels of level mode.
constexpr int32_t NETSTREAM_FLOW_MAX_QUALITY = 7;

// Rounds a bit rate to the nearest multiple of 5000.
uint64_t netstream_flow_rate_round(uint64_t r);
// The decrease step at bit rate r.
uint64_t netstream_flow_rate_step_down(uint64_t r);
// The increase step at bit rate r: the smaller one while a cap fraction
// applies (capped), else the larger.
uint64_t netstream_flow_rate_step_up(uint64_t r, bool capped);

// A message the sender sent, waiting for the receiver's report.
struct netstream_flow_sent {
    uint64_t sent_ns;   // 0 = free record
    uint32_t length;
    uint16_t message;
};

// One reported (message, bytes) pair with its arrival time.
struct netstream_flow_report_entry {
    uint64_t arrival_ns; // 0 = free entry
    uint32_t bytes;
    uint16_t message;
};

struct netstream_flow_rate_config {
    bool by_bit_rate;         // advise a bit rate, else a quality level
    uint64_t min_bit_rate;    // bps
    uint64_t max_bit_rate;    // bps; below the minimum it counts as the minimum
    uint64_t min_period_ns;   // period of the maximum frame rate; 0 when not given
    uint64_t max_period_ns;   // period of the minimum frame rate; 0 when not given
    uint32_t sent_records;    // sent-message records (2 x maximum frame rate)
    uint32_t report_entries;  // report table entries (2 x maximum frame rate + 4)
    uint64_t now_ns;          // creation time: the starting values count as reported then
};

struct netstream_flow_rate {
    netstream_flow_rate_config cfg;
    // What the controller advises, and what it last reported.
    uint64_t bit_rate;            // bps, 0 in level mode
    int32_t quality;              // 0..7, -1 in bit-rate mode
    uint64_t reported_rate;
    int32_t reported_quality;
    uint64_t last_report_ns;
    // Resend ratio averages and the trend.
    double avg_a;                 // (A + m) / 2 per evaluation
    double avg_b;                 // 0.75 B + 0.25 m
    double samples[4];
    uint32_t sample_count;
    uint32_t direction;           // 0 none, 1 increasing, 2 decreasing
    uint32_t up_multiplier;       // f, 1..32
    uint32_t down_multiplier;     // g, 1..32
    // The current evaluation.
    uint64_t bytes_sent;
    uint64_t bytes_resent;
    uint64_t last_eval_ns;
    uint64_t last_eval_pass;
    uint64_t evaluations;
    uint64_t last_strong;         // evaluation of the last strong decrease
    bool strong_done;             // a strong decrease happened at all
    uint64_t period_end_ns;       // end of the loss-step period
    uint32_t period_steps;        // loss steps taken in it (at most 4)
    uint32_t fragment_size;       // payload bytes per fragment, 256..1408
    uint64_t fragment_growth_ns;  // no growth before this time
    // Loss signals.
    uint64_t loss_events;         // counted since the last pass took them
    bool any_loss;
    uint64_t last_loss_ns;
    uint64_t last_loss_pass;
    bool any_unreported;
    uint64_t last_unreported_ns;
    uint64_t last_unreported_pass;
    uint64_t burst;               // unreported messages in the burst window
    uint64_t burst_window_end_ns;
    // Estimates.
    double delivery_ratio;        // smoothed share of message bytes the receiver got, starts 1
    double delay_avg_ns;          // smoothed send-to-report delay, starts 1e9
    double input_interval_ns;     // smoothed interval between submitted messages; 0 unknown
    double report_interval_ns;    // smoothed interval between reported messages; 0 unknown
    bool report_ref_set;
    uint16_t report_ref_message;
    uint64_t report_ref_ns;
    // Records.
    netstream_flow_sent* sent;    // cfg.sent_records
    uint32_t sent_next;
    netstream_flow_report_entry* reports; // cfg.report_entries
};

// Sets up the controller: bit-rate mode starts at (minimum + maximum) / 2
// with quality -1, level mode at quality 4 with bit rate 0; those count as
// reported at cfg->now_ns. Fragment size 1408, ratios 1.0, delay 1e9 ns.
// netresult_ok; netresult_bad_argument for null pointers;
// netresult_no_resource without memory (nothing is left behind).
int32_t netstream_flow_rate_init(netstream_flow_rate* rate, const netstream_flow_rate_config* cfg);

// Frees the records. Null-safe; the record may be initialised again.
void netstream_flow_rate_fini(netstream_flow_rate* rate);

// A loss signal from the receiver (or a given-up message of our own):
// counts one loss event and stamps its time and pass. Nothing for null.
void netstream_flow_rate_loss(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass);

// A receiver report arrived: updates the smoothed report interval and files
// each pair in the report table (unless its message is there already; a
// full table drops it). Nothing for null.
void netstream_flow_rate_on_report(netstream_flow_rate* rate, const netstream_flow_report* report, uint64_t now_ns);

// A message went out: filed in the next sent-message record (the oldest
// record is overwritten). Nothing for null.
void netstream_flow_rate_sent(netstream_flow_rate* rate, uint16_t message, uint32_t length, uint64_t now_ns);

// A message was submitted at submit_ns after one at previous_ns: updates the
// smoothed input interval (the first message gives no sample).
void netstream_flow_rate_input(netstream_flow_rate* rate, uint64_t previous_ns, uint64_t submit_ns);

// What one pass asks of the channel.
struct netstream_flow_rate_result {
    bool report;    // send rate advice with bit_rate and quality now
    bool flush;     // as much was resent as sent: drop the kept fragments and queued messages
};

// One pass of the controller at now_ns, pass `pass`: loss steps, an
// evaluation when due, the advice decision, and with estimate the loss
// estimate from reports and overdue messages. The caller reports the advice
// when asked (and stops on a refusal).
// netresult_ok; netresult_bad_argument for null pointers.
int32_t netstream_flow_rate_run(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass, bool estimate,
                                netstream_flow_rate_result* out);

// The loss estimate alone (part of the pass): matches reports to sent
// messages (a late report too), counts an overdue one as unreported once a
// newer message was reported or the receiver stayed silent longer than a
// report may take, turns bursts and low delivery into loss events.
// Nothing for null.
void netstream_flow_loss_estimate(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass);
