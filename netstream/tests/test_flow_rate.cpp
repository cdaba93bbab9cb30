#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/flow_rate.h"

namespace {

constexpr uint64_t ms = 1000000;

class flow_rate_test : public ::testing::Test {
protected:
    void start(bool by_bit_rate, uint64_t min_rate = 100000, uint64_t max_rate = 8000000)
    {
        netstream_flow_rate_config cfg{};
        cfg.by_bit_rate = by_bit_rate;
        cfg.min_bit_rate = min_rate;
        cfg.max_bit_rate = max_rate;
        cfg.min_period_ns = 33333333;
        cfg.max_period_ns = 166666666;
        cfg.sent_records = 60;
        cfg.report_entries = 64;
        cfg.now_ns = now_;
        ASSERT_EQ(netstream_flow_rate_init(&r_, &cfg), netresult_ok);
    }
    void TearDown() override { netstream_flow_rate_fini(&r_); }

    netstream_flow_rate_result pass(uint64_t advance_ns)
    {
        now_ += advance_ns;
        netstream_flow_rate_result out{};
        EXPECT_EQ(netstream_flow_rate_run(&r_, now_, ++passes_, true, &out), netresult_ok);
        return out;
    }

    netstream_flow_rate r_{};
    uint64_t now_ = 1000 * ms;
    uint64_t passes_ = 0;
};

} // namespace

TEST(flow_rate_tables, steps_and_rounding)
{
    const struct {
        uint64_t r, down, up_capped, up;
    } cases[] = {
        {50000, 25000, 25000, 25000},         {100000, 25000, 100000, 100000},
        {300000, 100000, 150000, 150000},     {750000, 150000, 250000, 250000},
        {1000000, 250000, 250000, 500000},    {1000001, 500000, 250000, 500000},
        {2000000, 500000, 333333, 1000000},   {4000000, 1000000, 500000, 2000000},
        {8000000, 2000000, 500000, 2000000},  {16000000, 4000000, 800000, 4000000},
        {16000001, 8000000, 800000, 4000000}, {32000000, 8000000, 1000000, 6000000},
        {64000000, 8000000, 1142857, 8000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netstream_flow_rate_step_down(c.r), c.down) << c.r;
        EXPECT_EQ(netstream_flow_rate_step_up(c.r, true), c.up_capped) << c.r;
        EXPECT_EQ(netstream_flow_rate_step_up(c.r, false), c.up) << c.r;
    }
    EXPECT_EQ(netstream_flow_rate_round(0), 0u);
    EXPECT_EQ(netstream_flow_rate_round(2499), 0u);
    EXPECT_EQ(netstream_flow_rate_round(2500), 5000u);
    EXPECT_EQ(netstream_flow_rate_round(500001), 500000u);
}

TEST_F(flow_rate_test, starts_between_its_bounds_as_already_reported)
{
    start(true, 1000000, 8000000);
    EXPECT_EQ(r_.bit_rate, 4500000u);
    EXPECT_EQ(r_.quality, -1);
    EXPECT_FALSE(pass(100 * ms).report);
    netstream_flow_rate_fini(&r_);
    start(false);
    EXPECT_EQ(r_.bit_rate, 0u);
    EXPECT_EQ(r_.quality, 4);
}

TEST_F(flow_rate_test, a_loss_event_steps_the_rate_down_by_the_table)
{
    start(true, 100000, 2000000);
    r_.bit_rate = 1000000;
    netstream_flow_rate_loss(&r_, now_, passes_);
    pass(1 * ms);
    EXPECT_EQ(r_.bit_rate, 750000u);

    r_.bit_rate = 1000001;
    pass(600 * ms); // a new period
    netstream_flow_rate_loss(&r_, now_, passes_);
    pass(1 * ms);
    EXPECT_EQ(r_.bit_rate, 500000u);

    // Never below the minimum.
    r_.bit_rate = 110000;
    pass(600 * ms);
    netstream_flow_rate_loss(&r_, now_, passes_);
    pass(1 * ms);
    EXPECT_EQ(r_.bit_rate, 100000u);
}

