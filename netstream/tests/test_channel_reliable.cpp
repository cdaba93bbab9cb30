// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "reliable_fixture.h"
#include "runtime_fixture.h"

using namespace relfix;

namespace {

constexpr uint32_t R = netstream_channel_reliable;
// How long a test waits for what must happen before calling it a hang: for
// a machine many times slower than a quiet one, never a measure of speed.
constexpr uint64_t hang_ms = 120000;

class reliable_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(nethandle_tables_create(), netresult_ok);
        netxid_from_str(&sched_, NETSTREAM_CHANNEL_SCHEDULER);
        ASSERT_EQ(netsched_create(&sched_), 0);
        install_clock();
        netstream_reliable_set_goback(netstream_reliable_goback_onward);
    }
    void TearDown() override
    {
        if (p_)
            p_->finish();
        p_.reset();
        remove_clock();
        nethandle_tables_destroy();
        netsched_destroy(&sched_);
    }

    chan_pair& make(uint16_t a_id = 5, uint16_t b_id = 9)
    {
        p_ = std::make_unique<chan_pair>(a_id, b_id);
        return *p_;
    }

    // Opens the chan_pair and waits until both sides are connected.
    static void connect(chan_pair& p)
    {
        ASSERT_TRUE(p.open());
        ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).state == 4 && info_of(p.b.handle).state == 4; }, hang_ms));
    }

    // Writes data from one side and waits until the other has it all.
    static void transfer(side& from, side& to, const std::vector<uint8_t>& data)
    {
        ASSERT_TRUE(write_all(from.handle, data.data(), data.size()));
        ASSERT_TRUE(wait_for([&] { return to.received_bytes.load() >= data.size(); }, hang_ms))
            << "delivered " << to.received_bytes.load() << " of " << data.size();
        std::lock_guard<std::mutex> g(to.lock);
        ASSERT_EQ(to.received.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), to.received.begin()));
    }

    netxid sched_{};
    netruntime_for_tests runtime_;
    std::unique_ptr<chan_pair> p_;
};

// Sum of the u64 byte counts that events `code` (1 acknowledged, 2
// delivered) carried so far.
uint64_t reported_bytes(side& s, uint32_t code)
{
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t total = 0;
    for (size_t i = 0; i < s.events.size(); ++i) {
        uint64_t n = 0;
        if (s.events[i].first == code && s.payloads[i].size() == sizeof n) {
            std::memcpy(&n, s.payloads[i].data(), sizeof n);
            total += n;
        }
    }
    return total;
}

// What an owner saw: connected first, then byte-count events `code` only
// (each a non-zero u64) adding up to total, then exactly `tail`.
void expect_connected_then_bytes(side& s, uint32_t code, uint64_t total, const std::vector<uint32_t>& tail = {})
{
    const std::vector<uint32_t> c = s.codes();
    ASSERT_GE(c.size(), 1 + tail.size());
    EXPECT_EQ(c.front(), uint32_t(netstream_channel_connected));
    const size_t end = c.size() - tail.size();
    for (size_t i = 1; i < end; ++i)
        EXPECT_EQ(c[i], code) << "event " << i;
    EXPECT_EQ(std::vector<uint32_t>(c.begin() + static_cast<std::ptrdiff_t>(end), c.end()), tail);
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t sum = 0;
    for (size_t i = 1; i < end; ++i) {
        uint64_t n = 0;
        ASSERT_EQ(s.payloads[i].size(), sizeof n) << "event " << i;
        std::memcpy(&n, s.payloads[i].data(), sizeof n);
        EXPECT_GT(n, 0u) << "event " << i;
        sum += n;
    }
    EXPECT_EQ(sum, total);
}

// Data segments (with payload) that a tap saw, in order.
std::vector<tapped> data_segments(wire& l)
{
    std::vector<tapped> out;
    for (const auto& t : l.snapshot())
        if (t.payload > 0)
            out.push_back(t);
    return out;
}

TEST_F(reliable_test, handshake_connects_both_sides_and_refuses_wrong_side_calls)
{
    chan_pair& p = make();
    p.enable_tap(&p.ab, p.pb);
    p.enable_tap(&p.ba, p.pa);
    ASSERT_TRUE(p.create());
    EXPECT_EQ(info_of(p.a.handle).state, 1u);

    // The answerer cannot connect, the initiator cannot accept.
    EXPECT_EQ(netstream_channel_connect(p.b.handle, R), netresult_busy);
    EXPECT_EQ(netstream_channel_accept(p.a.handle, R), netresult_busy);
    EXPECT_EQ(info_of(p.b.handle).state, 1u);
    // Nothing to write before the channel is connected.
    uint64_t n = 10;
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, "0123456789", &n), netresult_no);
    EXPECT_EQ(n, 0u);

    // On a clock that stands still the handshake is never resent by its
    // timer, however long a loaded machine takes to carry it: a resent
    // handshake gives no round-trip sample (its answer could be to either).
    freeze_clock();
    connect(p);
    thaw_clock();
    EXPECT_EQ(netstream_channel_connect(p.a.handle, R), netresult_no);
    EXPECT_EQ(netstream_channel_accept(p.b.handle, R), netresult_no);
    EXPECT_TRUE(p.a.has_event(netstream_channel_connected));
    EXPECT_TRUE(p.b.has_event(netstream_channel_connected));

    const auto ia = info_of(p.a.handle), ib = info_of(p.b.handle);
    EXPECT_EQ(ia.expected, p.pb.initial_sequence + 1);
    EXPECT_EQ(ib.expected, p.pa.initial_sequence + 1);
    EXPECT_EQ(ia.highest_acked, p.pa.initial_sequence);
    EXPECT_EQ(ib.highest_acked, p.pb.initial_sequence);
    EXPECT_GE(ia.smoothed_rtt_ms, 0);

    // On the wire: a connect request (value 1) at the initiator's first
    // sequence, a reply (value 1) at the answerer's.
    bool request = false, reply = false;
    for (const auto& t : p.ab.snapshot()) {
        netstream_reliable_fields f;
        netstream_reliable_fields_get(&t.h, &f);
        if (t.h.flags & NETSTREAM_RELIABLE_CONNECT)
            request = t.h.sequence == p.pa.initial_sequence && f.value == 1;
    }
    for (const auto& t : p.ba.snapshot()) {
        netstream_reliable_fields f;
        netstream_reliable_fields_get(&t.h, &f);
        if (t.h.flags & NETSTREAM_RELIABLE_REPLY)
            reply = t.h.sequence == p.pb.initial_sequence && f.value == 1;
    }
    EXPECT_TRUE(request);
    EXPECT_TRUE(reply);
}

