// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "channel_pair_fixture.h"
#include "flow_account.h"
#include "net/channel_flow.h"
#include "net/flow_rate.h"
#include "runtime/netshare.h"

using pairtest::channel_pair;
using pairtest::sent_datagram;

namespace {

constexpr uint64_t ms = 1000000;

class flow_test : public channel_pair {
protected:
    // A 30 frames/s stream of up to 8 Mbit/s (at least 1 Mbit/s).
    netstream_channel_params flow(int i, uint32_t flags = NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE)
    {
        netstream_channel_params p = params(i, netstream_channel_flow, flags);
        p.min_bit_rate = 1000000;
        p.max_bit_rate = 8000000;
        p.min_frame_rate_num = 6;
        p.min_frame_rate_den = 1;
        p.max_frame_rate_num = 30;
        p.max_frame_rate_den = 1;
        p.filter_switch = NETSTREAM_FLOW_FLAGS;
        p.allowed_flags = NETSTREAM_FLOW_FLAGS;
        return p;
    }

    int32_t send(int i, const std::vector<uint8_t>& m, bool key = false)
    {
        uint64_t n = m.size();
        return netstream_channel_send(sides_[i].handle, netstream_channel_flow, key ? 1 : 0, m.data(), &n);
    }

    void hold_sends(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(sides_[0].lock);
        sides_[0].before_send = std::move(hook);
    }

    // A datagram side 0 sent, decoded as side 1 decodes it.
    struct opened_datagram {
        netstream_segment_header h;
        std::vector<uint8_t> payload;
        std::thread::id by;
    };
    std::vector<opened_datagram> opened_sent()
    {
        std::lock_guard<std::mutex> guard(sides_[0].lock);
        std::vector<opened_datagram> out;
        for (const sent_datagram& d : sides_[0].sent) {
            opened_datagram o{};
            o.by = d.by;
            EXPECT_TRUE(open(d.bytes, &o.h, &o.payload));
            out.push_back(std::move(o));
        }
        return out;
    }

    // Sends a message in parts on side i.
    int32_t send_parts(int i, const std::vector<netshare_part>& parts, bool key = false)
    {
        uint64_t n = netshare_parts_length(parts.data(), parts.size());
        return netstream_channel_send_parts(sides_[i].handle, netstream_channel_flow, key ? 1 : 0, parts.data(),
                                            parts.size(), &n);
    }

    // Holds every send of both sides made on a thread other than the test's
    // (the pacer's, the channels' own, the delivery thread's) until
    // open_gate: what a channel sends later it cannot have finished before.
    void close_gate()
    {
        {
            std::lock_guard<std::mutex> guard(gate_lock_);
            gate_open_ = false;
        }
        const std::thread::id test_thread = std::this_thread::get_id();
        for (pairtest::side& s : sides_) {
            std::lock_guard<std::mutex> guard(s.lock);
            s.before_send = [this, test_thread] {
                if (std::this_thread::get_id() == test_thread)
                    return;
                std::unique_lock<std::mutex> hold(gate_lock_);
                gate_changed_.wait_for(hold, std::chrono::milliseconds(hang_ms), [this] { return gate_open_; });
            };
        }
    }
    void open_gate()
    {
        std::lock_guard<std::mutex> guard(gate_lock_);
        gate_open_ = true;
        gate_changed_.notify_all();
    }

    std::mutex gate_lock_;
    std::condition_variable gate_changed_;
    bool gate_open_ = true;

    netstream_flow_stats stats(int i)
    {
        netstream_flow_stats s{};
        EXPECT_EQ(netstream_flow_get_stats(sides_[i].handle, &s), netresult_ok);
        return s;
    }

    // Frame k of the stream: 8 Mbit/s at 30 frames/s is 33,333 bytes; every
    // 15th frame is a key frame of three times that.
    static bool is_key(size_t k) { return k % 15 == 0; }
    static std::vector<uint8_t> frame(size_t k) { return pattern(is_key(k) ? 100000 : 33333, static_cast<uint32_t>(k)); }

    // Streams `count` frames from side `from`, starting at frame `first`,
    // one per period (30 frames/s unless given), the first due at start_ns
    // (0: now).
    void stream(size_t first, size_t count, uint64_t period_ns = 33333333ull, int from = 0, uint64_t start_ns = 0)
    {
        const uint64_t start = start_ns ? start_ns : nettime_mono_ns();
        for (size_t k = first; k < first + count; ++k) {
            const uint64_t due = start + (k - first) * period_ns;
            const uint64_t now = nettime_mono_ns();
            if (due > now)
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
            ASSERT_EQ(send(from, frame(k), is_key(k)), netresult_ok);
        }
    }

    // Checks that side 1 got the `sent` frames from `first` on exactly as
    // sent, each once, in order. The share delivered of the first `count`.
    double check_delivered(size_t first, size_t count, size_t sent = 0)
    {
        sent = std::max(sent, count);
        std::lock_guard<std::mutex> guard(sides_[1].lock);
        size_t next = first, within = 0;
        for (const auto& got : sides_[1].delivered) {
            while (next < first + sent && got != frame(next))
                ++next; // given up
            EXPECT_LT(next, first + sent) << "a frame arrived damaged, twice or out of order";
            if (next >= first + sent)
                break;
            if (next < first + count)
                ++within;
            ++next;
        }
        return static_cast<double>(within) / static_cast<double>(count);
    }

    // The frames from `first` on (of the `sent`) that side 1 got whole.
    std::set<size_t> delivered_frames(size_t first, size_t sent)
    {
        std::set<size_t> out;
        std::lock_guard<std::mutex> guard(sides_[1].lock);
        size_t next = first;
        for (const auto& got : sides_[1].delivered) {
            while (next < first + sent && got != frame(next))
                ++next;
            if (next >= first + sent)
                break;
            out.insert(next++);
        }
        return out;
    }

    std::mutex arrived_lock;
    std::set<uint64_t> arrived;

    netstream_segment_header ranges_header(uint64_t first, uint16_t count)
    {
        netstream_segment_header h{};
        h.flags = NETSTREAM_FLOW_RANGES;
        netstream_flow_ranges r{};
        r.first[0] = first;
        r.count[0] = count;
        netstream_flow_ranges_set(&h, &r);
        return h;
    }