TEST_F(flow_rate_test, at_most_four_loss_steps_per_period)
{
    start(true, 100000, 16000000);
    pass(600 * ms);
    r_.bit_rate = 8000000;
    for (int i = 0; i < 5; ++i)
        netstream_flow_rate_loss(&r_, now_, passes_);
    pass(1 * ms);
    EXPECT_EQ(r_.bit_rate, 2000000u); // 8 -> 6 -> 4 -> 3 -> 2 Mbit/s; the fifth waits
    netstream_flow_rate_loss(&r_, now_, passes_);
    pass(10 * ms);
    EXPECT_EQ(r_.bit_rate, 2000000u);
    netstream_flow_rate_loss(&r_, now_, passes_);
    pass(600 * ms);
    EXPECT_EQ(r_.bit_rate, 1500000u);
}

TEST_F(flow_rate_test, fragment_size_shrinks_with_resends_and_doubles_back_every_five_seconds)
{
    start(true, 100000, 8000000);
    // A = (0 + 0.51) / 2 = 0.255: 1408 / floor(25.5) = 56, up to 64, raised to 256.
    r_.bytes_sent = 10000;
    r_.bytes_resent = 5100;
    pass(500 * ms);
    EXPECT_EQ(r_.fragment_size, 256u);
    std::vector<std::pair<uint64_t, uint32_t>> changes;
    const uint64_t begin = now_;
    for (int i = 0; i < 40; ++i) {
        const uint32_t before = r_.fragment_size;
        pass(500 * ms);
        if (r_.fragment_size != before)
            changes.push_back({(now_ - begin) / ms, r_.fragment_size});
    }
    // A halves each evaluation and first falls below 0.005 after 3 s; the
    // last shrink-or-hold at 2.5 s set the 5 s wait.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], (std::pair<uint64_t, uint32_t>{7500, 512}));
    EXPECT_EQ(changes[1], (std::pair<uint64_t, uint32_t>{12500, 1024}));
    EXPECT_EQ(changes[2], (std::pair<uint64_t, uint32_t>{17500, 1408}));
}

TEST_F(flow_rate_test, advice_goes_out_on_change_after_300_ms_and_at_least_every_15_s)
{
    start(true, 100000, 8000000);
    EXPECT_FALSE(pass(14000 * ms).report);
    EXPECT_TRUE(pass(1000 * ms).report); // 15 s without a report
    netstream_flow_rate_loss(&r_, now_, passes_);
    EXPECT_FALSE(pass(100 * ms).report); // changed, but the last report is 100 ms old
    EXPECT_FALSE(pass(100 * ms).report);
    const auto out = pass(100 * ms);
    EXPECT_TRUE(out.report);
    EXPECT_EQ(r_.reported_rate, r_.bit_rate);
    EXPECT_FALSE(pass(300 * ms).report); // no change since
}

TEST_F(flow_rate_test, level_mode_stays_within_0_and_7)
{
    start(false);
    r_.quality = 0;
    for (int i = 0; i < 3; ++i)
        netstream_flow_rate_loss(&r_, now_, passes_);
    pass(1 * ms);
    EXPECT_EQ(r_.quality, 0);

    // A clean path raises the level one step per trend window, never past 7.
    r_.quality = 5;
    int highest = 0;
    for (int i = 0; i < 60; ++i) {
        pass(500 * ms);
        highest = std::max(highest, r_.quality);
    }
    EXPECT_EQ(highest, 7);
    EXPECT_EQ(r_.quality, 7);
}

TEST_F(flow_rate_test, a_clean_path_raises_the_rate_to_its_maximum_and_loss_brings_it_down)
{
    start(true, 500000, 8000000);
    r_.bit_rate = 500000;
    for (int i = 0; i < 80 && r_.bit_rate < 8000000; ++i)
        pass(500 * ms);
    EXPECT_EQ(r_.bit_rate, 8000000u);
    // Resending a fifth of what was sent: a strong decrease.
    r_.bytes_sent = 100000;
    r_.bytes_resent = 40000;
    r_.avg_b = 0.2;
    pass(500 * ms);
    EXPECT_LT(r_.bit_rate, 8000000u);
    EXPECT_GE(r_.bit_rate, 500000u);
}