TEST_F(reliable_test, carries_bytes_exactly_both_ways_at_once)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    const auto to_b = pattern(3 << 20, 1);
    const auto to_a = pattern((2 << 20) + 777, 2);
    std::thread other([&] { ASSERT_TRUE(write_all(p.b.handle, to_a.data(), to_a.size())); });
    transfer(p.a, p.b, to_b);
    other.join();
    ASSERT_TRUE(wait_for([&] { return p.a.received_bytes.load() >= to_a.size(); }, hang_ms));
    std::lock_guard<std::mutex> g(p.a.lock);
    EXPECT_TRUE(p.a.received == to_a);
}

// Loss, delay, reordering and duplication between the two, seeded so every
// run sees the same fates.
struct impairment_case {
    const char* name;
    netimpair_config cfg;
    uint32_t size;
};

class reliable_impaired : public reliable_test, public ::testing::WithParamInterface<impairment_case> {};

TEST_P(reliable_impaired, carries_bytes_exactly)
{
    const impairment_case& c = GetParam();
    chan_pair& p = make();
    p.pa.flags |= NETSTREAM_CHANNEL_REPORT_ACKED | NETSTREAM_CHANNEL_REPORT_DELIVERED;
    p.pb.flags |= NETSTREAM_CHANNEL_REPORT_ACKED | NETSTREAM_CHANNEL_REPORT_DELIVERED;
    p.enable_tap(&p.ba, p.pa);
    netimpair_config back = c.cfg;
    back.seed ^= 0x5555;
    ASSERT_TRUE(p.create(&c.cfg, &back));
    connect(p);
    const auto data = pattern(c.size, 7);
    transfer(p.a, p.b, data);
    const auto ia = info_of(p.a.handle);
    const auto ib = info_of(p.b.handle);
    if (c.cfg.drop_permille > 0) {
        EXPECT_GT(ia.resent, 0u);
        EXPECT_GT(ib.sent_missing + ib.sent_gobacks, 0u);
    }
    if (c.cfg.duplicate_permille >= 100) {
        EXPECT_GT(ib.received_duplicates, 0u);
    }
    EXPECT_EQ(ib.delivered_bytes, data.size());

    // The owners hear of every byte exactly once, however often it was sent:
    // the sender through acknowledged bytes, the receiver through delivered
    // bytes, each after its connected event. Neither hears the other's kind
    // (b sends no payload, a receives none).
    ASSERT_TRUE(wait_for([&] { return reported_bytes(p.a, netstream_channel_acked_bytes) >= data.size(); }, hang_ms))
        << "acknowledged " << reported_bytes(p.a, netstream_channel_acked_bytes) << " of " << data.size();
    expect_connected_then_bytes(p.a, netstream_channel_acked_bytes, data.size());
    expect_connected_then_bytes(p.b, netstream_channel_delivered_bytes, data.size());
}

INSTANTIATE_TEST_SUITE_P(
    cases, reliable_impaired,
    ::testing::Values(impairment_case{"loss1", {11, 2, 10, 0, 0, 0, 0}, 2 << 20},
                      impairment_case{"loss5_delay10_reorder", {12, 10, 50, 0, 50, 8, 0}, 512 << 10},
                      impairment_case{"duplicates_and_reorder", {13, 1, 0, 100, 100, 16, 0}, 1 << 20},
                      impairment_case{"loss15", {14, 3, 150, 10, 20, 4, 0}, 128 << 10}),
    [](const ::testing::TestParamInfo<impairment_case>& i) { return std::string(i.param.name); });

TEST_F(reliable_test, write_is_cut_into_segments_and_the_first_window_is_one_segment)
{
    chan_pair& p = make();
    p.enable_tap(&p.ab, p.pb);
    p.enable_tap(&p.ba, p.pa);
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(3000, 3);
    transfer(p.a, p.b, data);

    const auto segs = data_segments(p.ab);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].payload, 1408u);
    EXPECT_EQ(segs[1].payload, 1408u);
    EXPECT_EQ(segs[2].payload, 184u);
    EXPECT_EQ(segs[1].h.sequence, segs[0].h.sequence + 1);
    // With a congestion window of one segment the second one waits for the
    // acknowledgement of the first.
    bool acked_between = false;
    for (const auto& t : p.ba.snapshot())
        if ((t.h.flags & NETSTREAM_RELIABLE_ACK) && t.at_ms >= segs[0].at_ms && t.at_ms <= segs[1].at_ms) {
            netstream_reliable_fields f;
            netstream_reliable_fields_get(&t.h, &f);
            acked_between = acked_between || f.control >= segs[0].h.sequence;
        }
    EXPECT_TRUE(acked_between);
    // Acknowledgements carry the free receive space with them.
    for (const auto& t : p.ba.snapshot()) {
        if (t.h.flags & NETSTREAM_RELIABLE_ACK) {
            EXPECT_TRUE(t.h.flags & NETSTREAM_RELIABLE_WINDOW);
        }
    }
}

// Drops the first transmission of the data segments whose place in the
// stream (0-based) is in `places`.
void drop_places(chan_pair& p, std::set<uint64_t> places)
{
    auto first = std::make_shared<uint64_t>(0);
    auto done = std::make_shared<std::set<uint64_t>>();
    std::lock_guard<std::mutex> g(p.ab.tap_lock);
    p.ab.drop_if = [first, done, places](const netstream_segment_header& h, size_t n) {
        if (n == 0)
            return false;
        if (*first == 0)
            *first = h.sequence;
        const uint64_t place = h.sequence - *first;
        if (places.count(place) && !done->count(place)) {
            done->insert(place);
            return true;
        }
        return false;
    };
}

// What the receiver asked for to repair a transfer, and what the sender's
// timer repaired without being asked.
struct repairs {
    uint64_t first = 0;                // sequence of the transfer's first data segment
    std::set<uint64_t> missing;        // sequences asked for one by one
    std::vector<uint64_t> gobacks;     // go-back sequences, in the order asked
    uint64_t missing_before_goback = 0;
    uint64_t by_timer = 0;             // segments resent because their time-out passed
};