    void receive(int i, const std::vector<std::vector<uint8_t>>& datagrams)
    {
        std::vector<netqueue_entry> run;
        for (const auto& d : datagrams) {
            netqueue_entry e{};
            e.payload = d.data();
            e.length = d.size();
            run.push_back(e);
        }
        EXPECT_EQ(netstream_channel_receive(sides_[i].handle, netstream_channel_flow, run.data(), run.size()),
                  netresult_ok);
    }

    bool wait_for(const std::function<bool()>& done, uint64_t timeout_ms)
    {
        const uint64_t until = nettime_mono_ms() + timeout_ms;
        while (nettime_mono_ms() < until) {
            if (done())
                return true;
            netbackoff_sleep();
        }
        return done();
    }
};

} // namespace

TEST(flow_pacing, plan_spreads_fragments_over_half_the_frame_budget)
{
    uint64_t d = 0, g = 0;
    netstream_flow_pacing_plan(4, 33 * ms, 50000, &d, &g);
    EXPECT_EQ(d, 0u); // four fragments or fewer go out at once
    EXPECT_EQ(g, 0u);
    netstream_flow_pacing_plan(24, 0, 50000, &d, &g);
    EXPECT_EQ(g, 0u);
    netstream_flow_pacing_plan(24, 33 * ms, 0, &d, &g);
    EXPECT_EQ(g, 0u);
    // Minimum sleep 50 us: steps of 393,750 ns; within (33 ms + 50 us) / 2
    // the first sleep that leaves groups of more than 3 is 6 steps (7 sleeps
    // possible, groups of 4).
    netstream_flow_pacing_plan(24, 33 * ms, 50000, &d, &g);
    EXPECT_EQ(d, 6u * 393750u);
    EXPECT_EQ(g, 4u);
    // Far more fragments than sleeps: the first step already gives big groups.
    netstream_flow_pacing_plan(1000, 33 * ms, 50000, &d, &g);
    EXPECT_EQ(d, 393750u);
    EXPECT_EQ(g, 1000u / 41 + 1);
    netstream_flow_pacing_plan(24, 33 * ms, 50000, nullptr, &g);
    EXPECT_EQ(g, 0u);
}