// The trend reads a rise of the resend share as the path getting worse.
// Steady random loss that the resends repair scatters that share widely
// from one evaluation to the next (a few resent fragments in a few
// hundred); that is no trend, and the rate holds at the cap its loss level
// allows (half the top from 1 %). A share that doubles from one pair of
// evaluations to the next is one, and the rate comes down below the cap of
// its level (a fifth of the top from 5 %), though no loss event came and
// the share stays under the strong decrease's tenth.
TEST_F(flow_rate_test, scattered_steady_resends_hold_the_rate_at_its_cap_and_a_doubling_share_lowers_it)
{
    constexpr uint64_t top = 9000000, fragments = 300, fragment_bytes = 1440;
    for (const bool doubling : {false, true}) {
        start(true, 100000, top);
        uint32_t x = 12345;
        std::vector<uint64_t> rates;
        for (int i = 0; i < 80; ++i) {
            // 300 fragments sent per evaluation; resent: each with
            // probability 1 % (a fixed sequence), or, doubling, none for
            // 30 s (the rate reaches the top) and then 1, 2, 4, 8, 16 each
            // for two evaluations, and 16 after.
            uint64_t resent = 0;
            if (!doubling) {
                for (uint64_t k = 0; k < fragments; ++k) {
                    x = x * 1103515245u + 12345u;
                    resent += (x >> 16) % 100 == 0;
                }
            } else if (i >= 60) {
                resent = uint64_t{1} << std::min((i - 60) / 2, 4);
            }
            r_.bytes_sent = fragments * fragment_bytes;
            r_.bytes_resent = resent * fragment_bytes;
            pass(500 * ms);
            rates.push_back(r_.bit_rate);
        }
        if (doubling) {
            EXPECT_EQ(rates[59], top) << "a clean path first";
            EXPECT_LT(rates.back(), top / 5) << "a doubling share";
        } else {
            std::vector<uint64_t> late(rates.end() - 20, rates.end());
            std::sort(late.begin(), late.end());
            EXPECT_GE(late[10], top / 2) << "the median of the last 10 s under scattered 1 % resends";
            EXPECT_LE(late.back(), top * 65 / 100) << "above the cap of 1 % resends";
        }
        EXPECT_EQ(r_.loss_events, 0u);
        netstream_flow_rate_fini(&r_);
    }
}

TEST_F(flow_rate_test, reports_match_sent_messages_and_silence_counts_as_loss)
{
    start(true, 100000, 8000000);
    // Half of message 1 arrived: the delivery ratio falls by 0.2 x 0.5.
    netstream_flow_rate_sent(&r_, 1, 10000, now_);
    netstream_flow_report rep{};
    rep.message[0] = 1;
    rep.bytes[0] = 5000;
    netstream_flow_rate_on_report(&r_, &rep, now_ + 20 * ms);
    netstream_flow_loss_estimate(&r_, now_ + 20 * ms, passes_);
    EXPECT_NEAR(r_.delivery_ratio, 0.9, 1e-6);
    // (1 - 0.9) / 0.05 with the single-precision weights is just below 2,
    // truncated to one loss event.
    EXPECT_EQ(r_.loss_events, 1u);
    EXPECT_NEAR(r_.delay_avg_ns, (20e6 + 1e9) / 2, 1);

    // Two messages never reported: past delay + limit they are overdue and,
    // two to a loss event when the input rate is unknown, become one.
    r_.loss_events = 0;
    netstream_flow_rate_sent(&r_, 2, 1000, now_);
    netstream_flow_rate_sent(&r_, 3, 1000, now_);
    netstream_flow_loss_estimate(&r_, now_ + 100 * ms, passes_);
    EXPECT_EQ(r_.loss_events, 0u);
    netstream_flow_loss_estimate(&r_, now_ + 2000 * ms, passes_);
    EXPECT_EQ(r_.loss_events, 1u);
    EXPECT_EQ(r_.burst, 0u);
}