// Carries 200 full segments from a to b, dropping the first transmission of
// those at `places`. The time-out is the longest a channel takes, so the
// receiver asks for a gap as soon as a later segment shows it, long before a
// timer would resend. A loaded machine may still hold the receiving side up
// for longer than that (it did, for more than 8 s): the timer then repairs
// a segment before the receiver has seen its gap, and no request for it is
// sent. What the timer repaired is counted, so the tests check the requests
// in full when it repaired nothing, and otherwise that the requests and the
// timer together account for the lost segments.
repairs transfer_with_losses(chan_pair& p, const std::set<uint64_t>& places, uint8_t seed)
{
    repairs r;
    p.pa.send_buffer = p.pb.receive_buffer = 4 << 20;
    p.pa.min_rto_ms = 8000;
    p.pa.max_rto_ms = 8010;
    p.enable_tap(&p.ab, p.pb);
    p.enable_tap(&p.ba, p.pa);
    EXPECT_TRUE(p.create());
    EXPECT_TRUE(p.open());
    EXPECT_TRUE(wait_for([&] { return info_of(p.a.handle).state == 4 && info_of(p.b.handle).state == 4; }, hang_ms));
    const uint64_t timer_before = info_of(p.a.handle).resent_by_timer;
    drop_places(p, places);
    const auto data = pattern(200 * 1408, seed);
    EXPECT_TRUE(write_all(p.a.handle, data.data(), data.size()));
    EXPECT_TRUE(wait_for([&] { return p.b.received_bytes.load() >= data.size(); }, hang_ms))
        << "delivered " << p.b.received_bytes.load() << " of " << data.size();
    {
        std::lock_guard<std::mutex> g(p.b.lock);
        EXPECT_TRUE(p.b.received == data);
    }
    r.by_timer = info_of(p.a.handle).resent_by_timer - timer_before;
    r.first = data_segments(p.ab).front().h.sequence;
    for (const auto& t : p.ba.snapshot()) {
        netstream_reliable_fields f;
        netstream_reliable_fields_get(&t.h, &f);
        if (t.h.flags & NETSTREAM_RELIABLE_MISSING) {
            r.missing.insert(f.control);
            if (r.gobacks.empty())
                ++r.missing_before_goback;
        }
        if (t.h.flags & NETSTREAM_RELIABLE_GOBACK)
            r.gobacks.push_back(f.control);
    }
    return r;
}

std::set<uint64_t> sequences_at(const repairs& r, const std::set<uint64_t>& places)
{
    std::set<uint64_t> out;
    for (uint64_t place : places)
        out.insert(r.first + place);
    return out;
}

// Lost segments that are not in a run of eight are asked for one by one:
// each exactly once when no timer repaired any, and never by a go-back.
void expect_asked_one_by_one(const repairs& r, const std::set<uint64_t>& places)
{
    const std::set<uint64_t> lost = sequences_at(r, places);
    EXPECT_TRUE(r.gobacks.empty());
    if (r.by_timer == 0) {
        EXPECT_EQ(r.missing, lost);
        return;
    }
    EXPECT_TRUE(std::includes(lost.begin(), lost.end(), r.missing.begin(), r.missing.end()));
    EXPECT_GE(r.missing.size() + r.by_timer, lost.size());
}

TEST_F(reliable_test, a_few_lost_segments_are_asked_for_one_by_one)
{
    chan_pair& p = make();
    const std::set<uint64_t> places{40, 43, 46};
    expect_asked_one_by_one(transfer_with_losses(p, places, 4), places);
    EXPECT_GE(info_of(p.a.handle).resent, 3u);
}

TEST_F(reliable_test, eight_missing_in_a_row_make_one_go_back_request)
{
    chan_pair& p = make();
    const std::set<uint64_t> places{40, 41, 42, 43, 44, 45, 46, 47};
    const repairs r = transfer_with_losses(p, places, 5);
    const std::set<uint64_t> lost = sequences_at(r, places);
    EXPECT_TRUE(std::includes(lost.begin(), lost.end(), r.missing.begin(), r.missing.end()));
    if (r.by_timer == 0) {
        // The first request for the gap is one go-back from its first
        // sequence, with no missing-segment request before it.
        EXPECT_EQ(r.missing_before_goback, 0u);
        ASSERT_FALSE(r.gobacks.empty());
        EXPECT_EQ(r.gobacks.front(), r.first + 40);
    }
}

TEST_F(reliable_test, seven_missing_in_a_row_are_asked_for_one_by_one)
{
    chan_pair& p = make();
    const std::set<uint64_t> places{40, 41, 42, 43, 44, 45, 46};
    expect_asked_one_by_one(transfer_with_losses(p, places, 6), places);
}

// A burst of 64 lost segments with 20 ms each way. Answering a go-back
// request with everything from its sequence on repairs the burst in a few
// round trips; answering it with the segments up to its sequence alone (one
// segment after a cumulative acknowledgement) repairs one segment per round
// trip, so the receiver asks again for each next sequence until the gap is
// short enough (7) to ask for one by one.
//
// Counted in requests, not timed. A timer resend repairs a segment without
// a request, and a loaded machine that holds a thread up for longer than the
// time-out lets the timer in (at the manager's 1000 ms a stall of a second
// did). The counts allow for it: a timer only leaves the onward answers
// fewer requests, and in the other reading each segment of the burst but
// the last 7 took a go-back of its own or a timer resend. The time-out
// stays short: unacknowledged data ends the channel after 30 s, and a long
// time-out leaves the timer too few tries within them on a starved machine.
TEST_F(reliable_test, go_back_resends_from_its_sequence_onward)
{
    constexpr uint64_t burst_size = 64;
    struct recovery {
        uint64_t ms;             // until every byte was delivered (printed only)
        size_t gobacks;          // distinct sequences the receiver asked a go-back for
        uint64_t timer_resends;  // segments the sender resent because their time-out passed
    };
    auto recover = [&](uint32_t mode) -> recovery {
        netstream_reliable_set_goback(mode);
        chan_pair& p = make();
        p.pa.send_buffer = p.pb.receive_buffer = 8 << 20;
        p.pa.min_rto_ms = 1000; // the manager's default
        p.pa.max_rto_ms = 8010;
        p.enable_tap(&p.ab, p.pb);
        p.enable_tap(&p.ba, p.pa);
        netimpair_config delay{21, 20, 0, 0, 0, 0, 0};
        EXPECT_TRUE(p.create(&delay, &delay));
        connect(p);
        std::set<uint64_t> burst;
        // In the middle of the eighth round (places 127 to 254), so later
        // segments of the same round show the gap to the receiver.
        for (uint64_t i = 150; i < 150 + burst_size; ++i)
            burst.insert(i);
        drop_places(p, burst);
        const auto data = pattern(400 * 1408, 8);
        netstream_reliable_info before{};
        EXPECT_EQ(netstream_reliable_get_info(p.a.handle, &before), netresult_ok);
        const uint64_t start = nettime_mono_ms();
        EXPECT_TRUE(write_all(p.a.handle, data.data(), data.size()));
        EXPECT_TRUE(wait_for([&] { return p.b.received_bytes.load() >= data.size(); }, hang_ms))
            << "delivered " << p.b.received_bytes.load() << " of " << data.size();
        const uint64_t took = nettime_mono_ms() - start;
        {
            std::lock_guard<std::mutex> g(p.b.lock);
            EXPECT_TRUE(p.b.received == data);
        }
        netstream_reliable_info info{};
        EXPECT_EQ(netstream_reliable_get_info(p.a.handle, &info), netresult_ok);
        std::set<uint64_t> asked;
        for (const auto& t : p.ba.snapshot()) {
            netstream_reliable_fields f;
            netstream_reliable_fields_get(&t.h, &f);
            if (t.h.flags & NETSTREAM_RELIABLE_GOBACK)
                asked.insert(f.control);
        }
        p.finish();
        p_.reset();
        return {took, asked.size(), info.resent_by_timer - before.resent_by_timer};
    };
    const recovery onward = recover(netstream_reliable_goback_onward);
    const recovery up_to = recover(netstream_reliable_goback_up_to);
    std::printf("64-segment burst repaired: onward %llu ms after go-backs for %zu sequences (%llu timer resends), "
                "up to the go-back sequence %llu ms after %zu (%llu)\n",
                static_cast<unsigned long long>(onward.ms), onward.gobacks,
                static_cast<unsigned long long>(onward.timer_resends), static_cast<unsigned long long>(up_to.ms),
                up_to.gobacks, static_cast<unsigned long long>(up_to.timer_resends));
    const uint64_t one_by_one = burst_size - 7; // what one segment per request needs
    EXPECT_GE(up_to.gobacks + up_to.timer_resends, one_by_one);
    EXPECT_LT(onward.gobacks, one_by_one) << "an onward answer resent no more than its own sequence";
}

