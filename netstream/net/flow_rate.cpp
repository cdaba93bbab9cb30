/*
 * Steers a stream's bit rate, or its quality level, and its fragment size from loss, resends and
 * receiver reports. Sent messages and reports are stored as they come;
 * netstream_flow_loss_estimate pairs them and turns shortfalls into loss events.
 * netstream_flow_rate_run applies pending events as downward steps, evaluates the resend share
 * when due, then decides whether to report a change. It estimates last, so events found there act
 * on the next run. All state sits in the caller's netstream_flow_rate without a lock, so calls on
 * one object must not overlap.
 */
#include "net/flow_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/netmem.h"

namespace {

// Time is counted in nanoseconds throughout; these two scale the limits.
constexpr uint64_t ms = 1000000;
constexpr uint64_t second = 1000000000;

// The controller's thresholds and weights are single-precision constants
// used in double arithmetic; keep them exactly so.
constexpr double t0001 = static_cast<double>(0.001f);
constexpr double t0005 = static_cast<double>(0.005f);
constexpr double t001 = static_cast<double>(0.01f);
constexpr double t003 = static_cast<double>(0.03f);
constexpr double t005 = static_cast<double>(0.05f);
constexpr double t01 = static_cast<double>(0.1f);
constexpr double t06 = static_cast<double>(0.6f);
constexpr double w02 = static_cast<double>(0.2f);
constexpr double w08 = static_cast<double>(0.8f);

// A configured maximum below the minimum, zero included, counts as the minimum, so the range is
// never inverted.
uint64_t max_rate(const netstream_flow_rate* r)
{
    return std::max(r->cfg.max_bit_rate, r->cfg.min_bit_rate);
}

// Forgets the trend: four new samples are needed before the next trend step, and direction 0 means
// neither up (1) nor down (2), so that step acts at once instead of only noting a turn.
void reset_trend(netstream_flow_rate* r)
{
    r->sample_count = 0;
    r->up_multiplier = 1;
    r->down_multiplier = 1;
    r->direction = 0;
}

// One decrease, shared by loss events and the downward trend. At 1000000 the step is 250000,
// giving 750000. In quality mode it is one level, stopping at 0.
void step_down(netstream_flow_rate* r)
{
    if (r->cfg.by_bit_rate) {
        const uint64_t step = netstream_flow_rate_step_down(r->bit_rate);
        // The rate is unsigned, so a step larger than the rate must become 0 rather than wrap to a
        // huge value.
        const uint64_t lowered = r->bit_rate > step ? r->bit_rate - step : 0;
        // The minimum is applied again after rounding, which can fall below it: a minimum of 12000
        // rounds to 10000 and is put back to 12000.
        r->bit_rate = std::max(r->cfg.min_bit_rate, netstream_flow_rate_round(std::max(r->cfg.min_bit_rate, lowered)));
    } else if (r->quality > 0) {
        --r->quality;
    }
}

// Frames per second of the input, 0 when unknown.
double input_fps(const netstream_flow_rate* r)
{
    return r->input_interval_ns > 0 ? 1e9 / r->input_interval_ns : 0.0;
}

// True when the stamp (time, pass) lies far enough back for a clean sample.
bool quiet_since(const netstream_flow_rate* r, bool any, uint64_t at_ns, uint64_t at_pass, uint64_t now_ns,
                 uint64_t pass)
{
    if (!any)
        return true;
    const double fps = input_fps(r);
    // Half a second's worth of frames, or 8 passes when the input rate is unknown. At 60 fps a
    // stamp must be 500 ms old and more than 30 passes back.
    const double passes = fps > 0 ? fps / 2 : 8;
    return now_ns - at_ns >= 500 * ms && static_cast<double>(pass - at_pass) > passes;
}

// Compares the older and newer pair of samples and moves the rate one way. Needs all four samples.
// A turn against the last direction only records the new direction and resets the multipliers; the
// rate moves when the next trend agrees.
void trend_step(netstream_flow_rate* r)
{
    const double* s = r->samples;
    const double older = (s[0] + s[1]) / 2;
    const double newer = (s[2] + s[3]) / 2;
    // Worse only when the newer pair at least doubled the older one. The
    // resends of a path with steady random loss, which they repair, vary
    // by half and more from one evaluation to the next; taking every rise
    // of that noise for a trend took the full decrease step as often as
    // the capped increase, which gives back a third of it or less, and the
    // rate sank to a tenth of the cap its loss level allows. Loss the
    // resends do not repair still steps the rate down through the loss
    // events, and a heavy resend share through the strong decrease.
    const bool worse = newer > older && newer >= 2 * older;
    if (!worse) {
        if (r->direction == 2) {
            r->up_multiplier = r->down_multiplier = 1;
            r->direction = 1;
        } else if (!(r->cfg.by_bit_rate ? r->bit_rate >= max_rate(r) : r->quality > 6)) {
            // Midpoint of the largest and smallest sample. The worse it is, the lower the share of
            // the maximum the rate may climb to: samples between 0.02 and 0.05 give 0.035, so 35
            // percent.
            const double mid = (*std::max_element(s, s + 4) + *std::min_element(s, s + 4)) / 2;
            double fraction = 0;
            if (mid >= t005)
                fraction = 20.0 / 100;
            else if (mid >= t003)
                fraction = 35.0 / 100;
            else if (mid >= t001)
                fraction = 50.0 / 100;
            else if (mid >= t0001)
                fraction = 65.0 / 100;
            // A capped climb takes single steps, whatever multiplier an earlier clean stretch had
            // built up.
            if (fraction > 0)
                r->up_multiplier = 1;
            const uint64_t before_rate = r->bit_rate;
            const int32_t before_quality = r->quality;
            for (uint32_t i = 0; i < r->up_multiplier; ++i) {
                if (r->cfg.by_bit_rate) {
                    // The cap also pulls down a rate already above it: with a maximum of 10000000
                    // and fraction 0.35, a rate of 5000000 goes to 3500000.
                    const double cap = fraction > 0 ? static_cast<double>(max_rate(r)) * fraction
                                                    : static_cast<double>(max_rate(r));
                    const double raised = static_cast<double>(r->bit_rate) +
                                          static_cast<double>(netstream_flow_rate_step_up(r->bit_rate, fraction > 0));
                    const uint64_t next = netstream_flow_rate_round(static_cast<uint64_t>(std::min(cap, raised)));
                    r->bit_rate = std::max(r->cfg.min_bit_rate, next);
                } else {
                    const int32_t cap = fraction > 0 ? static_cast<int32_t>(NETSTREAM_FLOW_MAX_QUALITY * fraction)
                                                     : NETSTREAM_FLOW_MAX_QUALITY;
                    r->quality = std::min(r->quality + 1, cap);
                }
            }
            // The multiplier grows only after an uncapped step that really changed something, so
            // it does not build up while the rate stands still.
            if (fraction == 0 && (r->bit_rate != before_rate || r->quality != before_quality)) {
                // Nearly clean samples double it (1, 2, 4 up to 32). Otherwise a halved loss adds
                // one; newer is above 0.001 there, so the division is sound.
                if (newer <= t0001)
                    r->up_multiplier = std::min<uint32_t>(r->up_multiplier * 2, 32);
                else if (older / newer >= 2)
                    r->up_multiplier = std::min<uint32_t>(r->up_multiplier + 1, 32);
            }
            r->direction = 1;
        }
    } else {
        if (r->direction == 1) {
            r->up_multiplier = r->down_multiplier = 1;
            r->direction = 2;
        } else if (!(r->cfg.by_bit_rate ? r->bit_rate <= r->cfg.min_bit_rate : r->quality == 0)) {
            for (uint32_t i = 0; i < r->down_multiplier; ++i)
                step_down(r);
            // older must exceed 0.001 before it divides, so a rise from nearly nothing does not
            // speed up the decrease.
            if (older > t0001 && newer / older >= 2)
                r->down_multiplier = std::min<uint32_t>(r->down_multiplier + 1, 32);
            r->direction = 2;
        }
    }
    // The newer pair becomes the older one, so the next trend needs two more samples and
    // successive windows overlap by half.
    r->samples[0] = s[2];
    r->samples[1] = s[3];
    r->sample_count = 2;
}

// Turns the bytes counted since the last evaluation into averages, then adjusts fragment size,
// trend and rate from them. The order matters: the strong decrease clears the samples, so no trend
// step follows it in the same evaluation.
void evaluate(netstream_flow_rate* r, uint64_t now_ns, uint64_t pass, netstream_flow_rate_result* out)
{
    ++r->evaluations;
    // Share of resent bytes, 0 when nothing was sent; capped at 2 below so that one bad interval
    // cannot dominate the averages.
    const double p = r->bytes_sent ? static_cast<double>(r->bytes_resent) / static_cast<double>(r->bytes_sent) : 0.0;
    const double m = std::min(2.0, p);
    // avg_a follows quickly and drives fragments and samples; avg_b moves a quarter of the way and
    // drives the strong decrease. From zero, a share of 0.2 gives 0.1 and 0.05.
    r->avg_a = (r->avg_a + m) / 2;
    r->avg_b = 0.75 * r->avg_b + 0.25 * m;

    // Smaller fragments lose less to each dropped packet.
    if (r->avg_a >= t0005) {
        // Whole percent of resends divides the maximum fragment: avg_a of 0.045 gives 4, so a
        // quarter of the maximum, rounded up to a multiple of 16. Below one percent u is 0, which
        // keeps the size but still postpones growth.
        const uint64_t u = static_cast<uint64_t>(std::floor(100 * r->avg_a));
        const uint64_t v = u ? NETSTREAM_FLOW_MAX_FRAGMENT / u : NETSTREAM_FLOW_MAX_FRAGMENT;
        const uint64_t t = (v + 15) / 16 * 16;
        // Loss can only shrink the fragment here; growing back is left to the branch below, after
        // five seconds without notable resends.
        if (t < r->fragment_size)
            r->fragment_size = static_cast<uint32_t>(
                std::clamp<uint64_t>(t, NETSTREAM_FLOW_MIN_FRAGMENT, NETSTREAM_FLOW_MAX_FRAGMENT));
        r->fragment_growth_ns = now_ns + 5 * second;
    } else if (now_ns >= r->fragment_growth_ns) {
        // Doubles to the nearest multiple of 16: 500 becomes 1008. The clamp stops it at the
        // maximum.
        const uint64_t doubled = (2ull * r->fragment_size + 8) / 16 * 16;
        r->fragment_size = static_cast<uint32_t>(
            std::clamp<uint64_t>(doubled, NETSTREAM_FLOW_MIN_FRAGMENT, NETSTREAM_FLOW_MAX_FRAGMENT));
        r->fragment_growth_ns = now_ns + 5 * second;
    }

    // Samples count only when both real losses and unreported messages lie far enough back;
    // otherwise the whole trend is dropped, since loss events already step the rate down.
    if (quiet_since(r, r->any_loss, r->last_loss_ns, r->last_loss_pass, now_ns, pass) &&
        quiet_since(r, r->any_unreported, r->last_unreported_ns, r->last_unreported_pass, now_ns, pass)) {
        // Undelivered share plus resend share: a delivery ratio of 0.98 with avg_a 0.01 gives
        // 0.03. Since the ratio never exceeds 1, a sample is not negative.
        if (r->sample_count < 4)
            r->samples[r->sample_count++] = 1.0 - r->delivery_ratio + r->avg_a;
    } else {
        reset_trend(r);
    }

    // Strong decrease, at most once in four evaluations, because avg_b falls slowly and would
    // otherwise trigger it again for the same loss.
    if (r->avg_b >= t01 && (!r->strong_done || r->evaluations - r->last_strong >= 4)) {
        // A percentage, at most about 60: avg_b of 0.25 takes 4000000 down to 3000000.
        const double o = std::min(r->avg_b, t06) * 100;
        if (r->cfg.by_bit_rate) {
            const double cut = static_cast<double>(r->bit_rate) * o / 100;
            const double lowered = std::max(static_cast<double>(r->cfg.min_bit_rate),
                                            static_cast<double>(r->bit_rate) - cut);
            r->bit_rate = std::max(r->cfg.min_bit_rate, netstream_flow_rate_round(static_cast<uint64_t>(lowered)));
        } else if (r->quality > 0) {
            // The cast truncates, so any cut costs at least one level: quality 1 less 10 percent
            // is 0.9 and becomes 0.
            r->quality = static_cast<int32_t>(r->quality - o * r->quality / 100);
            r->quality = std::max(r->quality, 0);
        }
        r->strong_done = true;
        r->last_strong = r->evaluations;
        reset_trend(r);
    }

    // At least as many bytes were resent as sent in this interval, so the caller is told to flush.
    if (m >= 1)
        out->flush = true;

    if (r->sample_count == 4)
        trend_step(r);

    // Each evaluation measures only its own interval, so the byte counters start again from zero.
    r->bytes_sent = 0;
    r->bytes_resent = 0;
    r->last_eval_ns = now_ns;
    r->last_eval_pass = pass;
}

} // namespace

