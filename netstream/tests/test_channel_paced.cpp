// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "channel_pair_fixture.h"
#include "net/channel_paced.h"
#include "net/redundancy.h"

using pairtest::channel_pair;

namespace {

class paced_test : public channel_pair {
protected:
    netstream_channel_params paced(int i, uint64_t bit_rate = 0, uint32_t copies = 0, uint32_t group = 0)
    {
        netstream_channel_params p = params(i, netstream_channel_paced);
        p.bit_rate = bit_rate;
        p.redundant_copies = copies;
        p.redundancy_group = group;
        return p;
    }

    int32_t send(int i, const std::vector<uint8_t>& m)
    {
        uint64_t n = m.size();
        return netstream_channel_send(sides_[i].handle, netstream_channel_paced, 0, m.data(), &n);
    }

    netstream_paced_stats stats(int i)
    {
        netstream_paced_stats s{};
        EXPECT_EQ(netstream_paced_get_stats(sides_[i].handle, &s), netresult_ok);
        return s;
    }

    // Waits until side i's worker sent n fragments.
    bool wait_sent(int i, uint64_t fragments, uint64_t ms)
    {
        const uint64_t until = nettime_mono_ms() + ms;
        while (nettime_mono_ms() < until) {
            if (stats(i).fragments_sent >= fragments)
                return true;
            netbackoff_sleep();
        }
        return false;
    }

    netstream_segment_header paced_header(uint64_t sequence, uint16_t message, uint32_t total, uint16_t flags = 0)
    {
        netstream_segment_header h{};
        h.sequence = sequence;
        h.flags = flags;
        const netstream_paced_fields f{total, message};
        netstream_paced_fields_set(&h, &f);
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
        EXPECT_EQ(netstream_channel_receive(sides_[i].handle, netstream_channel_paced, run.data(), run.size()),
                  netresult_ok);
    }
};

} // namespace

TEST(paced_interval, follows_the_bit_rate_in_whole_segments)
{
    const struct {
        uint64_t bit_rate, interval_ns;
    } cases[] = {
        {0, 0},          {11519, 0},         {11520, 1000000000}, {23039, 1000000000},
        {23040, 500000000}, {5760000, 2000000}, {11520000, 1000000},   {UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        const uint64_t expected =
            c.bit_rate == UINT64_MAX ? 1000000000ull / (UINT64_MAX / 11520) : c.interval_ns;
        EXPECT_EQ(netstream_paced_interval_ns(c.bit_rate), expected) << c.bit_rate;
    }
}

TEST_F(paced_test, messages_are_cut_into_segments_of_the_format_and_joined_again)
{
    make(paced(0), paced(1));
    const std::vector<size_t> sizes = {1408, 1409, 0, 1, 5000};
    std::vector<std::vector<uint8_t>> messages;
    for (size_t i = 0; i < sizes.size(); ++i) {
        messages.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));
        ASSERT_EQ(send(0, messages.back()), netresult_ok);
    }
    // 1 + 2 + 0 + 1 + 4 fragments; the empty message sends nothing.
    ASSERT_TRUE(wait_delivered(1, 4, hang_ms));
    settle();

    std::lock_guard<std::mutex> guard(sides_[0].lock);
    const struct {
        size_t datagram, length_field;
        uint64_t sequence;
        uint16_t message;
        uint32_t total;
    } expect[] = {
        {1440, 1440, 0, 1, 1408},
        {1440, 1440, 1, 2, 1409},
        {48, 33, 2, 2, 1409}, // one byte: the length field says 33, the datagram is padded to 48
        {48, 33, 3, 4, 1},    // message 3 was the empty one
        {1440, 1440, 4, 5, 5000},
        {1440, 1440, 5, 5, 5000},
        {1440, 1440, 6, 5, 5000},
        {816, 808, 7, 5, 5000},
    };
    ASSERT_EQ(sides_[0].sent.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        const auto& d = sides_[0].sent[i].bytes;
        netstream_segment_header h;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(open(d, &h, &payload)) << i;
        netstream_paced_fields f;
        netstream_paced_fields_get(&h, &f);
        EXPECT_EQ(d.size(), expect[i].datagram) << i;
        EXPECT_EQ(h.length, expect[i].length_field) << i;
        EXPECT_EQ(h.sequence, expect[i].sequence) << i;
        EXPECT_EQ(h.flags, 0) << i;
        EXPECT_EQ(f.message, expect[i].message) << i;
        EXPECT_EQ(f.total_length, expect[i].total) << i;
        EXPECT_EQ(h.nonce & 0x8000, 0x8000) << i;
    }
    std::lock_guard<std::mutex> guard1(sides_[1].lock);
    ASSERT_EQ(sides_[1].delivered.size(), 4u);
    EXPECT_EQ(sides_[1].delivered[0], messages[0]);
    EXPECT_EQ(sides_[1].delivered[1], messages[1]);
    EXPECT_EQ(sides_[1].delivered[2], messages[3]);
    EXPECT_EQ(sides_[1].delivered[3], messages[4]);
}