TEST_F(reliable_test, timer_resends_after_the_retransmission_time_out)
{
    chan_pair& p = make();
    p.pa.min_rto_ms = 100;
    p.pa.max_rto_ms = 1000;
    p.enable_tap(&p.ab, p.pb);
    ASSERT_TRUE(p.create());
    // The handshake's round trip, the channel's first time sample, is taken
    // on a clock that stands still: however long a loaded machine takes to
    // carry it, the time-out starts from the channel's minimum.
    freeze_clock();
    connect(p);
    thaw_clock();
    // Everything a sends is lost for a while.
    {
        std::lock_guard<std::mutex> g(p.ab.tap_lock);
        p.ab.drop_if = [](const netstream_segment_header&, size_t n) { return n > 0; };
    }
    const auto data = pattern(100, 9);
    ASSERT_TRUE(write_all(p.a.handle, data.data(), data.size()));
    ASSERT_TRUE(wait_for([&] { return data_segments(p.ab).size() >= 4; }, hang_ms));
    {
        std::lock_guard<std::mutex> g(p.ab.tap_lock);
        p.ab.drop_if = nullptr;
    }
    const auto segs = data_segments(p.ab);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(segs[i].h.sequence, segs[0].h.sequence);
        // A fresh nonce for every resend.
        EXPECT_NE(segs[i].h.nonce, segs[i - 1].h.nonce);
        const uint64_t gap = segs[i].at_ms - segs[i - 1].at_ms;
        EXPECT_GE(gap, 95u);
        EXPECT_LE(gap, 400u);
    }
    ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == data.size(); }, hang_ms));
    EXPECT_GE(info_of(p.a.handle).resent, 3u);
}

// The first acknowledgement after a quiet spell goes at once; one more
// segment within 50 ms of it is acknowledged when the 50 ms are up, unless
// the channel acknowledges every segment at once.
TEST_F(reliable_test, acknowledgements_wait_up_to_50_ms_unless_asked_to_hurry)
{
    for (bool at_once : {false, true}) {
        chan_pair& p = make();
        if (at_once)
            p.pb.flags |= NETSTREAM_CHANNEL_ACK_AT_ONCE;
        p.enable_tap(&p.ab, p.pb);
        p.enable_tap(&p.ba, p.pa);
        ASSERT_TRUE(p.create());
        connect(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // From here on the channels' clock moves only when the test moves
        // it: the times below are the channels' own (where a sends and b
        // acknowledges), however long a loaded machine takes to carry a
        // segment, run a task or hand an acknowledgement back.
        freeze_clock();
        auto all_acked = [&] { return info_of(p.a.handle).highest_acked + 1 == info_of(p.a.handle).next_sequence; };
        const auto first = pattern(500, 10);
        ASSERT_TRUE(write_all(p.a.handle, first.data(), first.size()));
        ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == 500 && all_acked(); }, hang_ms));
        const auto second = pattern(500, 11);
        ASSERT_TRUE(write_all(p.a.handle, second.data(), second.size()));
        ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == 1000; }, hang_ms));
        // A waiting acknowledgement leaves once its 50 ms have passed.
        if (!at_once)
            advance(p, NETSTREAM_RELIABLE_ACK_DELAY_MS);
        ASSERT_TRUE(wait_for(all_acked, hang_ms));
        thaw_clock();
        const auto segs = data_segments(p.ab);
        ASSERT_EQ(segs.size(), 2u);
        auto ack_of = [&](uint64_t seq) -> uint64_t {
            for (const auto& t : p.ba.snapshot()) {
                netstream_reliable_fields f;
                netstream_reliable_fields_get(&t.h, &f);
                if ((t.h.flags & NETSTREAM_RELIABLE_ACK) && f.control >= seq)
                    return t.at_ms;
            }
            return 0;
        };
        const uint64_t ack1 = ack_of(segs[0].h.sequence), ack2 = ack_of(segs[1].h.sequence);
        ASSERT_NE(ack1, 0u);
        ASSERT_NE(ack2, 0u);
        EXPECT_LT(ack1 - segs[0].at_ms, 40u);
        if (at_once) {
            EXPECT_LT(ack2 - segs[1].at_ms, 40u);
        } else {
            EXPECT_GE(ack2 - ack1, 45u);
            EXPECT_LE(ack2 - ack1, 120u);
        }
        p.finish();
        p_.reset();
    }
}