// Rounds to the nearest multiple of 5000, halves up: 12499 gives 10000, 12500 gives 15000.
uint64_t netstream_flow_rate_round(uint64_t r) { return (r + 2500) / 5000 * 5000; }

// Steps grow with the rate, and each limit belongs to the band below it.
// netstream_flow_rate_step_up gives its limits to the band above, so a step from 750000 up to
// 1000000 is undone by one step down.
uint64_t netstream_flow_rate_step_down(uint64_t r)
{
    if (r <= 100000)
        return 25000;
    if (r <= 300000)
        return 100000;
    if (r <= 750000)
        return 150000;
    if (r <= 1000000)
        return 250000;
    if (r <= 2000000)
        return 500000;
    if (r <= 4000000)
        return 1000000;
    if (r <= 8000000)
        return 2000000;
    if (r <= 16000000)
        return 4000000;
    return 8000000;
}

// The capped steps differ only from 1000000 upwards. At 3000000 an uncapped step adds 1000000 and
// a capped one 333333, which rounding then turns into 3335000.
uint64_t netstream_flow_rate_step_up(uint64_t r, bool capped)
{
    if (r < 100000)
        return 25000;
    if (r < 300000)
        return 100000;
    if (r < 750000)
        return 150000;
    if (r < 1000000)
        return 250000;
    if (r < 2000000)
        return capped ? 250000 : 500000;
    if (r < 4000000)
        return capped ? 333333 : 1000000;
    if (r < 16000000)
        return capped ? 500000 : 2000000;
    if (r < 32000000)
        return capped ? 800000 : 4000000;
    if (r < 64000000)
        return capped ? 1000000 : 6000000;
    return capped ? 1142857 : 8000000;
}