// The receiver reports every message in order. A report that comes late
// (a receiver held up for 600 ms that then reports every message whole) is
// no loss; messages whose report will not come, since newer ones were
// reported, are; and so is silence once it lasts longer than any report
// may take (4 x the 166 ms period + 100 ms after the delay).
TEST_F(flow_rate_test, late_reports_are_no_loss_and_messages_passed_over_or_never_reported_are)
{
    constexpr uint64_t never = UINT64_MAX, period = 33 * ms, delay = 20 * ms;
    struct receiver_case {
        const char* name;
        uint64_t (*reported_at)(uint64_t sent_ms, int message); // ms, or never
        uint64_t events;        // loss events over the run (0: none; else at least this many)
        uint64_t first_by_ms;   // the first loss event no later than this after message 40 was sent (0: any)
        uint64_t first_from_ms; // ... and no earlier than this
    };
    const receiver_case cases[] = {
        {"held up from 1000 to 1600 ms",
         [](uint64_t sent, int) { return sent + 20 >= 1000 && sent + 20 < 1600 ? uint64_t{1600} : sent + 20; }, 0, 0, 0},
        {"messages 40 and 41 lost", [](uint64_t sent, int m) { return m == 40 || m == 41 ? never : sent + 20; }, 1,
         400, 250},
        {"silent from message 40", [](uint64_t sent, int m) { return m >= 40 ? never : sent + 20; }, 1, 1000, 766},
    };
    for (const receiver_case& c : cases) {
        start(true, 100000, 8000000);
        const uint64_t t0 = now_;
        std::vector<std::pair<uint64_t, int>> due; // (report time in ms, message)
        uint64_t events = 0, first_ms = 0;
        for (uint64_t t = 0; t <= 3500; ++t) {
            const uint64_t at = t0 + t * ms;
            if (t % (period / ms) == 0 && t / (period / ms) < 90) {
                const int m = static_cast<int>(t / (period / ms)) + 1;
                netstream_flow_rate_sent(&r_, static_cast<uint16_t>(m), 5000, at);
                const uint64_t when = c.reported_at(t, m);
                if (when != never)
                    due.emplace_back(when, m);
            }
            for (auto it = due.begin(); it != due.end();) {
                if (it->first > t) {
                    ++it;
                    continue;
                }
                netstream_flow_report rep{};
                rep.message[0] = static_cast<uint16_t>(it->second);
                rep.bytes[0] = 5000;
                netstream_flow_rate_on_report(&r_, &rep, at);
                it = due.erase(it);
            }
            netstream_flow_loss_estimate(&r_, at, ++passes_);
            if (r_.loss_events && !events)
                first_ms = t;
            events += r_.loss_events;
            r_.loss_events = 0;
        }
        if (c.events == 0) {
            EXPECT_EQ(events, 0u) << c.name;
            EXPECT_EQ(r_.burst, 0u) << c.name;
            for (uint32_t i = 0; i < r_.cfg.sent_records; ++i)
                EXPECT_EQ(r_.sent[i].sent_ns, 0u) << c.name << ": every late report matched its message";
        } else {
            EXPECT_GE(events, c.events) << c.name;
            const uint64_t sent40 = 39 * period / ms;
            EXPECT_LE(first_ms, sent40 + c.first_by_ms + delay / ms) << c.name;
            EXPECT_GE(first_ms, sent40 + c.first_from_ms) << c.name;
        }
        netstream_flow_rate_fini(&r_);
    }
}

TEST_F(flow_rate_test, bad_input_answers_a_status)
{
    netstream_flow_rate_config cfg{};
    netstream_flow_rate_result out{};
    EXPECT_EQ(netstream_flow_rate_init(nullptr, &cfg), netresult_bad_argument);
    EXPECT_EQ(netstream_flow_rate_init(&r_, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_flow_rate_run(nullptr, 0, 0, true, &out), netresult_bad_argument);
    start(true);
    EXPECT_EQ(netstream_flow_rate_run(&r_, 0, 0, true, nullptr), netresult_bad_argument);
    netstream_flow_rate_loss(nullptr, 0, 0);
    netstream_flow_rate_on_report(nullptr, nullptr, 0);
    netstream_flow_rate_on_report(&r_, nullptr, 0);
    netstream_flow_rate_sent(nullptr, 1, 1, 1);
    netstream_flow_loss_estimate(nullptr, 0, 0);
    netstream_flow_rate_fini(nullptr);
    // Time running backwards does not underflow into huge intervals.
    EXPECT_EQ(netstream_flow_rate_run(&r_, 1, 1, true, &out), netresult_ok);
    EXPECT_EQ(r_.bit_rate, 4050000u);
}