TEST_F(paced_test, planned_copies_follow_their_fragment_and_are_ignored_by_the_receiver)
{
    make(paced(0, 0, 2, 10), paced(1));
    const auto m = pattern(30 * 1408, 7);
    ASSERT_EQ(send(0, m), netresult_ok);
    ASSERT_TRUE(wait_delivered(1, 1, hang_ms));
    // The copies of the last fragment leave after the message was complete.
    ASSERT_TRUE(wait_sent(0, 30, hang_ms));
    const uint64_t until = nettime_mono_ms() + hang_ms;
    while (stats(0).messages_sent < 1 && nettime_mono_ms() < until)
        netbackoff_sleep();
    ASSERT_EQ(stats(0).messages_sent, 1u) << "the message counted as sent";
    settle();

    std::lock_guard<std::mutex> guard(sides_[0].lock);
    ASSERT_EQ(sides_[0].sent.size(), 36u); // 30 fragments, 2 copies per group of 10
    uint64_t copies_in_group[3] = {0, 0, 0};
    uint64_t copies_of_last = 0;
    uint64_t last_sequence = UINT64_MAX;
    std::vector<uint8_t> last_payload;
    uint16_t last_nonce = 0;
    for (const auto& d : sides_[0].sent) {
        netstream_segment_header h;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(open(d.bytes, &h, &payload));
        if (h.flags == NETSTREAM_PACED_COPY) {
            // Right behind the fragment it repeats: same sequence, nonce and bytes.
            EXPECT_EQ(h.sequence, last_sequence);
            EXPECT_EQ(h.nonce, last_nonce);
            EXPECT_EQ(payload, last_payload);
            ++copies_in_group[h.sequence / 10];
            copies_of_last += h.sequence == 29;
        } else {
            EXPECT_EQ(h.flags, 0);
            EXPECT_EQ(h.sequence, last_sequence + 1);
            last_sequence = h.sequence;
            last_payload = payload;
            last_nonce = h.nonce;
        }
    }
    EXPECT_EQ(copies_in_group[0], 2u);
    EXPECT_EQ(copies_in_group[1], 2u);
    EXPECT_EQ(copies_in_group[2], 2u);
    std::lock_guard<std::mutex> guard1(sides_[1].lock);
    ASSERT_EQ(sides_[1].delivered.size(), 1u);
    EXPECT_EQ(sides_[1].delivered[0], m);
    EXPECT_EQ(stats(0).copies_sent, 6u);
    // A copy of the last fragment comes after its message was delivered: it
    // starts a slot of its own (which the next messages evict), every other
    // copy is a duplicate, a second copy of the last fragment (both of a
    // group's draws may fall on it) one in that new slot.
    EXPECT_EQ(stats(1).fragments_ignored, 6u - std::min<uint64_t>(copies_of_last, 1));
}