// Overwrites the whole object, table pointers included, so one already in use must go through
// netstream_flow_rate_fini first. With sent_records 0 no tables are made, and the loss estimate
// then does nothing.
int32_t netstream_flow_rate_init(netstream_flow_rate* rate, const netstream_flow_rate_config* cfg)
{
    if (!rate || !cfg)
        return netresult_bad_argument;
    *rate = netstream_flow_rate{};
    rate->cfg = *cfg;
    if (cfg->sent_records) {
        rate->sent = static_cast<netstream_flow_sent*>(netmem_alloc(sizeof(netstream_flow_sent) * cfg->sent_records));
        rate->reports = static_cast<netstream_flow_report_entry*>(
            netmem_alloc(sizeof(netstream_flow_report_entry) * cfg->report_entries));
        // A null report table is accepted when no entries were asked for. On failure fini releases
        // whichever table was obtained.
        if (!rate->sent || (cfg->report_entries && !rate->reports)) {
            netstream_flow_rate_fini(rate);
            return netresult_no_resource;
        }
    }
    if (cfg->by_bit_rate) {
        // Starts halfway: a range of 1000000 to 9000000 begins at 5000000. The field of the unused
        // mode keeps a constant value, so it never triggers a report of its own.
        rate->bit_rate = (cfg->min_bit_rate + max_rate(rate)) / 2;
        rate->quality = -1;
    } else {
        rate->bit_rate = 0;
        rate->quality = 4;
    }
    rate->reported_rate = rate->bit_rate;
    rate->reported_quality = rate->quality;
    rate->last_report_ns = cfg->now_ns;
    rate->last_eval_ns = cfg->now_ns;
    rate->fragment_size = NETSTREAM_FLOW_MAX_FRAGMENT;
    rate->delivery_ratio = 1.0;
    // Assumes a delay of one second until reports arrive, so early messages are not soon taken as
    // overdue; each matched report halves the distance to the measured delay.
    rate->delay_avg_ns = 1e9;
    reset_trend(rate);
    return netresult_ok;
}