TEST_F(reliable_test, a_duplicate_is_acknowledged_at_once)
{
    chan_pair& p = make();
    p.enable_tap(&p.ba, p.pa);
    ASSERT_TRUE(p.create());
    connect(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // The channels' clock stands still from here: the times below are the
    // channels' own, however long a loaded machine takes to run b's task,
    // and an acknowledgement that waited for its 50 ms would never leave.
    freeze_clock();
    transfer(p.a, p.b, pattern(200, 11));
    const uint64_t seq = info_of(p.b.handle).expected - 1;
    auto acks_of_seq = [&] {
        std::vector<uint64_t> at;
        for (const auto& t : p.ba.snapshot()) {
            netstream_reliable_fields f;
            netstream_reliable_fields_get(&t.h, &f);
            if ((t.h.flags & NETSTREAM_RELIABLE_ACK) && f.control == seq)
                at.push_back(t.at_ms);
        }
        return at;
    };
    ASSERT_TRUE(wait_for([&] { return acks_of_seq().size() == 1; }, hang_ms));
    // The same segment again, right after its acknowledgement: the counter
    // moves by two and the next acknowledgement leaves without the wait.
    const uint64_t injected = test_clock(nullptr);
    ASSERT_EQ(inject(p.b.handle, craft(p.pa, seq, 0, 0, 0, "again")), netresult_ok);
    ASSERT_TRUE(wait_for([&] { return acks_of_seq().size() >= 2; }, hang_ms));
    EXPECT_LT(acks_of_seq()[1] - injected, 25u);
    EXPECT_LT(injected - acks_of_seq()[0], 25u);
    EXPECT_EQ(info_of(p.b.handle).received_duplicates, 1u);
    EXPECT_EQ(p.b.received_bytes.load(), 200u); // delivered once
}

TEST_F(reliable_test, a_refused_delivery_is_kept_and_a_full_receiver_is_probed)
{
    chan_pair& p = make();
    p.pb.receive_buffer = 64 << 10;
    p.enable_tap(&p.ab, p.pb);
    p.enable_tap(&p.ba, p.pa);
    ASSERT_TRUE(p.create());
    connect(p);
    p.b.refuse_data = 1;
    const auto data = pattern(1 << 20, 12);
    std::thread writer([&] { write_all(p.a.handle, data.data(), data.size(), 30000); });

    // The receiver fills up and says so; the sender probes about every
    // 100 ms and sends no data while the window is shut.
    ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).sent_probes >= 3; }, hang_ms));
    const auto before = info_of(p.a.handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto after = info_of(p.a.handle);
    const uint64_t probes = after.sent_probes - before.sent_probes;
    EXPECT_GE(probes, 5u);
    EXPECT_LE(probes, 12u);
    EXPECT_EQ(after.peer_advertised, 0u);
    EXPECT_EQ(after.resent, before.resent);
    EXPECT_GT(info_of(p.b.handle).received_probes, 0u);
    EXPECT_EQ(info_of(p.b.handle).advertised, 0u);
    EXPECT_GT(p.b.refusals.load(), 0u);
    EXPECT_EQ(p.b.received_bytes.load(), 0u);
    EXPECT_EQ(after.state, 4u); // a shut window never ends the channel

    // The receiver takes bytes again: the window reopens, nothing was lost.
    p.b.refuse_data = 0;
    writer.join();
    ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() >= data.size(); }, hang_ms));
    std::lock_guard<std::mutex> g(p.b.lock);
    EXPECT_TRUE(p.b.received == data);
}

TEST_F(reliable_test, a_zero_window_from_the_peer_starts_probes_until_it_opens)
{
    chan_pair& p = make();
    p.enable_tap(&p.ab, p.pb);
    ASSERT_TRUE(p.create());
    connect(p);
    // The peer says its space is gone (a window segment of 0, as any peer
    // may send it), then its answers stop coming for a while.
    p.ba.cut = true;
    ASSERT_EQ(inject(p.a.handle, craft(p.pb, 0, NETSTREAM_RELIABLE_WINDOW, 0, 0)), netresult_ok);
    const auto data = pattern(50000, 13);
    uint64_t n = data.size();
    ASSERT_EQ(netstream_channel_send(p.a.handle, R, 0, data.data(), &n), netresult_ok);
    ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).sent_probes >= 6; }, hang_ms));
    std::vector<uint64_t> at;
    for (const auto& t : p.ab.snapshot())
        if (t.h.flags & NETSTREAM_RELIABLE_PROBE)
            at.push_back(t.at_ms);
    ASSERT_GE(at.size(), 6u);
    // From the second probe on: the first is decided where the window
    // segment is received (here, on the test's thread) and leaves with the
    // channel's next pass, as late as a loaded machine runs it; each later
    // one is decided and sent in one pass of the channel's task.
    for (size_t i = 2; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 95u);
    EXPECT_TRUE(data_segments(p.ab).empty()); // no data into a shut window
    // The peer answers the next probe with its true window: data flows.
    p.ba.cut = false;
    ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == data.size(); }, hang_ms));
    std::lock_guard<std::mutex> g(p.b.lock);
    EXPECT_TRUE(p.b.received == data);
}

TEST_F(reliable_test, orderly_close_reports_its_events_and_deadlines)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(300000, 14);
    transfer(p.a, p.b, data);
    ASSERT_EQ(netstream_channel_close(p.a.handle, R), netresult_ok);
    EXPECT_EQ(netstream_channel_close(p.a.handle, R), netresult_no);
    // a's close went out (5), b took it in order and closed too (5); each
    // side's close is acknowledged: closed (6).
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closed) && p.b.has_event(netstream_channel_closed); }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_by_owner));
    EXPECT_EQ(info_of(p.b.handle).close_reason, uint32_t(netstream_reliable_by_peer));
    EXPECT_EQ(info_of(p.a.handle).state, 7u);
    EXPECT_EQ(info_of(p.b.handle).state, 7u);
    uint64_t n = 5;
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, "abcde", &n), netresult_no);
    EXPECT_FALSE(p.a.has_event(netstream_channel_removed));
    // Removed 30 s after closed.
    advance(p, 29000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p.a.has_event(netstream_channel_removed));
    advance(p, 1500);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_removed) && p.b.has_event(netstream_channel_removed); }, hang_ms));
    EXPECT_EQ(p.a.codes(), (std::vector<uint32_t>{4, 5, 6, 7}));
    EXPECT_EQ(p.b.codes(), (std::vector<uint32_t>{4, 5, 6, 7}));
    EXPECT_EQ(info_of(p.a.handle).state, 8u);
}

TEST_F(reliable_test, linger_sends_everything_then_closes)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(2 << 20, 15);
    ASSERT_TRUE(write_all(p.a.handle, data.data(), data.size()));
    EXPECT_EQ(netstream_channel_linger(p.a.handle, R), netresult_ok);
    EXPECT_EQ(netstream_channel_linger(p.a.handle, R), netresult_no);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closed) && p.b.has_event(netstream_channel_closed); }, hang_ms));
    EXPECT_TRUE(p.a.has_event(netstream_channel_send_finished));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_lingered));
    std::lock_guard<std::mutex> g(p.b.lock);
    EXPECT_TRUE(p.b.received == data);
}

TEST_F(reliable_test, an_open_without_answer_gives_up_then_closes_on_its_deadlines)
{
    chan_pair& p = make();
    p.enable_tap(&p.ab, p.pb);
    ASSERT_TRUE(p.create());
    p.ab.cut = true;
    ASSERT_EQ(netstream_channel_connect(p.a.handle, R), netresult_ok);
    // The connect request goes again every handshake interval: never
    // sooner (a busy machine's scheduler may well make it later, so the
    // wall time between two is no upper bound).
    ASSERT_TRUE(wait_for([&] { return p.ab.snapshot().size() >= 4; }, hang_ms));
    const auto segs = p.ab.snapshot();
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(segs[i].h.flags & NETSTREAM_RELIABLE_CONNECT);
        EXPECT_GE(segs[i].at_ms - segs[i - 1].at_ms, 95u);
    }
    // 30 s without an acknowledgement: closed with reason 4, close sent (5).
    advance(p, 30500);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closing); }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_gave_up));
    EXPECT_FALSE(p.a.has_event(netstream_channel_closed));
    advance(p, 30500);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closed); }, hang_ms));
    advance(p, 30500);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_removed); }, hang_ms));
    EXPECT_EQ(p.a.codes(), (std::vector<uint32_t>{5, 6, 7}));
}