TEST_F(paced_test, a_fifth_message_evicts_the_oldest_and_oversized_slots_are_cleared)
{
    wired_ = false;
    make(paced(0), paced(1));
    const auto piece = pattern(1408, 1);
    // First fragments of messages 1 to 4 (each 2000 bytes, so incomplete).
    receive(1, {forge(paced_header(0, 1, 2000), piece), forge(paced_header(2, 2, 2000), piece),
                forge(paced_header(4, 3, 2000), piece), forge(paced_header(6, 4, 2000), piece)});
    // Message 5 takes the slot of message 1, whose first fragment is oldest.
    receive(1, {forge(paced_header(8, 5, 2000), piece)});
    EXPECT_EQ(stats(1).messages_evicted, 1u);
    const std::vector<uint8_t> tail(592, 0xAB);
    // Messages 3 and 5 complete; message 1's tail comes too late: its head
    // is gone, so it starts over in a free slot and never completes.
    receive(1, {forge(paced_header(5, 3, 2000), tail), forge(paced_header(9, 5, 2000), tail),
                forge(paced_header(1, 1, 2000), tail)});
    {
        std::lock_guard<std::mutex> guard(sides_[1].lock);
        ASSERT_EQ(sides_[1].delivered.size(), 2u);
        std::vector<uint8_t> whole = piece;
        whole.insert(whole.end(), tail.begin(), tail.end());
        EXPECT_EQ(sides_[1].delivered[0], whole);
        EXPECT_EQ(sides_[1].delivered[1], whole);
    }
    EXPECT_EQ(stats(1).messages_evicted, 1u);

    // More bytes than the announced total: cleared without delivery.
    const std::vector<uint8_t> part(64, 0x11);
    receive(1, {forge(paced_header(20, 7, 100), part), forge(paced_header(21, 7, 100), part)});
    EXPECT_EQ(stats(1).messages_discarded, 1u);
    std::lock_guard<std::mutex> guard(sides_[1].lock);
    EXPECT_EQ(sides_[1].delivered.size(), 2u);
}

TEST_F(paced_test, a_bad_datagram_costs_only_itself)
{
    wired_ = false;
    make(paced(0), paced(1));
    const auto a = pattern(1408, 3), b = pattern(500, 4);
    auto garbled_header = forge(paced_header(1, 9, 1908), b);
    garbled_header[3] ^= 0x80;
    const std::vector<std::vector<uint8_t>> run = {
        forge(paced_header(0, 9, 1908), a),
        garbled_header,                              // fails the source check after decryption
        forge(paced_header(1, 9, 1908), b, 10),      // another channel's destination
        forge(paced_header(1, 9, 1908), b, 9, 6),    // from another channel
        std::vector<uint8_t>(31, 0),                 // shorter than a header
        std::vector<uint8_t>(40, 0),                 // not a header plus whole blocks
        forge(paced_header(1, 9, 1908), b),
    };
    receive(1, run);
    netqueue_entry null_payload{};
    null_payload.length = 48;
    EXPECT_EQ(netstream_channel_receive(sides_[1].handle, netstream_channel_paced, &null_payload, 1), netresult_ok);
    {
        std::lock_guard<std::mutex> guard(sides_[1].lock);
        ASSERT_EQ(sides_[1].delivered.size(), 1u);
        std::vector<uint8_t> whole = a;
        whole.insert(whole.end(), b.begin(), b.end());
        EXPECT_EQ(sides_[1].delivered[0], whole);
    }
    EXPECT_EQ(stats(1).datagrams_dropped, 6u);
}

TEST_F(paced_test, the_sender_keeps_to_its_bit_rate)
{
    // 5.76 Mbit/s is one full segment every 2 ms; 600 segments take 1.2 s.
    const uint64_t bit_rate = 5760000;
    make(paced(0, bit_rate), paced(1));
    ASSERT_EQ(stats(0).interval_ns, 2000000u);
    sides_[1].keep_sent = false;
    const auto m = pattern(100 * 1408, 9);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(send(0, m), netresult_ok);
    ASSERT_TRUE(wait_delivered(1, 6, hang_ms));

    std::lock_guard<std::mutex> guard(sides_[0].lock);
    const auto& sent = sides_[0].sent;
    ASSERT_EQ(sent.size(), 600u);
    // Every segment here is a full one: the rate is segments times 11520 bits
    // over the time from the first to the last.
    // A sender starved of the processor for over 10 ms starts its schedule
    // afresh instead of bursting; the time it gave up that way is not the
    // pacer's to make good, so it leaves the measured window.
    const double forgiven = static_cast<double>(stats(0).lag_forgiven_ns);
    const double seconds = (static_cast<double>(sent.back().at_ns - sent.front().at_ns) - forgiven) / 1e9;
    const double achieved = static_cast<double>(sent.size() - 1) * 11520.0 / seconds;
    EXPECT_NEAR(achieved, static_cast<double>(bit_rate), 0.05 * bit_rate) << "achieved " << achieved;
    // Even rather than bursty: no half-window carries much more than its
    // share (a burst would put most segments in one half; a starved moment
    // on a loaded machine moves a few dozen). The halves are those of the
    // pacer's own schedule: a pause after which it started afresh (longer
    // than the lag it makes good) leaves the timeline, as it leaves the
    // measured rate above.
    std::vector<uint64_t> schedule;
    uint64_t given_up = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i > 0) {
            const uint64_t gap = sent[i].at_ns - sent[i - 1].at_ns;
            if (gap > NETSTREAM_PACED_MAX_LAG_NS + 2000000u)
                given_up += gap - 2000000u;
        }
        schedule.push_back(sent[i].at_ns - given_up);
    }
    size_t in_first_half = 0;
    const uint64_t mid = schedule.front() + (schedule.back() - schedule.front()) / 2;
    for (uint64_t at : schedule)
        in_first_half += at <= mid;
    EXPECT_NEAR(static_cast<double>(in_first_half), 300.0, 45.0);
}