void netstream_flow_rate_fini(netstream_flow_rate* rate)
{
    if (!rate)
        return;
    // Copies are needed because netmem_free takes the address of a void*, which a typed pointer
    // cannot supply.
    void* a = rate->sent;
    void* b = rate->reports;
    netmem_free(&a);
    netmem_free(&b);
    rate->sent = nullptr;
    rate->reports = nullptr;
}

// Only records the event. The next netstream_flow_rate_run takes the step, while the time and pass
// stamps hold back trend samples.
void netstream_flow_rate_loss(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass)
{
    if (!rate)
        return;
    ++rate->loss_events;
    rate->any_loss = true;
    rate->last_loss_ns = now_ns;
    rate->last_loss_pass = pass;
}

// Learns the spacing of reports and stores each reported message for the next loss estimate. A
// message number of 0 ends the list early.
void netstream_flow_rate_on_report(netstream_flow_rate* rate, const netstream_flow_report* report, uint64_t now_ns)
{
    if (!rate || !report)
        return;
    const uint64_t max_period = rate->cfg.max_period_ns;
    const uint64_t min_period = rate->cfg.min_period_ns;
    for (int i = 0; i < 4 && report->message[i] != 0; ++i) {
        const uint16_t m = report->message[i];
        if (!rate->report_ref_set) {
            rate->report_ref_set = true;
            rate->report_ref_message = m;
            rate->report_ref_ns = now_ns;
        } else if (static_cast<int16_t>(m - rate->report_ref_message) > 0) {
            const uint16_t diff = static_cast<uint16_t>(m - rate->report_ref_message);
            const uint64_t since = now_ns - rate->report_ref_ns;
            // Time per message since the reference. After a gap of more than 4 messages or 4
            // seconds, the maximum period stands in for the measurement.
            double sample = diff <= 4 && since < 4 * second ? static_cast<double>(since) / diff
                                                            : static_cast<double>(max_period);
            if (max_period && sample > static_cast<double>(max_period))
                sample = static_cast<double>(max_period);
            // A second new message in the same report finds the reference already at now_ns and
            // yields 0; a default replaces it so the average is not pulled towards zero.
            if (sample == 0)
                sample = max_period ? static_cast<double>(max_period) : 33e6;
            // A new sample weighs a fifth: an average of 40 ms and a sample of 20 ms give 36 ms.
            // The minimum period is applied last and wins over the maximum.
            double interval = rate->report_interval_ns > 0 ? w02 * sample + w08 * rate->report_interval_ns : sample;
            if (max_period)
                interval = std::min(interval, static_cast<double>(max_period));
            if (min_period)
                interval = std::max(interval, static_cast<double>(min_period));
            rate->report_interval_ns = interval;
            rate->report_ref_message = m;
            rate->report_ref_ns = now_ns;
        }
        if (!rate->reports)
            continue;
        netstream_flow_report_entry* free_entry = nullptr;
        bool present = false;
        for (uint32_t k = 0; k < rate->cfg.report_entries; ++k) {
            netstream_flow_report_entry& e = rate->reports[k];
            if (e.arrival_ns == 0) {
                if (!free_entry)
                    free_entry = &e;
            } else if (e.message == m) {
                present = true;
                break;
            }
        }
        // A message already in the table is not stored twice, and with a full table the report is
        // dropped. A time of 0 marks a free slot, so a clock value of 0 is stored as 1.
        if (!present && free_entry)
            *free_entry = {now_ns ? now_ns : 1, report->bytes[i], m};
    }
}