TEST_F(reliable_test, an_accept_without_connect_request_closes_after_60_s)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    ASSERT_EQ(netstream_channel_accept(p.b.handle, R), netresult_ok);
    advance(p, 59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(info_of(p.b.handle).state, 2u);
    advance(p, 1500);
    ASSERT_TRUE(wait_for([&] { return info_of(p.b.handle).state >= 5; }, hang_ms));
    EXPECT_EQ(info_of(p.b.handle).close_reason, uint32_t(netstream_reliable_open_timeout));
}

TEST_F(reliable_test, a_peer_that_vanishes_mid_transfer_ends_the_channel)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(4 << 20, 16);
    std::thread writer([&] { write_all(p.a.handle, data.data(), data.size(), 1000); });
    ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() >= (1u << 20); }, hang_ms));
    p.ab.cut = true;
    p.ba.cut = true;
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(p.b.received_bytes.load(), data.size());
    // Unacknowledged for 30 s: reason 4; then closed and removed on the
    // close deadlines although the peer never answers.
    advance(p, 31000);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closing); }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_gave_up));
    advance(p, 31000);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closed); }, hang_ms));
    advance(p, 31000);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_removed); }, hang_ms));
    // What b got is a prefix of what a wrote.
    std::lock_guard<std::mutex> g(p.b.lock);
    EXPECT_TRUE(std::equal(p.b.received.begin(), p.b.received.end(), data.begin()));
}

// An owner's close behind written bytes that the peer stops acknowledging
// ends as a give-up (reason 4), never as an orderly close: the writer was
// told the bytes were taken. Bytes still queued are dropped and the close
// goes out with reason 4, so a peer that still hears us takes an abort.
struct silent_close_case {
    const char* name;
    size_t bytes;       // written right before the close
    bool data_lost;     // a -> b cut as well as b -> a
};

class reliable_silent_close : public reliable_test, public ::testing::WithParamInterface<silent_close_case> {};

TEST_P(reliable_silent_close, a_close_whose_bytes_the_peer_never_acknowledges_ends_as_a_give_up)
{
    const silent_close_case& c = GetParam();
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    // The peer's answers stop (and, for a vanished peer, our segments too).
    p.ba.cut = true;
    p.ab.cut = c.data_lost;
    const auto data = pattern(c.bytes, 21);
    uint64_t n = data.size();
    ASSERT_EQ(netstream_channel_send(p.a.handle, R, 0, data.data(), &n), netresult_ok);
    ASSERT_EQ(n, data.size());
    ASSERT_EQ(netstream_channel_close(p.a.handle, R), netresult_ok);

    // Queued bytes hold the close until the closing time runs out; then it
    // goes out (5) as a give-up. A close that rode the last bytes is out at
    // once. Either way it stays unacknowledged and 30 s later the channel
    // is closed (6).
    ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).unacked_segments > 0; }, hang_ms));
    const bool queued = info_of(p.a.handle).queued_bytes > 0;
    EXPECT_EQ(queued, c.bytes > 100000) << "the window held back part of the bytes";
    if (queued) {
        EXPECT_FALSE(p.a.has_event(netstream_channel_closing));
        advance(p, 31000);
        ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closing); }, hang_ms))
            << "close sent after the closing time; events " << ::testing::PrintToString(p.a.codes());
    }
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closing); }, hang_ms));
    advance(p, 31000);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closed); }, hang_ms))
        << "closed after the close-sent time; events " << ::testing::PrintToString(p.a.codes());
    const auto ia = info_of(p.a.handle);
    EXPECT_EQ(ia.close_reason, uint32_t(netstream_reliable_gave_up));
    EXPECT_EQ(ia.queued_bytes, 0u);
    EXPECT_EQ(p.a.codes(), (std::vector<uint32_t>{netstream_channel_connected, netstream_channel_closing,
                                                  netstream_channel_closed}));
    if (c.data_lost) {
        EXPECT_EQ(info_of(p.b.handle).peer_close_reason, NETSTREAM_RELIABLE_NO_REASON);
        return;
    }
    // b heard every segment a sent, the close with them. Behind dropped
    // bytes it takes an abort and has a prefix of what a wrote; a close that
    // rode the last bytes reached it as the orderly close it was, with every
    // byte (only a cannot know that).
    ASSERT_TRUE(wait_for([&] { return info_of(p.b.handle).state >= 5; }, hang_ms));
    if (!queued) {
        ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == data.size(); }, hang_ms));
    }
    EXPECT_EQ(info_of(p.b.handle).peer_close_reason,
              uint32_t(queued ? netstream_reliable_gave_up : netstream_reliable_by_owner));
    std::lock_guard<std::mutex> g(p.b.lock);
    if (queued) {
        EXPECT_LT(p.b.received.size(), data.size());
        EXPECT_TRUE(std::equal(p.b.received.begin(), p.b.received.end(), data.begin()));
    } else {
        EXPECT_TRUE(p.b.received == data);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, reliable_silent_close,
                         ::testing::Values(
                             // More than a window: the close waits behind queued bytes.
                             silent_close_case{"queued_bytes_answers_lost", 512 << 10, false},
                             silent_close_case{"queued_bytes_peer_vanished", 512 << 10, true},
                             // One segment: everything is out, nothing acknowledged.
                             silent_close_case{"all_sent_answers_lost", 1000, false},
                             silent_close_case{"all_sent_peer_vanished", 1000, true}),
                         [](const ::testing::TestParamInfo<silent_close_case>& i) { return std::string(i.param.name); });

// The owner refuses the closing event of a channel whose peer vanished: the
// failure reaches it once, right behind the event it refused.
TEST_F(reliable_test, a_refused_event_of_a_live_channel_reaches_the_owner_as_one_failure_in_order)
{
    chan_pair& p = make();
    p.pa.flags |= NETSTREAM_CHANNEL_REPORT_ACKED | NETSTREAM_CHANNEL_REPORT_DELIVERED;
    p.pb.flags |= NETSTREAM_CHANNEL_REPORT_ACKED | NETSTREAM_CHANNEL_REPORT_DELIVERED;
    p.a.refuse_event = netstream_channel_closing;
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(100000, 18);
    transfer(p.a, p.b, data);
    ASSERT_TRUE(wait_for([&] { return reported_bytes(p.a, netstream_channel_acked_bytes) >= data.size(); }, hang_ms));

    // The peer vanishes with more bytes on their way: after 30 s without an
    // acknowledgement the channel gives up, its close goes out and the owner
    // refuses the closing event.
    p.ab.cut = true;
    p.ba.cut = true;
    const auto more = pattern(20000, 19);
    ASSERT_TRUE(write_all(p.a.handle, more.data(), more.size()));
    // Out on the wire (and lost) before the clock moves on.
    ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).unacked_segments > 0; }, hang_ms));
    advance(p, 31000);
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_failure); }, hang_ms))
        << ::testing::PrintToString(p.a.codes());
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_gave_up));
    expect_connected_then_bytes(p.a, netstream_channel_acked_bytes, data.size(),
                                {netstream_channel_closing, netstream_channel_failure});
    {
        std::lock_guard<std::mutex> g(p.a.lock);
        const int32_t initiator = 1;
        EXPECT_EQ(p.a.payloads.back(), std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&initiator),
                                                              reinterpret_cast<const uint8_t*>(&initiator) + 4));
    }
    // Later deadlines and wakes raise no second failure.
    advance(p, 31000);
    advance(p, 31000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto c = p.a.codes();
    EXPECT_EQ(std::count(c.begin(), c.end(), uint32_t(netstream_channel_failure)), 1);
    // The peer heard nothing of it.
    expect_connected_then_bytes(p.b, netstream_channel_delivered_bytes, data.size());
}