TEST(flow_ranges, pieces_are_a_32nd_of_the_range_at_least_2)
{
    const struct {
        uint64_t length, piece;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {64, 2}, {65, 2}, {96, 3}, {3200, 100}, {10000000, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(netstream_flow_range_piece(c.length), c.piece) << c.length;
}

TEST_F(flow_test, frames_arrive_whole_and_in_order)
{
    make(flow(0), flow(1));
    EXPECT_EQ(stats(0).kept_budget, 2000000u);
    stream(0, 20);
    ASSERT_TRUE(wait_delivered(1, 20, hang_ms));
    EXPECT_EQ(check_delivered(0, 20), 1.0);
    // The sender counts a frame once its last fragment has left, which the
    // receiver may have delivered already.
    EXPECT_TRUE(wait_for([&] { return stats(0).messages_sent == 20; }, hang_ms)) << stats(0).messages_sent;
    const auto s = stats(0);
    EXPECT_EQ(s.messages_sent, 20u);
    EXPECT_EQ(s.fragments_resent, 0u);
    EXPECT_GT(stats(1).reports_sent, 0u);
    EXPECT_TRUE(wait_for([&] { return stats(0).reports_received > 0; }, hang_ms));
}

TEST_F(flow_test, frames_survive_2_percent_loss_with_bounded_resends)
{
    netimpair_config cfg{};
    cfg.seed = 20240601;
    cfg.drop_permille = 20;
    cfg.reorder_permille = 5;
    cfg.reorder_span = 3;
    impair(cfg);
    // Side 0's datagrams that reached side 1 first-hand (not as resends),
    // and what side 1 gave up for falling behind; the fixture's or shared,
    // since the delivery thread runs until its tear-down.
    auto behind = std::make_shared<flowaccount::behind>();
    uint16_t newest = 0; // the delivery thread's only
    on_run_ = [this, behind, newest](int to, const netqueue_entry* run, size_t n) mutable {
        if (to != 1)
            return;
        for (size_t i = 0; i < n; ++i) {
            const auto* b = static_cast<const uint8_t*>(run[i].payload);
            netstream_segment_header h;
            std::vector<uint8_t> payload;
            if (!open(std::vector<uint8_t>(b, b + run[i].length), &h, &payload) || (h.flags & NETSTREAM_FLOW_CONTROL))
                continue;
            netstream_flow_fields f;
            netstream_flow_fields_get(&h, &f);
            newest = std::max(newest, f.message);
            if (!(h.flags & NETSTREAM_FLOW_RESEND)) {
                std::lock_guard<std::mutex> guard(arrived_lock);
                arrived.insert(h.sequence);
            }
        }
        netstream_flow_stats s{};
        if (netstream_flow_get_stats(target_[1].load(), &s) == netresult_ok)
            behind->after_run(s, newest);
    };
    make(flow(0), flow(1));
    // Ten frames a second: the receiver asks again for a missing range at
    // every gap check (each frame interval, at most 100 ms) and the sender
    // resends a fragment at most 4 times (8 for key frames), so a stream is
    // repaired only while both sides keep up with its rate. At 30 frames a
    // second a starved machine used the resends up before they arrived and
    // gave whole runs of frames up; at this rate it keeps up.
    const uint64_t period = 100 * ms;
    const size_t frames = 60;
    stream(0, frames, period);
    // The receiver asks for missing fragments only as newer datagrams
    // arrive, and gives a frame up only when newer frames need its slot: once
    // the stream stops, a frame still being repaired (on a starved machine
    // repairs lag further behind) stays open, and every whole frame behind
    // it waits. So the stream goes on, as a live one does, until each of the
    // measured frames was delivered or given up; the share counts those.
    size_t sent = frames;
    const uint64_t until = nettime_mono_ms() + 120000; // a hang
    for (uint64_t due = nettime_mono_ns(); nettime_mono_ms() < until; ++sent) {
        const auto r = stats(1);
        if (r.messages_delivered + r.messages_given_up >= frames)
            break;
        due += period;
        const uint64_t now = nettime_mono_ns();
        if (due > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        ASSERT_EQ(send(0, frame(sent), is_key(sent)), netresult_ok);
    }
    settle();

    const double share = check_delivered(0, frames, sent);
    const auto s0 = stats(0), s1 = stats(1);
    EXPECT_GT(s0.fragments_resent, 0u);
    EXPECT_GT(s1.ranges_sent, 0u);
    netimpair_stats applied{};
    ASSERT_EQ(netimpair_get_stats(stage_, &applied), netresult_ok);

    // Which frames lost a datagram on its first way: a frame is given up only
    // for a loss or by a receiver that fell behind (see flow_account.h), and
    // how many of the damaged ones the resends save depends on how fast both
    // sides run (each fragment is asked for at most 4 times, 8 for key
    // frames, one gap check apart), so the test needs only some of them. A
    // frame that no message carried was dropped unsent by the sender.
    flowaccount::carriers carried;
    std::set<uint16_t> damaged;
    std::map<uint64_t, std::pair<int, bool>> resends;
    size_t originals = 0;
    {
        std::lock_guard<std::mutex> guard(sides_[0].lock);
        std::lock_guard<std::mutex> arrivals(arrived_lock);
        for (const auto& d : sides_[0].sent) {
            netstream_segment_header h;
            std::vector<uint8_t> payload;
            ASSERT_TRUE(open(d.bytes, &h, &payload));
            if (h.flags & NETSTREAM_FLOW_CONTROL)
                continue;
            if (h.flags & NETSTREAM_FLOW_RESEND) {
                auto& r = resends[h.sequence];
                ++r.first;
                r.second = (h.flags & NETSTREAM_FLOW_KEY) != 0;
                continue;
            }
            ++originals;
            netstream_flow_fields f;
            netstream_flow_fields_get(&h, &f);
            carried.sent(f, payload.data(), payload.size());
            if (!arrived.count(h.sequence))
                damaged.insert(f.message);
        }
    }
    const std::set<size_t> whole = delivered_frames(0, sent);
    size_t repaired = 0, fell_behind = 0, unsent = 0;
    for (size_t k = 0; k < frames; ++k) {
        const uint16_t message = carried.message_of(frame(k));
        if (message == 0) {
            ++unsent;
            EXPECT_FALSE(whole.count(k)) << "frame " << k << " was delivered, though no message carried it";
            continue;
        }
        const bool lost = damaged.count(message) != 0;
        if (whole.count(k))
            repaired += lost;
        else if (!lost && behind->gave_up(message))
            ++fell_behind;
        else if (!lost)
            ADD_FAILURE() << "frame " << k << " lost nothing and was not delivered, though the receiver sent no "
                          << "loss signal while it was open (" << behind->signals() << " sent)";
    }
    EXPECT_LE(unsent, s0.messages_dropped) << "frames that never left the sender, of " << frames;
    EXPECT_GT(repaired, 0u) << "no frame that lost a datagram was delivered whole, of "
                            << damaged.size() << " that lost one";
    RecordProperty("delivered_share", std::to_string(share));
    RecordProperty("repaired", std::to_string(repaired));
    RecordProperty("resent", std::to_string(s0.fragments_resent));
    RecordProperty("given_up", std::to_string(s1.messages_given_up));
    RecordProperty("whole_but_given_up_behind", std::to_string(fell_behind));
    RecordProperty("dropped_unsent", std::to_string(unsent));

    // Resends per fragment stay within 4, or 8 for key frames.
    for (const auto& [sequence, r] : resends)
        EXPECT_LE(r.first, r.second ? 8 : 4) << sequence;
    // Resending stays proportionate to the loss actually applied: only
    // fragments that went missing (dropped, or held back behind later ones)
    // are asked for, each at most 8 times.
    EXPECT_LE(s0.fragments_resent, 8 * (applied.dropped + applied.reordered))
        << applied.dropped << " dropped, " << applied.reordered << " reordered, " << originals << " originals";
    EXPECT_LT(s0.fragments_resent, originals / 5);
}

// A frame the receiver cannot complete is given up at the latest when a
// newer frame needs its slot: no more frames are in progress than the slot
// budget, which never exceeds the slot count (2 x 30 frames/s). So after
// every run the receiver takes, the frames whose fate is still open, from
// the oldest of them to the newest frame that reached it, span at most the
// budget, and every frame older than that was delivered whole or counted as
// given up. Under light loss (nearly all delivered) and heavy loss (many
// given up).
struct loss_case {
    const char* name;
    uint32_t drop_permille;
};

class flow_loss : public flow_test, public ::testing::WithParamInterface<loss_case> {};

TEST_P(flow_loss, every_frame_is_delivered_whole_or_given_up_within_the_slot_bound)
{
    netimpair_config cfg{};
    cfg.seed = 20240602;
    cfg.drop_permille = GetParam().drop_permille;
    cfg.reorder_permille = 5;
    cfg.reorder_span = 3;
    impair(cfg);

    // What the receiver had after each run: the newest message number that
    // reached it, the widest span of open fates, that span's most over the
    // slot budget of the moment, and the latest counts (read between runs,
    // so they agree with each other).
    struct after_runs {
        std::mutex lock;
        uint16_t newest = 0;
        uint64_t widest = 0;
        int64_t over_budget = INT64_MIN;
        netstream_flow_stats last{};
    };
    auto seen = std::make_shared<after_runs>();
    netcrypto_aes_ctx* header_key = header_key_;
    on_run_ = [this, seen, header_key](int to, const netqueue_entry* run, size_t count) {
        if (to != 1)
            return;
        std::lock_guard<std::mutex> guard(seen->lock);
        for (size_t i = 0; i < count; ++i) {
            netstream_segment_header h;
            if (netstream_segment_peek(static_cast<const uint8_t*>(run[i].payload), run[i].length, header_key, &h) !=
                    netresult_ok ||
                (h.flags & NETSTREAM_FLOW_CONTROL))
                continue;
            netstream_flow_fields f;
            netstream_flow_fields_get(&h, &f);
            seen->newest = std::max(seen->newest, f.message);
        }
        netstream_flow_get_stats(target_[1].load(), &seen->last);
        const uint64_t decided = seen->last.messages_delivered + seen->last.messages_given_up;
        if (seen->newest > decided) {
            const uint64_t open = seen->newest - decided;
            seen->widest = std::max(seen->widest, open);
            seen->over_budget = std::max(seen->over_budget, static_cast<int64_t>(open) - seen->last.slot_budget);
        }
    };
    // Without adaptive sending: nothing on the sending side drops frames or
    // changes the fragment size, so every frame reaches the receiver to be
    // settled there.
    make(flow(0, 0), flow(1, 0));
    const size_t frames = 90;
    stream(0, frames);
    EXPECT_TRUE(wait_for([&] { return stats(0).messages_sent == frames; }, hang_ms));
    // Once every frame reached the receiver, each is delivered, given up or
    // still in progress: the newest ones may stay so, as nothing newer comes
    // to show their gaps or to need their slots.
    auto accounted = [&] {
        std::lock_guard<std::mutex> guard(seen->lock);
        return seen->last.messages_delivered + seen->last.messages_given_up + seen->last.slots_in_use == frames;
    };
    EXPECT_TRUE(wait_for(accounted, hang_ms));
    settle();

    check_delivered(0, frames);
    std::lock_guard<std::mutex> guard(seen->lock);
    const netstream_flow_stats& s1 = seen->last;
    EXPECT_EQ(s1.messages_delivered + s1.messages_given_up + s1.slots_in_use, frames)
        << s1.messages_delivered << " delivered, " << s1.messages_given_up << " given up, " << s1.slots_in_use
        << " in progress";
    const uint64_t slot_count = 60;
    EXPECT_LE(s1.slot_budget, slot_count);
    EXPECT_GT(seen->widest, 0u) << "no frame seen on its way";
    // A little room for a frame lost whole, which no slot ever counts.
    EXPECT_LE(seen->over_budget, 4);
    EXPECT_LE(seen->widest, slot_count + 4);
    if (GetParam().drop_permille >= 100) {
        EXPECT_GT(s1.messages_given_up, 0u) << "the loss should cost some frames";
    }
    RecordProperty("delivered", std::to_string(s1.messages_delivered));
    RecordProperty("given_up", std::to_string(s1.messages_given_up));
    RecordProperty("in_progress", std::to_string(s1.slots_in_use));
    RecordProperty("widest_open_span", std::to_string(seen->widest));
}

INSTANTIATE_TEST_SUITE_P(cases, flow_loss,
                         ::testing::Values(loss_case{"loss2", 20}, loss_case{"loss25", 250}),
                         [](const ::testing::TestParamInfo<loss_case>& i) { return std::string(i.param.name); });

TEST_F(flow_test, rate_advice_falls_under_5_percent_loss_and_recovers)
{
    netimpair_config cfg{};
    cfg.seed = 77;
    cfg.drop_permille = 50;
    impair(cfg);
    make(flow(0), flow(1));
    const uint64_t start_rate = stats(0).bit_rate;
    ASSERT_EQ(start_rate, 4500000u);

    std::atomic<bool> streaming{true};
    std::thread source([&] {
        for (size_t k = 0; streaming.load(); ++k) {
            uint64_t n = is_key(k) ? 60000 : 20000;
            auto m = pattern(static_cast<size_t>(n), static_cast<uint32_t>(k));
            netstream_channel_send(sides_[0].handle, netstream_channel_flow, is_key(k), m.data(), &n);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    auto advised = [&] {
        std::lock_guard<std::mutex> guard(sides_[0].lock);
        std::vector<uint64_t> rates;
        for (const auto& e : sides_[0].events)
            if (e.code == netstream_channel_rate_advice && e.payload.size() == 16) {
                netstream_rate_advice a;
                std::memcpy(&a, e.payload.data(), sizeof a);
                rates.push_back(a.bit_rate);
            }
        return rates;
    };
    const bool fell = wait_for([&] { auto r = advised(); return !r.empty() && r.back() < start_rate; }, 8000);
    const uint64_t low = advised().empty() ? 0 : advised().back();
    EXPECT_LT(stats(0).fragment_size, 1408u);
    netimpair_config clean = cfg;
    clean.drop_permille = 0;
    ASSERT_EQ(netimpair_configure(stage_, &clean, false), netresult_ok);
    const bool recovered = fell && wait_for([&] { return advised().back() > low; }, 10000);
    streaming = false;
    source.join();
    EXPECT_TRUE(fell) << "no lower advice under loss";
    EXPECT_TRUE(recovered) << "advice stayed at " << low << " after the loss stopped";
}

TEST_F(flow_test, resends_carry_their_flag_a_fresh_nonce_and_stop_at_the_limit)
{
    wired_ = false;
    make(flow(0, 0), flow(1, 0));
    ASSERT_EQ(send(0, pattern(3000, 1), true), netresult_ok);   // key: sequences 1-3
    ASSERT_EQ(send(0, pattern(3000, 2), false), netresult_ok);  // sequences 4-6
    ASSERT_TRUE(wait_for([&] { return stats(0).fragments_sent == 6; }, hang_ms));
    // The receiver asks ten times for sequences 1 to 6.
    for (int i = 0; i < 10; ++i) {
        receive(0, {forge(ranges_header(1, 6), {}, 5, 9)});
        ASSERT_TRUE(wait_for([&] { return stats(0).resends_refused + stats(0).fragments_resent >= 6u * (i + 1); }, hang_ms));
    }
    std::map<uint64_t, std::vector<uint16_t>> nonces;
    std::map<uint64_t, int> resent;
    std::lock_guard<std::mutex> guard(sides_[0].lock);
    for (const auto& d : sides_[0].sent) {
        netstream_segment_header h;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(open(d.bytes, &h, &payload));
        nonces[h.sequence].push_back(h.nonce);
        if (h.flags & NETSTREAM_FLOW_RESEND) {
            ++resent[h.sequence];
            EXPECT_EQ((h.flags & NETSTREAM_FLOW_KEY) != 0, h.sequence <= 3);
        }
    }
    for (uint64_t q = 1; q <= 6; ++q)
        EXPECT_EQ(resent[q], q <= 3 ? 8 : 4) << q;
    // Fresh nonces: 2^15 values, so a repeat among nine is rare but possible;
    // most must differ.
    for (uint64_t q = 1; q <= 3; ++q) {
        auto n = nonces[q];
        std::sort(n.begin(), n.end());
        EXPECT_GE(std::unique(n.begin(), n.end()) - n.begin(), 7) << q;
    }
}

// Without pacing, a message's fragments, each followed by the planned copies
// that repeat it, leave in sends of NETSTREAM_FLOW_BATCH datagrams (the last
// one shorter): none lost, repeated or out of place.
struct batch_case {
    const char* name;
    size_t fragments;
    uint32_t copies;  // redundant copies per group of 4
};
class flow_batch : public flow_test, public ::testing::WithParamInterface<batch_case> {};

TEST_P(flow_batch, a_message_leaves_in_full_batches_in_sequence_order)
{
    const batch_case& c = GetParam();
    wired_ = false;
    netstream_channel_params a = flow(0, 0);
    a.redundant_copies = c.copies;
    a.redundancy_group = c.copies ? 4 : 0;
    make(a, flow(1, 0));
    // The last fragment is a short one.
    const std::vector<uint8_t> message = pattern((c.fragments - 1) * NETSTREAM_FLOW_MAX_FRAGMENT + 100, 7);
    ASSERT_EQ(send(0, message), netresult_ok);
    ASSERT_TRUE(wait_for([&] { return stats(0).messages_sent == 1; }, hang_ms));

    std::lock_guard<std::mutex> guard(sides_[0].lock);
    const size_t total = sides_[0].sent.size();
    const size_t full = NETSTREAM_FLOW_BATCH;
    ASSERT_EQ(sides_[0].send_calls.size(), (total + full - 1) / full);
    for (size_t i = 0; i < sides_[0].send_calls.size(); ++i)
        EXPECT_EQ(sides_[0].send_calls[i], i + 1 < sides_[0].send_calls.size() ? full : total - i * full) << i;

    std::vector<uint8_t> joined, last;
    uint64_t expected = 1, copies = 0;
    for (const auto& d : sides_[0].sent) {
        netstream_segment_header h;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(open(d.bytes, &h, &payload));
        netstream_flow_fields f{};
        netstream_flow_fields_get(&h, &f);
        EXPECT_EQ(f.count, c.fragments);
        if (h.flags & NETSTREAM_FLOW_COPY) {
            // Right behind the fragment it repeats.
            EXPECT_EQ(h.sequence, expected - 1);
            EXPECT_EQ(payload, last);
            ++copies;
            continue;
        }
        EXPECT_EQ(h.sequence, expected);
        EXPECT_EQ(f.index, expected - 1);
        ++expected;
        joined.insert(joined.end(), payload.begin(), payload.end());
        last = payload;
    }
    EXPECT_EQ(expected - 1, c.fragments);
    EXPECT_EQ(joined, message);
    EXPECT_EQ(copies > 0, c.copies > 0);
    const auto s = stats(0);
    EXPECT_EQ(s.fragments_sent, c.fragments);
    EXPECT_EQ(s.copies_sent, copies);
    EXPECT_EQ(s.send_failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, flow_batch,
                         ::testing::Values(batch_case{"one", 1, 0}, batch_case{"exactly_one_batch", NETSTREAM_FLOW_BATCH, 0},
                                           batch_case{"one_over", NETSTREAM_FLOW_BATCH + 1, 0},
                                           batch_case{"two_and_a_part", 2 * NETSTREAM_FLOW_BATCH + 5, 0},
                                           batch_case{"with_copies", 2 * NETSTREAM_FLOW_BATCH + 5, 2}),
                         [](const ::testing::TestParamInfo<batch_case>& i) { return std::string(i.param.name); });

// A writer sends a message itself while nothing waits for the channel's
// thread; otherwise the thread sends it. Messages written from the
// channel's start (queued while the thread calibrates, then sent by
// whichever path is free), one written while another writer is held inside
// its own send (it waits for the thread) with one written the moment that
// send returns (the thread has yet to send the queued one), and messages
// written one at a time (by the writer) arrive whole, once and in the order
// written, every fragment of each in sequence.
TEST_F(flow_test, messages_keep_their_order_whether_the_writer_or_the_thread_sends_them)
{
    make(flow(0, 0), flow(1, 0));
    // One to three fragments each, the last one short.
    auto message = [](size_t k) { return pattern((k % 3) * NETSTREAM_FLOW_MAX_FRAGMENT + 100 + k, static_cast<uint32_t>(k)); };
    constexpr size_t rounds = 20, total = 100;
    size_t k = 0;
    for (; k < 40; ++k) {
        ASSERT_EQ(send(0, message(k)), netresult_ok);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (size_t round = 0; round < rounds; ++round, k += 3) {
        ASSERT_TRUE(wait_for([&] { return stats(0).messages_sent == k; }, hang_ms)) << stats(0).messages_sent;
        // A second writer sends message k itself and is held in the send.
        std::mutex gate;
        std::unique_lock<std::mutex> closed(gate);
        std::atomic<bool> held{false}, returned{false};
        const std::thread::id main = std::this_thread::get_id();
        hold_sends([&] {
            if (std::this_thread::get_id() != main && !held.exchange(true))
                std::lock_guard<std::mutex> wait(gate);
        });
        std::thread other([&] {
            EXPECT_EQ(send(0, message(k)), netresult_ok);
            returned = true;
        });
        ASSERT_TRUE(wait_for([&] { return held.load(); }, hang_ms));
        ASSERT_EQ(send(0, message(k + 1)), netresult_ok);
        closed.unlock();
        while (!returned.load())
            std::this_thread::yield();
        ASSERT_EQ(send(0, message(k + 2)), netresult_ok);
        other.join();
        ASSERT_TRUE(wait_for([&] { return stats(0).messages_sent == k + 3; }, hang_ms)) << stats(0).messages_sent;
        hold_sends(nullptr);
    }
    for (; k < total; ++k) {
        ASSERT_EQ(send(0, message(k)), netresult_ok);
        ASSERT_TRUE(wait_for([&] { return stats(0).messages_sent == k + 1; }, hang_ms)) << k;
    }
    ASSERT_TRUE(wait_delivered(1, total, hang_ms));
    {
        std::lock_guard<std::mutex> guard(sides_[1].lock);
        ASSERT_EQ(sides_[1].delivered.size(), total);
        for (size_t i = 0; i < total; ++i)
            EXPECT_EQ(sides_[1].delivered[i], message(i)) << i;
    }
    {
        uint64_t expected = 1;
        for (const opened_datagram& d : opened_sent()) {
            if (!(d.h.flags & NETSTREAM_FLOW_CONTROL)) {
                EXPECT_EQ(d.h.sequence, expected++);
            }
        }
    }
    const auto s = stats(0);
    EXPECT_EQ(s.messages_sent, total);
    // The held writer sent its message itself, and so did the writer of
    // the messages one at a time (the thread's own rare passes may take one
    // now and then); the message written while it was held went through
    // the thread.
    EXPECT_GE(s.messages_by_writers, rounds);
    EXPECT_LE(s.messages_by_writers, total - rounds);
    EXPECT_EQ(s.send_failures, 0u);
}

// Pacing whatever the machine: every channel made while it lives paces with
// that minimum sleep (and that frame budget, unless 0), whether or not its
// sleeper would calibrate and however long sending takes.
struct forced_pacing {
    forced_pacing(uint64_t min_sleep_ns, uint64_t budget_ns) { netstream_flow_set_pacing(min_sleep_ns, budget_ns); }
    ~forced_pacing() { netstream_flow_set_pacing(0, 0); }
};

// The references a channel holds to a counted block between the first and
// the second group of a message paced with a minimum sleep of 50 us and a
// budget of 1 s: one for the rest of the message, one per fragment of the
// first group that lies wholly in the block (kept for resends). The message
// is head bytes, the block's body bytes, then tail bytes.
// The references to the block a paced message's fragments [first, end) keep
// for resends: those that lie wholly in the block.
uint64_t block_fragments(size_t head, size_t body, uint64_t first, uint64_t end)
{
    const uint64_t c = NETSTREAM_FLOW_MAX_FRAGMENT;
    uint64_t kept = 0;
    for (uint64_t j = first; j < end; ++j)
        kept += j * c >= head && (j + 1) * c <= head + body;
    return kept;
}

// The pacing groups of a message of head + body + tail bytes: the first is
// fragments [0, group], each later one the next `group` fragments.
uint64_t pacing_group(size_t head, size_t body, size_t tail)
{
    const uint64_t c = NETSTREAM_FLOW_MAX_FRAGMENT;
    const uint64_t fragments = (head + body + tail + c - 1) / c;
    uint64_t sleep = 0, group = 0;
    netstream_flow_pacing_plan(fragments, 1000 * ms, 50000, &sleep, &group);
    EXPECT_GT(group, 0u) << "not paced";
    return group;
}

// What one channel holds of the block once it sent its first group: the
// message in progress, and the first group's fragments kept for resends.
uint64_t refs_of_one_channel(size_t head, size_t body, size_t tail)
{
    return 1 + block_fragments(head, body, 0, pacing_group(head, body, tail) + 1);
}

// Both channels of the pair stream paced frames at once: the pacer they
// share sends the groups of the two sides' messages between each other's,
// every frame arrives whole and in order; once a channel is gone, nothing
// more of a message it had in progress leaves.
TEST_F(flow_test, the_shared_pacer_serves_two_channels_side_by_side_and_stops_at_a_close)
{
    forced_pacing pacing(50000, 0);
    make(flow(0), flow(1));
    constexpr size_t frames = 30;
    // Both streams' frames fall due at the same times, so their paced
    // messages overlap however late either thread starts.
    const uint64_t start = nettime_mono_ns() + 20 * ms;
    std::thread other([&] { stream(0, frames, 33333333ull, 1, start); });
    stream(0, frames, 33333333ull, 0, start);
    other.join();
    for (int i : {0, 1}) {
        ASSERT_TRUE(wait_delivered(i, frames, hang_ms)) << i;
        std::lock_guard<std::mutex> guard(sides_[i].lock);
        ASSERT_EQ(sides_[i].delivered.size(), frames);
        for (size_t k = 0; k < frames; ++k)
            EXPECT_EQ(sides_[i].delivered[k], frame(k)) << "side " << i << ", frame " << k;
    }

    // Each side's send calls of data: time, message and thread.
    struct call {
        uint64_t at_ns;
        uint16_t message;
        std::thread::id by;
    };
    auto calls_of = [&](int i) {
        std::vector<call> out;
        std::lock_guard<std::mutex> guard(sides_[i].lock);
        size_t at = 0;
        for (uint64_t n : sides_[i].send_calls) {
            const sent_datagram& d = sides_[i].sent[at];
            netstream_segment_header h;
            std::vector<uint8_t> payload;
            EXPECT_TRUE(i == 0 ? open(d.bytes, &h, &payload) : open(d.bytes, &h, &payload, 5, 9));
            netstream_flow_fields f{};
            netstream_flow_fields_get(&h, &f);
            if (!(h.flags & NETSTREAM_FLOW_CONTROL))
                out.push_back({d.at_ns, f.message, d.by});
            at += n;
        }
        return out;
    };
    const std::vector<call> zero = calls_of(0), one = calls_of(1);
    // The pacer is the one thread that sent messages of both channels.
    std::set<std::thread::id> senders_of_one;
    for (const call& c : one)
        senders_of_one.insert(c.by);
    size_t spread = 0, shared = 0;
    for (uint16_t m = 1; m <= frames; ++m) {
        std::vector<call> paced;
        for (const call& c : zero)
            if (c.message == m && senders_of_one.count(c.by) && c.by != std::this_thread::get_id())
                paced.push_back(c);
        if (paced.size() < 2)
            continue;
        ++spread;
        const std::thread::id pacer = paced[0].by;
        shared += std::any_of(one.begin(), one.end(), [&](const call& c) {
            return c.by == pacer && c.at_ns > paced.front().at_ns && c.at_ns < paced.back().at_ns;
        });
    }
    ASSERT_GT(spread, 0u) << "no message was paced";
    EXPECT_GT(shared, 0u) << "of " << spread << " paced messages, none had the other side's groups between its own";

    // A key frame of 71 fragments is paced over most of a frame interval.
    ASSERT_EQ(send(0, frame(0), true), netresult_ok);
    drop(&sides_[0]);
    size_t sent = 0;
    {
        std::lock_guard<std::mutex> guard(sides_[0].lock);
        sent = sides_[0].sent.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> guard(sides_[0].lock);
    EXPECT_EQ(sides_[0].sent.size(), sent);
}

// A message in parts whose middle is a counted block: the pacer sends its
// later groups after the writer overwrote its own bytes and let go of the
// block, on both channels, and each delivers the message as it was sent;
// resends, whose bytes the channel keeps by reference too, repeat them
// exactly. The block goes with the last channel that kept it. Fragments of
// 1408 bytes start inside the head, the block and the tail.
TEST_F(flow_test, a_paced_message_in_parts_arrives_intact_after_the_writer_let_go)
{
    forced_pacing pacing(50000, 1000 * ms);
    make(flow(0), flow(1));
    struct layout {
        size_t head, body, tail;
    };
    const layout cases[] = {{141, 50000, 2}, {1500, 30000, 3000}};
    std::vector<std::vector<uint8_t>> wholes;
    std::vector<netshare*> observers;
    for (uint32_t k = 0; k < 2; ++k) {
        const layout& c = cases[k];
        std::vector<uint8_t> head = pattern(c.head, 10 + k), tail = pattern(c.tail, 20 + k);
        const std::vector<uint8_t> body = pattern(c.body, 30 + k);
        std::vector<uint8_t> whole = head;
        whole.insert(whole.end(), body.begin(), body.end());
        whole.insert(whole.end(), tail.begin(), tail.end());
        wholes.push_back(whole);
        netshare* block = netshare_copy(body.data(), body.size());
        ASSERT_NE(block, nullptr);
        observers.push_back(netshare_ref(block));
        const std::vector<netshare_part> parts = {
            {head.data(), head.size(), nullptr}, {netshare_data(block), body.size(), block}, {tail.data(), tail.size(), nullptr}};

        close_gate();
        ASSERT_EQ(send_parts(0, parts), netresult_ok);
        ASSERT_EQ(send_parts(1, parts), netresult_ok);
        // Neither message can end: once each channel sent its first group
        // (the writer itself), it holds the block for what it has still to
        // send and what it keeps for resends. The one pacer may have begun
        // one channel's second group when its time came: it keeps that
        // group's fragments and then waits at the gate, so it holds those
        // too, however long the test took to look.
        const uint64_t held = 2 + 2 * refs_of_one_channel(c.head, c.body, c.tail);
        const uint64_t group = pacing_group(c.head, c.body, c.tail);
        const uint64_t second = block_fragments(c.head, c.body, group + 1, 2 * group + 1);
        EXPECT_TRUE(wait_for(
            [&] {
                const uint64_t refs = netshare_refs(block);
                return refs == held || refs == held + second;
            },
            hang_ms))
            << "layout " << k << ": " << netshare_refs(block) << " references, not " << held << " or "
            << held + second;
        std::fill(head.begin(), head.end(), 0xEE);
        std::fill(tail.begin(), tail.end(), 0xEE);
        netshare_release(&block);
        open_gate();

        for (int i : {0, 1}) {
            ASSERT_TRUE(wait_delivered(i, k + 1, hang_ms)) << "side " << i << ", layout " << k;
            std::lock_guard<std::mutex> guard(sides_[i].lock);
            EXPECT_EQ(sides_[i].delivered.back(), whole) << "side " << i << ", layout " << k;
        }
    }

    // Side 1 asks side 0 for both messages again.
    ASSERT_TRUE(wait_for([&] { return stats(0).messages_sent == 2; }, hang_ms));
    const uint64_t fragments = stats(0).fragments_sent;
    receive(0, {forge(ranges_header(1, static_cast<uint16_t>(fragments)), {}, 5, 9)});
    ASSERT_TRUE(wait_for([&] { return stats(0).fragments_resent >= fragments; }, hang_ms)) << stats(0).fragments_resent;
    const std::vector<opened_datagram> sent = opened_sent();
    {
        uint64_t checked = 0;
        for (const opened_datagram& d : sent) {
            if (!(d.h.flags & NETSTREAM_FLOW_RESEND))
                continue;
            netstream_flow_fields f{};
            netstream_flow_fields_get(&d.h, &f);
            ASSERT_TRUE(f.message == 1 || f.message == 2) << f.message;
            const std::vector<uint8_t>& whole = wholes[f.message - 1];
            const size_t at = static_cast<size_t>(f.index) * NETSTREAM_FLOW_MAX_FRAGMENT;
            ASSERT_LT(at, whole.size());
            const size_t n = std::min<size_t>(NETSTREAM_FLOW_MAX_FRAGMENT, whole.size() - at);
            EXPECT_EQ(d.payload, std::vector<uint8_t>(whole.begin() + at, whole.begin() + at + n))
                << "message " << f.message << ", fragment " << f.index;
            ++checked;
        }
        EXPECT_GE(checked, fragments);
    }
    // The later groups left after the writer's call: fragments of side 0
    // went out on another thread.
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const opened_datagram& d) {
        return !(d.h.flags & NETSTREAM_FLOW_CONTROL) && d.by != std::this_thread::get_id();
    }));
    drop(&sides_[0]);
    drop(&sides_[1]);
    for (netshare*& b : observers) {
        EXPECT_EQ(netshare_refs(b), 1u);
        netshare_release(&b);
    }
}

// A channel that goes while its paced message is in progress gives back
// its reference to the message's counted block (LSan sees one it kept).
TEST_F(flow_test, a_close_in_the_middle_of_a_paced_message_gives_its_block_back)
{
    forced_pacing pacing(50000, 1000 * ms);
    make(flow(0), flow(1));
    // Ten fragments: a group of four, then long sleeps between the rest.
    const std::vector<uint8_t> body = pattern(10 * NETSTREAM_FLOW_MAX_FRAGMENT - 100, 4);
    netshare* block = netshare_copy(body.data(), body.size());
    ASSERT_NE(block, nullptr);
    close_gate();
    ASSERT_EQ(send_parts(0, {{netshare_data(block), body.size(), block}}), netresult_ok);
    // The first group sent, or the second's fragments kept too when the
    // pacer's time for it came before the test looked (it then waits at the
    // gate).
    const uint64_t held = 1 + refs_of_one_channel(0, body.size(), 0);
    const uint64_t group = pacing_group(0, body.size(), 0);
    const uint64_t second = block_fragments(0, body.size(), group + 1, 2 * group + 1);
    EXPECT_TRUE(wait_for(
        [&] {
            const uint64_t refs = netshare_refs(block);
            return refs == held || refs == held + second;
        },
        hang_ms))
        << netshare_refs(block) << " references, not " << held << " or " << held + second;
    open_gate();
    drop(&sides_[0]);
    EXPECT_EQ(netshare_refs(block), 1u);
    netshare_release(&block);
}

// The flow receivers' clock, moved by the test: every reading moves it on by
// a tenth of a millisecond, and a test may skip it forward.
struct hand_clock {
    static inline std::atomic<uint64_t> now{1000 * ms};
    static uint64_t read(void*) { return now.fetch_add(ms / 10); }
    hand_clock() { netstream_flow_set_receive_clock(read, nullptr); }
    ~hand_clock() { netstream_flow_set_receive_clock(nullptr, nullptr); }
    static void skip(uint64_t ns) { now.fetch_add(ns); }
};

TEST_F(flow_test, a_shrinking_budget_gives_up_every_message_in_progress_and_signals_loss)
{
    wired_ = false;
    hand_clock clock;
    make(flow(0, 0), flow(1, 0));
    const auto piece = pattern(1000, 3);
    auto fragment0 = [&](uint16_t message) {
        netstream_segment_header h{};
        h.sequence = 2ull * message - 1;
        const netstream_flow_fields f{0, 2, message};
        netstream_flow_fields_set(&h, &f);
        return forge(h, piece);
    };
    // Messages 1..55 arrive in one run and each lacks its second fragment:
    // the fast arrivals raise the budget to the slot count (60)...
    std::vector<std::vector<uint8_t>> burst;
    for (uint16_t m = 1; m <= 55; ++m)
        burst.push_back(fragment0(m));
    receive(1, burst);
    EXPECT_EQ(stats(1).slots_in_use, 55u);
    EXPECT_EQ(stats(1).slot_budget, 60u);
    // ...then two slow ones bring it below the messages in progress.
    hand_clock::skip(300 * ms);
    receive(1, {fragment0(56)});
    hand_clock::skip(300 * ms);
    receive(1, {fragment0(57)});
    const auto s = stats(1);
    EXPECT_LT(s.slot_budget, 56u);
    EXPECT_GE(s.messages_given_up, 56u);
    EXPECT_LE(s.slots_in_use, 1u);
    EXPECT_EQ(s.loss_signals_sent, 1u);
    std::lock_guard<std::mutex> guard(sides_[1].lock);
    EXPECT_TRUE(sides_[1].delivered.empty());
}

TEST_F(flow_test, a_refused_advice_ends_the_sending_thread)
{
    wired_ = false;
    make(flow(0), flow(1));
    sides_[0].refuse_code = netstream_channel_rate_advice;
    // A loss signal lowers the rate; its advice is refused.
    netstream_segment_header loss{};
    loss.flags = NETSTREAM_FLOW_LOSS;
    receive(0, {forge(loss, {}, 5, 9)});
    EXPECT_TRUE(wait_for([&] {
        uint64_t n = 10;
        auto m = pattern(10, 1);
        return netstream_channel_send(sides_[0].handle, netstream_channel_flow, 0, m.data(), &n) == netresult_no;
    }, 3000));
    EXPECT_EQ(stats(0).advice_reports, 1u);
}

TEST_F(flow_test, bad_input_answers_a_status)
{
    wired_ = false;
    make(flow(0), flow(1));
    netstream_flow_stats s;
    EXPECT_EQ(netstream_flow_get_stats(sides_[0].handle, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_flow_get_stats(0, &s), netresult_refused);
    EXPECT_FALSE(netstream_flow_calibrate_sleep(nullptr, nullptr));

    // Fragments that cannot belong to a message: number 0, count 0, index
    // past the count, a sequence below its index, an absurd count, a message
    // that would end past the last sequence, an empty fragment.
    const struct {
        uint64_t sequence;
        uint32_t index, count;
        uint16_t message;
    } bad[] = {{1, 0, 1, 0}, {1, 0, 0, 1}, {5, 3, 3, 1}, {2, 2, 4, 1}, {1, 0, NETSTREAM_FLOW_MAX_FRAGMENTS + 1, 1},
               {UINT64_MAX, 0, 5, 1}};
    std::vector<std::vector<uint8_t>> run;
    for (const auto& b : bad) {
        netstream_segment_header h{};
        h.sequence = b.sequence;
        const netstream_flow_fields f{b.index, b.count, b.message};
        netstream_flow_fields_set(&h, &f);
        run.push_back(forge(h, {1, 2, 3}));
    }
    netstream_segment_header empty{};
    empty.sequence = 1;
    const netstream_flow_fields one{0, 1, 1};
    netstream_flow_fields_set(&empty, &one);
    run.push_back(forge(empty, {}));
    run.push_back(std::vector<uint8_t>(20, 0));
    run.push_back(std::vector<uint8_t>(1456, 0));
    receive(1, run);
    EXPECT_EQ(stats(1).fragments_ignored, 7u);
    EXPECT_EQ(stats(1).datagrams_dropped, 2u);
    // A fragment far ahead of anything received: the gap before it is asked
    // for in a bounded number of pieces, not one per 65535 sequences.
    netstream_segment_header far{};
    far.sequence = 1ull << 60;
    const netstream_flow_fields ff{0, 2, 7};
    netstream_flow_fields_set(&far, &ff);
    receive(1, {forge(far, {1, 2, 3})});
    EXPECT_EQ(stats(1).ranges_sent, NETSTREAM_FLOW_MAX_REQUEST_PIECES);
    EXPECT_EQ(stats(1).loss_signals_sent, 1u);
    // A range request for nothing that was ever sent resends nothing.
    receive(0, {forge(ranges_header(UINT64_MAX - 2, 65535), {}, 5, 9)});
    EXPECT_TRUE(wait_for([&] { return stats(0).resends_refused > 0; }, hang_ms));
    EXPECT_EQ(stats(0).fragments_resent, 0u);
    std::lock_guard<std::mutex> guard(sides_[1].lock);
    EXPECT_TRUE(sides_[1].delivered.empty());
}