void netstream_flow_rate_sent(netstream_flow_rate* rate, uint16_t message, uint32_t length, uint64_t now_ns)
{
    if (!rate || !rate->sent || rate->cfg.sent_records == 0)
        return;
    // A ring: the oldest record is overwritten even if still unreported, and that message is then
    // neither matched nor counted as missing. The table must therefore outlast the longest wait
    // for a report.
    rate->sent[rate->sent_next] = {now_ns ? now_ns : 1, length, message};
    rate->sent_next = (rate->sent_next + 1) % rate->cfg.sent_records;
}

void netstream_flow_rate_input(netstream_flow_rate* rate, uint64_t previous_ns, uint64_t submit_ns)
{
    if (!rate || previous_ns == 0 || submit_ns == 0)
        return;
    const double interval = submit_ns >= previous_ns ? static_cast<double>(submit_ns - previous_ns) : 33e6;
    // Here the new interval weighs most, unlike the report interval: 16 ms followed by 26 ms gives
    // 24 ms. Times running backwards count as 33 ms.
    rate->input_interval_ns =
        rate->input_interval_ns > 0 ? w08 * interval + w02 * rate->input_interval_ns : interval;
}

// Pairs stored reports with sent records, looks for overdue messages, then converts both findings
// into loss events for the next run.
void netstream_flow_loss_estimate(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass)
{
    if (!rate || !rate->sent)
        return;
    // Reports against what was sent.
    bool matched = false;
    for (uint32_t k = 0; k < rate->cfg.report_entries; ++k) {
        netstream_flow_report_entry& e = rate->reports[k];
        if (e.arrival_ns == 0)
            continue;
        for (uint32_t i = 0; i < rate->cfg.sent_records; ++i) {
            netstream_flow_sent& s = rate->sent[i];
            if (s.sent_ns == 0 || s.message != e.message)
                continue;
            // Share of the message that arrived, at most 1; an empty message counts as complete.
            // One half-delivered message takes the ratio from 1.0 to 0.9.
            const double got = s.length ? std::min(1.0, static_cast<double>(e.bytes) / s.length) : 1.0;
            rate->delivery_ratio = std::min(1.0, w02 * got + w08 * rate->delivery_ratio);
            const double delay = e.arrival_ns >= s.sent_ns ? static_cast<double>(e.arrival_ns - s.sent_ns) : 0.0;
            rate->delay_avg_ns = (delay + rate->delay_avg_ns) / 2;
            // Clearing the record stops this message from being matched again or counted as
            // unreported below.
            s = netstream_flow_sent{};
            matched = true;
            break;
        }
        // Freed whether or not a sent record was found, so reports for forgotten messages cannot
        // fill the table.
        e = netstream_flow_report_entry{};
    }

    // Messages the receiver has not reported. It reports every message in
    // order, delivered or given up, so a report that is only late (a
    // receiver that ran late, reports held up on their way) is no loss;
    // counting it as one took the rate to its minimum behind a receiver
    // that got every frame. An overdue message holds the rate where it is
    // (no trend sample) and keeps its record for the late report; it counts
    // as unreported once a newer message was reported, so that its own
    // report will not come, or, with the receiver silent, once it waited
    // the longest a report may take.
    const double p_min = static_cast<double>(rate->cfg.max_period_ns);
    const double r_int = rate->report_interval_ns;
    const double limit1 = r_int > 0 ? 4 * r_int + 100e6 : (p_min > 0 ? 4 * p_min : 232e6);
    const double limit2 = p_min > 0 ? 4 * p_min + 100e6 : 1e9;
    // With a maximum period of 100 ms and reports every 33 ms, limit1 is 232 ms, raised to 250,
    // and limit2 is 500 ms. A message is overdue 250 ms past the average delay and given up at 500
    // ms past it.
    const double overdue = rate->delay_avg_ns + std::min(std::max(limit1, 250e6), limit2);
    const double silent = rate->delay_avg_ns + limit2;
    for (uint32_t i = 0; i < rate->cfg.sent_records; ++i) {
        netstream_flow_sent& s = rate->sent[i];
        // The inner min turns a send time later than now_ns into a wait of 0 instead of an
        // unsigned wrap.
        const double waited = static_cast<double>(now_ns - std::min(now_ns, s.sent_ns));
        if (s.sent_ns == 0 || waited <= overdue)
            continue;
        rate->any_unreported = true;
        rate->last_unreported_ns = now_ns;
        rate->last_unreported_pass = pass;
        const bool passed_over =
            rate->report_ref_set && static_cast<int16_t>(rate->report_ref_message - s.message) > 0;
        if (!passed_over && waited <= silent)
            continue;
        // Unreported messages add up within one second. The first one after that window ends
        // discards the leftover count and opens a new window.
        if (now_ns >= rate->burst_window_end_ns) {
            rate->burst = 0;
            rate->burst_window_end_ns = now_ns + second;
        }
        ++rate->burst;
        s = netstream_flow_sent{};
    }

    // Bursts of unreported messages and low delivery become loss events.
    const double fps = input_fps(rate);
    // Faster input needs more missing messages per event. At 60 fps the divisor is 8, so a burst
    // of 17 makes two events and 1 stays for later.
    const uint64_t t = fps <= 0 ? 2 : fps < 15 ? 2 : fps < 30 ? 4 : fps < 50 ? 6 : 8;
    uint64_t events = rate->burst / t;
    if (events)
        rate->burst %= t;
    // Only when a report was matched in this call; otherwise the same old ratio would produce
    // events on every run.
    if (matched) {
        // One event for each full 5 percent undelivered: a ratio of 0.88 gives 2.4, so two events;
        // a shortfall under 5 percent gives none.
        const double low = (1.0 - rate->delivery_ratio) / t005;
        if (low > 0)
            events += static_cast<uint64_t>(low);
    }
    if (events) {
        rate->loss_events += events;
        rate->any_loss = true;
        rate->last_loss_ns = now_ns;
        rate->last_loss_pass = pass;
    }
}