TEST_F(reliable_test, channel_0_sends_keep_alives_and_notices_a_silent_peer)
{
    chan_pair& p = make(0, 0);
    p.enable_tap(&p.ab, p.pb);
    ASSERT_TRUE(p.create());
    connect(p);
    auto keepalives = [&] {
        std::set<uint64_t> seqs; // resends count once
        for (const auto& t : p.ab.snapshot())
            if (t.h.flags & NETSTREAM_RELIABLE_KEEPALIVE)
                seqs.insert(t.h.sequence);
        return seqs.size();
    };
    auto all_acked = [&] { return info_of(p.a.handle).highest_acked + 1 == info_of(p.a.handle).next_sequence; };
    // One at once on connecting, then one every 15 s.
    ASSERT_TRUE(wait_for([&] { return keepalives() == 1 && all_acked(); }, hang_ms));
    advance(p, 14000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(keepalives(), 1u);
    advance(p, 1200);
    ASSERT_TRUE(wait_for([&] { return keepalives() == 2 && all_acked(); }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).state, 4u);

    // The peer goes silent: the next keep-alive is never acknowledged.
    p.ab.cut = true;
    p.ba.cut = true;
    for (int i = 0; i < 4 && !p.a.has_event(netstream_channel_closing); ++i) {
        advance(p, 15100);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(wait_for([&] { return p.a.has_event(netstream_channel_closing); }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_gave_up));
}

// The shared receive and send pools are taken when the flags ask for them and
// they are registered; otherwise each channel makes its own. Either way the
// bytes arrive, and a shared pool gets every block back once the channels
// are gone.
TEST_F(reliable_test, shared_pools_are_used_only_when_asked_for_and_there_and_are_given_back)
{
    const struct {
        const char* name;
        bool registered;
        bool asked;
    } cases[] = {{"asked for and there", true, true}, {"there, not asked for", true, false},
                 {"asked for, not there", false, true}};
    constexpr uint64_t shared_size = 1 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool shared = c.registered && c.asked;
        netxid recv_name, send_name;
        netxid_from_str(&recv_name, NETSTREAM_RELIABLE_RECV_POOL);
        netxid_from_str(&send_name, NETSTREAM_RELIABLE_SEND_POOL);
        const netpool_desc d{shared_size, 64, 0};
        netpool* recv = netpool_create(&d);
        netpool* send = netpool_create(&d);
        ASSERT_TRUE(recv && send);
        if (c.registered) {
            ASSERT_EQ(netpool_register(&recv_name, recv), netresult_ok);
            ASSERT_EQ(netpool_register(&send_name, send), netresult_ok);
        }
        chan_pair& p = make();
        if (c.asked) {
            p.pa.flags |= NETSTREAM_CHANNEL_SHARED_RECV_POOL | NETSTREAM_CHANNEL_SHARED_SEND_POOL;
            p.pb.flags |= NETSTREAM_CHANNEL_SHARED_RECV_POOL | NETSTREAM_CHANNEL_SHARED_SEND_POOL;
        }
        ASSERT_TRUE(p.create());
        connect(p);
        // Both channels hold the shared receive pool: each may offer half.
        EXPECT_EQ(info_of(p.b.handle).receive_window, shared ? shared_size / 2 : p.pb.receive_buffer);

        // Written bytes wait unacknowledged in the send pool while the way to
        // b is cut...
        p.ab.cut = true;
        const auto data = pattern(50000, 20);
        ASSERT_TRUE(write_all(p.a.handle, data.data(), data.size()));
        if (shared) {
            EXPECT_GE(netpool_used(send), data.size());
        } else {
            EXPECT_EQ(netpool_used(send), 0u);
        }
        // ...and, once it is open again, in b's receive pool while b's owner
        // refuses them.
        p.b.refuse_data = 1;
        p.ab.cut = false;
        ASSERT_TRUE(wait_for([&] { return info_of(p.b.handle).held_bytes == data.size(); }, hang_ms))
            << "held " << info_of(p.b.handle).held_bytes;
        if (shared) {
            EXPECT_GE(netpool_used(recv), data.size());
        } else {
            EXPECT_EQ(netpool_used(recv), 0u);
        }
        p.b.refuse_data = 0;
        ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == data.size(); }, hang_ms));
        {
            std::lock_guard<std::mutex> g(p.b.lock);
            EXPECT_TRUE(p.b.received == data);
        }

        // The channels go while both pools still lend them blocks: b holds
        // refused bytes, a unacknowledged ones.
        p.b.refuse_data = 1;
        ASSERT_TRUE(write_all(p.a.handle, data.data(), data.size()));
        ASSERT_TRUE(wait_for([&] { return info_of(p.b.handle).held_bytes == data.size(); }, hang_ms));
        p.ab.cut = true;
        ASSERT_TRUE(write_all(p.a.handle, data.data(), data.size()));
        if (shared) {
            EXPECT_GE(netpool_used(recv), data.size());
            EXPECT_GE(netpool_used(send), data.size());
        }
        p.finish();
        p_.reset();
        EXPECT_EQ(netpool_used(recv), 0u);
        EXPECT_EQ(netpool_used(send), 0u);
        netpool_unregister(&recv_name);
        netpool_unregister(&send_name);
        netpool_destroy(&recv);
        netpool_destroy(&send);
    }
}

TEST_F(reliable_test, sequence_numbers_running_out_close_the_channel)
{
    chan_pair& p = make();
    p.pa.sequence_limit = p.pa.initial_sequence + 20;
    ASSERT_TRUE(p.create());
    connect(p);
    const auto data = pattern(40 * 1408, 17);
    write_all(p.a.handle, data.data(), data.size(), 2000);
    ASSERT_TRUE(wait_for([&] { return info_of(p.a.handle).state >= 5; }, hang_ms));
    EXPECT_EQ(info_of(p.a.handle).close_reason, uint32_t(netstream_reliable_sequence_end));
    EXPECT_LE(info_of(p.a.handle).next_sequence, p.pa.sequence_limit);
}