TEST_F(paced_test, a_slow_channel_goes_away_without_waiting_out_its_pacing)
{
    make(paced(0, 11520), paced(1)); // one segment a second
    const auto m = pattern(10 * 1408, 2);
    ASSERT_EQ(send(0, m), netresult_ok);
    ASSERT_TRUE(wait_sent(0, 1, hang_ms));
    // Waiting out the pacing would send all ten segments, one a second,
    // before the channel went; going at once leaves the rest unsent (counted,
    // not timed: a loaded machine may let a second or two pass meanwhile).
    drop(&sides_[0]);
    std::lock_guard<std::mutex> guard(sides_[0].lock);
    EXPECT_LT(sides_[0].sent.size(), 10u);
}

TEST_F(paced_test, bad_input_answers_a_status)
{
    make(paced(0), paced(1));
    netstream_paced_stats s;
    EXPECT_EQ(netstream_paced_get_stats(sides_[0].handle, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_paced_get_stats(0, &s), netresult_refused);
    EXPECT_EQ(netstream_paced_get_stats(987654, &s), netresult_refused);
    uint8_t byte = 0;
    uint64_t huge = NETSTREAM_PACED_MAX_MESSAGE + 1;
    EXPECT_EQ(netstream_channel_send(sides_[0].handle, netstream_channel_paced, 0, &byte, &huge),
              netresult_bad_argument);
    uint64_t none = 0;
    EXPECT_EQ(netstream_channel_send(sides_[0].handle, netstream_channel_paced, 0, nullptr, &none), netresult_ok);
    EXPECT_EQ(netstream_channel_receive(sides_[0].handle, netstream_channel_paced, nullptr, 0), netresult_ok);

    // Too many planned copies, or a queue that cannot take a message. A
    // refused channel is gone when create returns, keys and all, so a stop of
    // the runtime right after it leaks nothing.
    auto p = paced(0, 0, UINT32_MAX, 10); // all ones: no redundancy
    uint64_t h = netstream_channel_create(&p);
    ASSERT_NE(h, 0u);
    const uint64_t made = h;
    netstream_channel_destroy(&h);
    // The runtime's stop frees what is left in the table without destroying it.
    EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), made), netresult_ok);
    p = paced(0, 0, NETSTREAM_REDUNDANCY_MAX_COPIES + 1, 10);
    EXPECT_EQ(netstream_channel_create(&p), 0u);
    EXPECT_FALSE(nethandle_exists(netstream_channel_table(), made + 1)); // handles count up one by one

    // Forged headers that cannot belong to a message: number 0, total 0,
    // a fragment longer than its total, an empty fragment.
    wired_ = false;
    receive(1, {forge(paced_header(0, 0, 10), std::vector<uint8_t>(10, 1)),
                forge(paced_header(1, 3, 0), std::vector<uint8_t>(10, 1)),
                forge(paced_header(2, 4, 5), std::vector<uint8_t>(10, 1)),
                forge(paced_header(3, 5, 5), {})});
    EXPECT_EQ(stats(1).fragments_ignored, 4u);
    std::lock_guard<std::mutex> guard(sides_[1].lock);
    EXPECT_TRUE(sides_[1].delivered.empty());
}