int32_t netstream_flow_rate_run(netstream_flow_rate* rate, uint64_t now_ns, uint64_t pass, bool estimate,
                                netstream_flow_rate_result* out)
{
    if (!rate || !out)
        return netresult_bad_argument;
    *out = netstream_flow_rate_result{};
    netstream_flow_rate* r = rate;

    // 1-2: loss steps, at most four per period.
    const uint64_t events = r->loss_events;
    // Taken in full now, so events beyond the four steps allowed are discarded, not saved for the
    // next period.
    r->loss_events = 0;
    if (now_ns >= r->period_end_ns) {
        const double interval = r->input_interval_ns;
        // Sixteen input intervals, kept within 250 to 500 ms: about 267 ms at 60 fps, and 500 ms
        // when the input rate is unknown.
        const uint64_t length = interval > 0 ? std::clamp<uint64_t>(static_cast<uint64_t>(16 * interval), 250 * ms, 500 * ms)
                                             : 500 * ms;
        r->period_end_ns = now_ns + length;
        r->period_steps = 0;
    }
    for (uint64_t i = 0; i < events && r->period_steps < 4; ++i) {
        step_down(r);
        ++r->period_steps;
    }
    if (events)
        reset_trend(r);

    // 3: evaluation.
    const uint64_t since = now_ns - std::min(now_ns, r->last_eval_ns);
    // Roughly 64 full fragments with 32 extra bytes each: for a fragment size of 1000, more than
    // 66048 bytes.
    const bool enough = r->bytes_sent > 64ull * (r->fragment_size + 32);
    // After 500 ms an evaluation runs even with little or no data. Sooner, it needs enough bytes
    // plus either 250 ms or more than 9 passes, so the resend share is not judged on a handful of
    // packets.
    if (since >= 500 * ms || ((since >= 250 * ms || pass - r->last_eval_pass > 9) && enough))
        evaluate(r, now_ns, pass, out);

    // 4: advice.
    const uint64_t quiet = now_ns - std::min(now_ns, r->last_report_ns);
    // A change is reported once 300 ms have passed since the last report; without one, a report
    // still goes out every 15 seconds. The comparison is with the last reported values, so a
    // change undone in the meantime is not reported.
    if (quiet >= 15 * second ||
        (quiet >= 300 * ms && (r->bit_rate != r->reported_rate || r->quality != r->reported_quality))) {
        out->report = true;
        r->reported_rate = r->bit_rate;
        r->reported_quality = r->quality;
        r->last_report_ns = now_ns;
    }

    // 5: loss estimate.
    if (estimate)
        netstream_flow_loss_estimate(r, now_ns, pass);
    return netresult_ok;
}