// Received datagrams that fail a check are dropped one by one; the good
// ones of the same run still count.
TEST_F(reliable_test, bad_datagrams_are_dropped_alone)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    connect(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t seq = info_of(p.b.handle).expected;
    netstream_channel_params forged = p.pa;
    forged.local_id = 77; // wrong source check
    auto long_field = [&](uint64_t s) {
        // A header whose length field promises more than the datagram holds.
        std::vector<uint8_t> d = craft(p.pa, s, 0, 0, 0, "long");
        netcrypto_aes_ctx* hk = netcrypto_aes_create(p.pa.header_key.key, p.pa.header_key.key_length);
        uint8_t plain[32];
        netcrypto_aes_decrypt(hk, plain, sizeof plain, d.data(), 32);
        plain[0] = 0;
        plain[1] = 32 + 200;
        netcrypto_aes_encrypt(hk, d.data(), 32, plain, 32);
        netcrypto_aes_destroy(&hk);
        return d;
    };
    std::vector<std::vector<uint8_t>> run;
    run.push_back(craft(p.pa, seq, 0, 0, 0, "first "));
    run.push_back(craft(forged, seq + 1, 0, 0, 0, "forged"));
    run.push_back(long_field(seq + 1));
    run.push_back({1, 2, 3});                                            // too short
    run.push_back(std::vector<uint8_t>(1456, 0xAB));                     // too long
    run.push_back(std::vector<uint8_t>(48, 0x11));                       // garbage of a right size
    run.push_back(craft(p.pa, seq + 1, 0, 0, 0, "second"));
    std::vector<netqueue_entry> entries(run.size() + 1);
    for (size_t i = 0; i < run.size(); ++i) {
        entries[i].payload = run[i].data();
        entries[i].length = run[i].size();
    }
    entries[run.size()].payload = nullptr; // a descriptor without bytes
    entries[run.size()].length = 40;
    const uint64_t dropped = info_of(p.b.handle).refused;
    EXPECT_EQ(netstream_channel_receive(p.b.handle, R, entries.data(), entries.size()), netresult_ok);
    EXPECT_EQ(info_of(p.b.handle).refused - dropped, 6u);
    ASSERT_TRUE(wait_for([&] { return p.b.received_bytes.load() == 12; }, hang_ms));
    std::lock_guard<std::mutex> g(p.b.lock);
    EXPECT_EQ(std::string(p.b.received.begin(), p.b.received.end()), "first second");
}

// A receive space holds far more small segments than full ones: the 8 KiB
// of channel 0 hold five full segments but well over a hundred messages of a
// few dozen bytes, and a sender whose window counts bytes sends them in one
// go. Every one of them is filed, however far behind a gap it lies, so the
// gap's repair hands them all on and none of them waits for the sender's
// time-out. One run of segments past a gap, then the gap: all are delivered
// within the receive call that fills it.
TEST_F(reliable_test, small_segments_behind_a_gap_are_all_kept_by_a_small_receive_space)
{
    chan_pair& p = make();
    p.pb.receive_buffer = 0x2000;
    ASSERT_TRUE(p.create());
    freeze_clock(); // no timer of either side runs from here on
    connect(p);
    const uint64_t seq = info_of(p.b.handle).expected;
    constexpr int behind = 40; // 40 x (32 + 40) bytes: a third of the space
    std::vector<std::vector<uint8_t>> run;
    std::string sent = "gap.";
    for (int i = 1; i <= behind; ++i) {
        char m[41];
        std::snprintf(m, sizeof m, "%039d.", i);
        run.push_back(craft(p.pa, seq + static_cast<uint64_t>(i), 0, 0, 0, m));
        sent += m;
    }
    std::vector<netqueue_entry> entries(run.size());
    for (size_t i = 0; i < run.size(); ++i) {
        entries[i].payload = run[i].data();
        entries[i].length = run[i].size();
    }
    ASSERT_EQ(netstream_channel_receive(p.b.handle, R, entries.data(), entries.size()), netresult_ok);
    EXPECT_EQ(p.b.received_bytes.load(), 0u) << "nothing passes the gap";
    ASSERT_EQ(inject(p.b.handle, craft(p.pa, seq, 0, 0, 0, "gap.")), netresult_ok);
    EXPECT_EQ(info_of(p.b.handle).expected, seq + behind + 1);
    std::lock_guard<std::mutex> g(p.b.lock);
    ASSERT_EQ(p.b.received.size(), sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), p.b.received.begin()));
}

TEST_F(reliable_test, bad_arguments_answer_a_status)
{
    chan_pair& p = make();
    ASSERT_TRUE(p.create());
    netstream_reliable_info info;
    EXPECT_EQ(netstream_reliable_get_info(p.a.handle, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_reliable_get_info(0, &info), netresult_refused);
    EXPECT_EQ(netstream_reliable_get_info(987654, &info), netresult_refused);
    EXPECT_EQ(netstream_reliable_wake(0), netresult_refused);
    EXPECT_EQ(netstream_reliable_set_goback(7), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, nullptr, nullptr), netresult_bad_argument);
    uint64_t n = 4;
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, nullptr, &n), netresult_bad_argument);
    n = 0;
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, nullptr, &n), netresult_no);
    EXPECT_EQ(netstream_channel_receive(p.a.handle, R, nullptr, 3), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_receive(p.a.handle, R, nullptr, 0), netresult_ok);
    EXPECT_EQ(netstream_channel_connect(p.a.handle, netstream_channel_paced), netresult_refused);
    EXPECT_EQ(netstream_channel_close(0, R), netresult_refused);
    // A reliable channel never runs adaptive.
    netstream_channel_params bad = p.pa;
    bad.flags |= NETSTREAM_CHANNEL_ADAPTIVE;
    EXPECT_EQ(netstream_channel_create(&bad), 0u);
    // A connect request before accept: taken without effect.
    EXPECT_EQ(inject(p.b.handle, craft(p.pa, p.pa.initial_sequence, NETSTREAM_RELIABLE_CONNECT, 1, 0)), netresult_ok);
    EXPECT_EQ(info_of(p.b.handle).state, 1u);
    connect(p);
    n = 1;
    EXPECT_EQ(netstream_channel_send(p.a.handle, R, 0, "x", &n), netresult_ok);
    EXPECT_EQ(n, 1u);
}

TEST_F(reliable_test, no_scheduler_no_channel)
{
    netsched_destroy(&sched_);
    chan_pair& p = make();
    EXPECT_FALSE(p.create());
    // The refused channels are destroyed on the handle table's own
    // scheduler; the table must be empty before the fixture takes it down.
    nethandle_table* t = netstream_channel_table();
    EXPECT_TRUE(wait_for([&] { return nethandle_table_count(t) == 0; }, hang_ms));
    ASSERT_EQ(netsched_create(&sched_), 0);
}

} // namespace
