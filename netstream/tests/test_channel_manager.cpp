// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "net/channel_flow.h"
#include "net/channel_paced.h"
#include "net/channel_reliable.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "test_support.h"

namespace {

using mgrfix::key_block;
using mgrfix::open_args;
using mgrfix::paced_segment;

// Fixture for tests that drive channel managers through their handles. make(), alloc() and open()
// wrap the calls and remember the handles, and teardown then proves that dropping the managers
// lets their channels go. A test that drops a manager itself must take it out of managers_ first.
class manager_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(services_.start()); }
    // The order matters: managers are dropped and waited for first, because they keep their
    // channels alive, then the remembered channels, then the count of the whole table. The
    // services stop last, once nothing that could still use them is left.
    void TearDown() override
    {
        for (uint64_t& h : managers_) {
            // The handle is copied because the drop sets the variable it is given to 0, and the
            // wait needs the old value. An entry that is already 0 has nothing to wait for.
            const uint64_t id = h;
            netstream_manager_drop(&h);
            if (id) {
                EXPECT_EQ(nethandle_wait_gone(netstream_manager_table(), id), netresult_ok);
            }
        }
        // A handle may stand here twice, or belong to a channel that a test already freed. Waiting
        // for an object that is gone answers netresult_ok at once, so neither case needs sorting
        // out.
        for (uint64_t h : channels_)
            EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), h), netresult_ok);
        EXPECT_TRUE(handle_table_empty()) << "every channel goes with its manager";
        services_.stop();
    }

    // Waits, with a deadline meant for a hang, until no object is left in the
    // handle table (channels opened without open() included).
    static bool handle_table_empty()
    {
        // Polls the count every 10 ms and gives up after 60 seconds, so a leaked channel fails the
        // test instead of blocking it.
        nethandle_table* t = netstream_channel_table();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (nethandle_table_count(t) != 0) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Creates a manager for owner o and records its handle for teardown. A failed creation returns
    // 0 and is not recorded, so callers check the result before they go on.
    uint64_t make(mgrfix::owner* o, const netstream_key_block& key, const char* local = "node.a",
                  const char* peer = "node.b")
    {
        const netstream_manager_desc d = o->desc(key, local, peer);
        const uint64_t h = netstream_manager_create(&d);
        if (h)
            managers_.push_back(h);
        return h;
    }

    // Allocates a slot in the low table (ids from 0) or the high one (ids from 256) and returns
    // its id. The id starts as 0xFFFF, so a failed allocation does not look like id 0, which is a
    // valid one.
    uint16_t alloc(uint64_t m, uint32_t type, bool low, uint64_t user = 0)
    {
        uint16_t id = 0xFFFF;
        EXPECT_EQ(netstream_channel_alloc(m, type, &user, &id, low ? 1 : 0), netresult_ok);
        return id;
    }

    // What a slot holds now.
    struct slot_view {
        // 0 while the slot is allocated but not open, and also when there is no such slot.
        uint64_t channel;
        uint16_t local_id;
        // The id the peer uses for this channel. It equals local_id until an opening names the
        // real one.
        uint16_t remote_id;
        uint64_t initial_sequence;
        uint32_t type;
        uint64_t user_value;
    };
    // Copies the slot's fields out while the table is held for reading, so the result stays valid
    // after the slot is freed or reopened. A missing slot gives a view of zeros. The table is
    // picked by the id itself, not by a low or high flag.
    slot_view slot(uint64_t m, uint16_t id)
    {
        netstream_manager* mm = netstream_manager_acquire(m);
        EXPECT_NE(mm, nullptr);
        nettable* t = netstream_manager_channels(mm, id);
        netstream_channel_slot* s = netstream_channel_lookup(t, id, 0);
        slot_view copy{};
        // A successful lookup leaves the reader's hold on the table, which must be released after
        // the copy. A lookup that finds nothing leaves none, so the release stands inside this
        // branch.
        if (s) {
            copy.channel = s->channel.load();
            copy.local_id = s->local_id;
            copy.remote_id = s->remote_id;
            copy.initial_sequence = s->initial_sequence;
            copy.type = s->type;
            copy.user_value = s->user_value;
            nettable_release_reader(t);
        }
        netstream_manager_release(mm);
        return copy;
    }

    // Opens slot id and remembers its channel, so teardown waits for it.
    int32_t open(uint64_t m, const netstream_channel_open_args& a, bool active = false)
    {
        const int32_t r = active ? netstream_channel_open_active(m, &a) : netstream_channel_open(m, &a);
        // The slot is read back whatever the result was. After a failed first opening it holds 0
        // and nothing is recorded; after a refused second opening it still holds the first
        // channel, which is then recorded once more.
        const uint64_t ch = slot(m, a.local_id).channel;
        if (ch)
            channels_.push_back(ch);
        return r;
    }

    // The counters are read at one moment. All but held only grow; held falls again when a waiting
    // segment is handed on, expires or loses its slot.
    netstream_demux_stats stats(uint64_t m)
    {
        netstream_demux_stats s{};
        EXPECT_EQ(netstream_manager_stats(m, &s), netresult_ok);
        return s;
    }

    // Each received datagram must end up in exactly one of these seven counters. The direct
    // counter is left out because such segments are counted in posted as well, and adding it would
    // count them twice.
    static void expect_accounted(const netstream_demux_stats& s)
    {
        EXPECT_EQ(s.received, s.posted + s.malformed + s.unknown + s.mismatch + s.refused + s.held + s.unopened);
    }

    // Owners outlive the managers, whose channels call them until they go.
    mgrfix::owner& own() { return owners_.emplace_back(); }

    // Declared first, so it is built before the other members and destroyed after them.
    mgrfix::services services_;
    // A deque, because adding an owner at the end leaves references to the earlier ones valid.
    // Tests hold such references, often two at once, and a vector could move the owners when it
    // grows.
    std::deque<mgrfix::owner> owners_;
    std::vector<uint64_t> managers_;
    std::vector<uint64_t> channels_;
};

// Starts from a description that works and spoils one thing per case, so a refusal can be put down
// to that one thing. The two creations at the end show that both key modes are accepted when mode
// and length agree.
TEST_F(manager_test, CreationNeedsThreeCallbacksAndAUsableHeaderKey)
{
    mgrfix::owner& o = own();
    struct refused_case {
        const char* what;
        std::function<void(netstream_manager_desc*)> spoil;
    } cases[] = {
        {"key mode 0", [](netstream_manager_desc* d) { d->key.key_mode = 0; d->key.key_length = 0; }},
        {"mode 1 with 32 bytes", [](netstream_manager_desc* d) { d->key.key_length = 32; }},
        {"mode 2 with 16 bytes", [](netstream_manager_desc* d) { d->key.key_mode = 2; }},
        {"mode 3", [](netstream_manager_desc* d) { d->key.key_mode = 3; }},
        {"no event callback", [](netstream_manager_desc* d) { d->on_event = nullptr; }},
        {"no send callback", [](netstream_manager_desc* d) { d->send = nullptr; }},
        {"no data callback", [](netstream_manager_desc* d) { d->on_data = nullptr; }},
    };
    for (const auto& c : cases) {
        // A fresh description for each case, so that one case's damage does not carry over into
        // the next. These handles are expected to be 0, which is why make() is not used.
        netstream_manager_desc d = o.desc(key_block(1), "a", "b");
        c.spoil(&d);
        EXPECT_EQ(netstream_manager_create(&d), 0u) << c.what;
    }
    EXPECT_EQ(netstream_manager_create(nullptr), 0u);
    EXPECT_NE(make(&o, key_block(1, 1)), 0u);
    EXPECT_NE(make(&o, key_block(2, 2)), 0u);
}

// Two managers get the same four requests and must give the same ids, 0, 256, 1 and 257. That
// shows that the low and high tables count separately and that one peer's allocations do not use
// up the other's ids.
TEST_F(manager_test, EachPeerHandsOutItsOwnLowestFreeIdsInBothTables)
{
    mgrfix::owner& oa = own();
    mgrfix::owner& ob = own();
    const uint64_t a = make(&oa, key_block(1));
    const uint64_t b = make(&ob, key_block(2));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    for (uint64_t m : {a, b}) {
        EXPECT_EQ(alloc(m, netstream_channel_reliable, true), 0);
        EXPECT_EQ(alloc(m, netstream_channel_paced, false), 256);
        EXPECT_EQ(alloc(m, netstream_channel_flow, true), 1);
        EXPECT_EQ(alloc(m, netstream_channel_flow, false), 257);
    }
    // A freed id is free again at once; the next allocation takes it.
    EXPECT_EQ(netstream_channel_free(a, 0, 1), netresult_ok);
    // Freeing an empty slot answers netresult_no, which sets it apart from bad arguments and from
    // a manager that is gone.
    EXPECT_EQ(netstream_channel_free(a, 0, 1), netresult_no);
    EXPECT_EQ(alloc(a, netstream_channel_paced, true), 0);
    // Id 0 now has different types in the two managers: a's slot was freed and taken again as a
    // paced channel, while b's is still the reliable one. A shared table would show the same type
    // twice.
    EXPECT_EQ(slot(a, 0).type, static_cast<uint32_t>(netstream_channel_paced));
    EXPECT_EQ(slot(b, 0).type, static_cast<uint32_t>(netstream_channel_reliable));

    // Every slot gets its own initial sequence number in 1..0x20000000.
    std::vector<uint64_t> seen;
    for (uint16_t id : {0, 1, 256, 257}) {
        const slot_view s = slot(b, id);
        EXPECT_EQ(s.local_id, id);
        EXPECT_EQ(s.remote_id, id) << "equals the local id until opened";
        EXPECT_GE(s.initial_sequence, 1u);
        EXPECT_LE(s.initial_sequence, NETSTREAM_SEQUENCE_RANGE);
        // Compares with every number seen so far, six comparisons for the four slots, so a repeat
        // between the low and the high table is found too.
        for (uint64_t x : seen)
            EXPECT_NE(x, s.initial_sequence);
        seen.push_back(s.initial_sequence);
    }
}

// Fills the low table from 0 to 255, checks that one more is refused, then frees id 77 and expects
// it back, since it is the one free slot left. The null user value shows that this argument is
// optional.
TEST_F(manager_test, TheLowTableHoldsExactly256Channels)
{
    mgrfix::owner& o = own();
    const uint64_t m = make(&o, key_block(1));
    ASSERT_NE(m, 0u);
    for (int i = 0; i < 256; ++i) {
        uint16_t id = 0;
        ASSERT_EQ(netstream_channel_alloc(m, netstream_channel_paced, nullptr, &id, 1), netresult_ok);
        ASSERT_EQ(id, i);
    }
    uint16_t id = 0;
    EXPECT_EQ(netstream_channel_alloc(m, netstream_channel_paced, nullptr, &id, 1), netresult_refused);
    EXPECT_EQ(netstream_channel_free(m, 77, 1), netresult_ok);
    EXPECT_EQ(netstream_channel_alloc(m, netstream_channel_paced, nullptr, &id, 1), netresult_ok);
    EXPECT_EQ(id, 77);
    // The high table is untouched by all that.
    EXPECT_EQ(alloc(m, netstream_channel_paced, false), 256);
}

// Opens three channels under two managers and reads the parameters each was created with. Values
// come from three places: the manager (header key, node names, defaults), the slot (ids, initial
// sequence, user value) and the opening arguments. The distinct key blocks and ids make a swap
// between sources visible.
TEST_F(manager_test, OpeningFillsTheChannelFromManagerSlotAndArguments)
{
    mgrfix::owner& oa = own();
    mgrfix::owner& ob = own();
    const netstream_key_block header_a = key_block(0x11), header_b = key_block(0x22, 2);
    const uint64_t a = make(&oa, header_a);
    const uint64_t b = make(&ob, header_b);
    const netstream_key_block payload = key_block(0x33, 2);
    // The slot's user value carries two numbers: the low 32 bits give the redundant copies, here
    // 2, and the high 32 bits the redundancy group, here 5. The shift binds tighter than the or,
    // so no brackets are needed.
    const uint64_t user = 2ull | 5ull << 32;
    const uint16_t paced = alloc(a, netstream_channel_paced, false, user);
    const uint16_t reliable = alloc(a, netstream_channel_reliable, true);
    const uint16_t other_peer = alloc(b, netstream_channel_flow, true);

    netstream_channel_open_args pa = open_args(paced, 300, &payload);
    pa.opaque = 0xABCDEF;
    pa.bit_rate = 4000000;
    pa.filter_switch = 1;
    pa.allowed_flags = 1;
    ASSERT_EQ(open(a, pa), netresult_ok);
    netstream_channel_open_args ra = open_args(reliable, 9, &payload);
    // Both limits are set here, while the paced channel above leaves them at 0. The minimum of 200
    // is kept as given; the maximum of 20000 is cut to the reliable channel's clamp of 8010.
    ra.min_rto_ms = 200;
    ra.max_rto_ms = 20000;
    ASSERT_EQ(open(a, ra, true), netresult_ok);
    // Two different denominators, 1 and 1001, so that mixing up the low and the high rate, or a
    // numerator and a denominator, would show. The paced channel sets no rate and keeps 0.
    const netstream_frame_rate lo{15, 1}, hi{60000, 1001};
    netstream_channel_open_args fa = open_args(other_peer, 4, &payload);
    fa.min_frame_rate = &lo;
    fa.max_frame_rate = &hi;
    ASSERT_EQ(open(b, fa), netresult_ok);

    const slot_view ps = slot(a, paced);
    // Reading params needs a reference that keeps the channel alive. Each acquire in this test is
    // paired with a release, since teardown waits until the channel has gone.
    netstream_channel* ch = netstream_channel_acquire(ps.channel);
    ASSERT_NE(ch, nullptr);
    const netstream_channel_params& p = ch->params;
    EXPECT_EQ(p.type, static_cast<uint32_t>(netstream_channel_paced));
    EXPECT_EQ(p.local_id, paced);
    EXPECT_EQ(p.remote_id, 300);
    EXPECT_EQ(ps.remote_id, 300);
    EXPECT_EQ(p.opaque, 0xABCDEFu);
    EXPECT_EQ(p.initial_sequence, ps.initial_sequence);
    EXPECT_EQ(p.sequence_limit, NETSTREAM_MANAGER_SEQUENCE_LIMIT);
    // The initiator flag follows from which call opened the channel: this one was opened
    // passively, the reliable one below by the active call.
    EXPECT_EQ(p.flags & NETSTREAM_CHANNEL_INITIATOR, 0u);
    EXPECT_EQ(p.handshake_interval_ms, 250u);
    EXPECT_EQ(p.min_rto_ms, 1000u) << "0 takes the manager's default";
    EXPECT_EQ(p.max_rto_ms, 2010u) << "10000 by default, then the paced clamp";
    EXPECT_EQ(p.redundant_copies, 2u);
    EXPECT_EQ(p.redundancy_group, 5u);
    EXPECT_EQ(p.bit_rate, 4000000u);
    EXPECT_EQ(p.filter_switch, 1);
    EXPECT_EQ(p.allowed_flags, 1);
    EXPECT_EQ(p.peer_address, 0x0100007Fu);
    EXPECT_EQ(p.peer_port, 0x3930);
    EXPECT_EQ(netxid_compare_str(p.local_node.raw, "node.a"), 0);
    EXPECT_EQ(netxid_compare_str(p.peer_node.raw, "node.b"), 0);
    EXPECT_EQ(std::memcmp(&p.header_key, &header_a, sizeof header_a), 0) << "the peer's header key";
    EXPECT_EQ(std::memcmp(&p.payload_key, &payload, sizeof payload), 0);
    EXPECT_EQ(p.min_frame_rate_num, 0u);
    netstream_channel_release(ch);

    ch = netstream_channel_acquire(slot(a, reliable).channel);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->params.flags & NETSTREAM_CHANNEL_INITIATOR, NETSTREAM_CHANNEL_INITIATOR);
    EXPECT_EQ(ch->params.min_rto_ms, 200u);
    EXPECT_EQ(ch->params.max_rto_ms, 8010u);
    netstream_channel_release(ch);

    ch = netstream_channel_acquire(slot(b, other_peer).channel);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(std::memcmp(&ch->params.header_key, &header_b, sizeof header_b), 0) << "each peer its own key";
    EXPECT_EQ(ch->params.min_frame_rate_num, 15u);
    EXPECT_EQ(ch->params.min_frame_rate_den, 1u);
    EXPECT_EQ(ch->params.max_frame_rate_num, 60000u);
    EXPECT_EQ(ch->params.max_frame_rate_den, 1001u);
    netstream_channel_release(ch);
    // A passively opened paced channel reports the connection during the opening itself, so the
    // count can be checked without waiting. It must be exactly one event.
    EXPECT_EQ(oa.events(paced, netstream_channel_connected), 1u) << "accepted at once";
}

// Tells two kinds of failure apart. netresult_no means the slot does not exist in the named table
// or is already open; netresult_refused means the slot was there but the channel could not be
// created.
TEST_F(manager_test, OpeningASlotTwiceMissingOrAfterAFailedCreation)
{
    mgrfix::owner& o = own();
    const uint64_t m = make(&o, key_block(1));
    const netstream_key_block payload = key_block(9);
    const uint16_t id = alloc(m, netstream_channel_paced, false);

    // The slot was allocated in the high table, so its id is 256. Looking for it in the low table
    // must find nothing, although the id is in use.
    netstream_channel_open_args wrong_table = open_args(id, 5, &payload);
    wrong_table.low_table = 1;
    EXPECT_EQ(open(m, wrong_table), netresult_no);
    EXPECT_EQ(open(m, open_args(999, 5, &payload)), netresult_no) << "never allocated";

    netstream_channel_open_args too_big = open_args(id, 5, &payload);
    // One byte over the largest buffer makes the creation fail after the slot was found. The slot
    // must then show no channel and its own id as remote id, so that a later opening can still
    // succeed, as it does below.
    too_big.send_buffer = NETSTREAM_CHANNEL_MAX_BUFFER + 1;
    EXPECT_EQ(open(m, too_big), netresult_refused);
    EXPECT_EQ(slot(m, id).channel, 0u);
    EXPECT_EQ(slot(m, id).remote_id, id) << "a failed open leaves the slot as it was";

    ASSERT_EQ(open(m, open_args(id, 5, &payload)), netresult_ok);
    const uint64_t first = slot(m, id).channel;
    // Differs from the first opening in both the peer's id, 6 instead of 5, and the active call.
    // The demultiplexer checks senders against the slot's remote id, so a changed value would cut
    // the open channel off from its peer.
    EXPECT_EQ(open(m, open_args(id, 6, &payload), true), netresult_no);
    EXPECT_EQ(slot(m, id).channel, first);
    EXPECT_EQ(slot(m, id).remote_id, 5) << "a second open must not reroute the open channel";
}

// A receiving manager with paced channels at 1 (peer id 7) and 256 (peer id
// 300); channel 0 exists but is never opened.
class demux_test : public manager_test {
protected:
    // The base must run first, since it starts the services the manager needs. The ids follow from
    // the order of allocation: 0 and 1 are the lowest free ones in the low table, 256 in the high
    // one.
    void SetUp() override
    {
        manager_test::SetUp();
        m_ = make(&o_, header_);
        ASSERT_NE(m_, 0u);
        ASSERT_EQ(alloc(m_, netstream_channel_paced, true), 0);
        ASSERT_EQ(alloc(m_, netstream_channel_paced, true), 1);
        ASSERT_EQ(alloc(m_, netstream_channel_paced, false), 256);
        ASSERT_EQ(open(m_, open_args(1, 7, &payload_)), netresult_ok);
        ASSERT_EQ(open(m_, open_args(256, 300, &payload_)), netresult_ok);
    }
    // Builds a segment for the receiving manager under the fixture's keys. dest is the local id
    // here and sender is the peer's id, so a good segment for channel 1 has the pair 1, 7 and one
    // for channel 256 the pair 256, 300.
    std::vector<uint8_t> seg(uint16_t dest, uint16_t sender, uint16_t message, const std::string& text)
    {
        return paced_segment(header_, payload_, dest, sender, message, text);
    }
    std::string text_of(const mgrfix::delivery& d) { return std::string(d.bytes.begin(), d.bytes.end()); }

    // Refers to an entry in the base's owners_, which exists by now because base members are built
    // before those of the derived class.
    mgrfix::owner& o_ = own();
    netstream_key_block header_ = key_block(0x5A);
    netstream_key_block payload_ = key_block(0x77, 2);
    uint64_t m_ = 0;
};

// One batch of 14 entries mixes five good segments with nine that must not be delivered now. The
// counters then have to add up: 5 posted, 5 malformed, 3 unknown or mismatched and 1 held.
TEST_F(demux_test, SegmentsReachTheirChannelsInArrivalOrderAndBadOnesAreDroppedAlone)
{
    std::vector<std::vector<uint8_t>> d;
    d.push_back(seg(1, 7, 1, "low one"));
    d.push_back(seg(256, 300, 1, "high one"));
    d.push_back(mgrfix::received(nullptr, 0));                         // no segment at all
    d.push_back(seg(1, 7, 2, "low two"));
    d.push_back(seg(0, 7, 3, "never opened"));                         // held
    d.push_back(seg(999, 7, 4, "never allocated"));                    // unknown
    d.push_back(seg(1, 8, 5, "wrong sender"));                         // mismatch
    std::vector<uint8_t> cut = seg(256, 300, 6, "cut short");
    // A datagram starts with 32 bytes of its own header, followed by a segment header of 32 bytes.
    // Keeping 31 of the latter leaves it one byte short.
    cut.resize(32 + 31);                                               // header cut
    d.push_back(cut);
    std::vector<uint8_t> ragged = seg(256, 300, 7, "ragged payload");
    ragged.resize(ragged.size() - 3);                                  // payload not whole blocks
    d.push_back(ragged);
    d.push_back(std::vector<uint8_t>(10, 0xEE));                       // shorter than the datagram header
    d.push_back(seg(256, 300, 2, "high two"));
    d.push_back(seg(1, 7, 3, "low three"));
    // Under another peer's key the header reads as noise: whatever channel it
    // seems to name, it is not delivered.
    d.push_back(paced_segment(key_block(0x99), payload_, 1, 7, 9, "wrong key"));
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    // An entry that claims 64 bytes but has no buffer. It has to be caught before anything is read
    // from it.
    netqueue_entry null_payload{};
    null_payload.length = 64;
    e.push_back(null_payload);

    // The call answers netresult_ok although most of the batch is dropped: a bad datagram shows in
    // the counters, not in the status.
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing more may come
    // Order is checked within each channel. How the deliveries of the two channels interleave is
    // left open.
    std::vector<std::string> low, high;
    for (const auto& x : o_.deliveries())
        (x.channel == 1 ? low : high).push_back(text_of(x));
    EXPECT_EQ(low, (std::vector<std::string>{"low one", "low two", "low three"}));
    EXPECT_EQ(high, (std::vector<std::string>{"high one", "high two"}));

    const netstream_demux_stats s = stats(m_);
    EXPECT_EQ(s.received, e.size());
    EXPECT_EQ(s.posted, 5u);
    EXPECT_EQ(s.malformed, 5u) << "empty, cut header, ragged payload, 10 bytes, null payload";
    // The header read with the wrong key may name an id that does not exist or one with another
    // sender, so its counter cannot be foretold. The sum of the two is fixed at 3, with at least 1
    // in each from the other two segments.
    EXPECT_EQ(s.unknown + s.mismatch, 3u) << "an unknown id, the wrong sender, the wrong key";
    EXPECT_GE(s.unknown, 1u);
    EXPECT_EQ(s.held, 1u) << "channel 0 may still start";
    EXPECT_GE(s.mismatch, 1u);
    EXPECT_EQ(s.refused, 0u);
    expect_accounted(s);
    // The channels saw only what was theirs.
    netstream_paced_stats ps{};
    // No drops in the channel itself means that the segment from the wrong sender was stopped by
    // the demultiplexer and did not get as far as channel 1.
    ASSERT_EQ(netstream_paced_get_stats(slot(m_, 1).channel, &ps), netresult_ok);
    EXPECT_EQ(ps.datagrams_dropped, 0u);
}

// A slot allocated but not yet opened belongs to a stream whose reply this
// side awaits, while the peer that answered may send at once: its first
// segments wait for the channel, from the one sender the opening names.
TEST_F(demux_test, SegmentsForAChannelAboutToStartReachItOnceItStarts)
{
    // Slot 2 has a share of two held segments, so the first two of the three below wait and the
    // third is counted as unopened. The sender cannot be checked yet, as the slot does not know
    // its peer's id, so the segment from sender 10 uses up part of the share.
    ASSERT_EQ(alloc(m_, netstream_channel_paced, true), 2);
    std::vector<std::vector<uint8_t>> d{seg(2, 9, 1, "early"), seg(2, 10, 2, "another sender"),
                                        seg(2, 9, 3, "beyond the channel's share")};
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    netstream_demux_stats s = stats(m_);
    EXPECT_EQ(s.held, 2u);
    EXPECT_EQ(s.unopened, 1u);
    EXPECT_EQ(s.unknown, 0u);
    EXPECT_TRUE(o_.deliveries().empty()) << "nothing reaches a channel that has not started";

    // The opening names sender 9, which settles the held segments: the one from 9 is posted ahead
    // of later arrivals, the one from 10 becomes a mismatch.
    ASSERT_EQ(open(m_, open_args(2, 9, &payload_)), netresult_ok);
    d = {seg(2, 9, 4, "after the start")};
    e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(2));
    std::vector<std::string> got;
    for (const auto& x : o_.deliveries())
        got.push_back(text_of(x));
    EXPECT_EQ(got, (std::vector<std::string>{"early", "after the start"}));
    // Of four segments received, two are posted, one is a mismatch and one is unopened. Nothing is
    // held any more, because a held segment moves on to the counter of its final outcome.
    s = stats(m_);
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.posted, 2u);
    EXPECT_EQ(s.mismatch, 1u) << "the sender the opening did not name";
    EXPECT_EQ(s.unopened, 1u);
    expect_accounted(s);
}

// What a peer sends to slots that never start costs a fixed hold: a share
// per slot, a bound in all, a slot's share gone with the slot and every
// entry gone after the hold's deadline.
TEST_F(demux_test, TheHoldIsBoundedAndLetsGoOfWhatNoChannelTakes)
{
    // Five slots with three segments each make 15, more than the hold takes in all. Slot 2 comes
    // first in the batch, so its full share is in the hold before the total bound is reached; the
    // check after its freeing relies on that.
    std::vector<std::vector<uint8_t>> d;
    for (uint16_t id = 2; id <= 6; ++id) {
        ASSERT_EQ(alloc(m_, netstream_channel_paced, true), id);
        for (uint16_t k = 0; k < 3; ++k)
            d.push_back(seg(id, 9, static_cast<uint16_t>(id * 10 + k), "to " + std::to_string(id)));
    }
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    netstream_demux_stats s = stats(m_);
    EXPECT_EQ(s.held, NETSTREAM_MANAGER_HOLD_MAX);
    EXPECT_EQ(s.unopened, 15u - NETSTREAM_MANAGER_HOLD_MAX);

    ASSERT_EQ(netstream_channel_free(m_, 2, 1), netresult_ok);
    s = stats(m_);
    EXPECT_EQ(s.held, NETSTREAM_MANAGER_HOLD_MAX - NETSTREAM_MANAGER_HOLD_PER_CHANNEL) << "slot 2's share went with it";

    // Past the deadline the next arrival finds the hold emptied.
    const uint64_t held_at = nettime_mono_ms();
    // The time is taken after the segments were held, so waiting past it by the hold time is
    // enough for the youngest of them as well.
    while (nettime_mono_ms() <= held_at + NETSTREAM_MANAGER_HOLD_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d = {seg(3, 9, 99, "fresh")};
    e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    // Just the fresh segment is held: the arrival cleared the expired entries first, and so made
    // room for it.
    EXPECT_EQ(stats(m_).held, 1u);
    ASSERT_EQ(open(m_, open_args(3, 9, &payload_)), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing more may come
    ASSERT_EQ(o_.deliveries().size(), 1u);
    EXPECT_EQ(text_of(o_.deliveries()[0]), "fresh");
    // All 16 segments are settled: one posted and 15 unopened. Those 15 are the ones beyond the
    // bounds, the share that went with slot 2, and the rest that expired.
    s = stats(m_);
    EXPECT_EQ(s.held, 0u);
    EXPECT_EQ(s.unopened, 15u) << "the first fifteen: beyond the bounds, of the freed slot, or too late";
    expect_accounted(s);
}

TEST_F(demux_test, AHeaderWhoseLengthFieldOverrunsTheDatagramIsDropped)
{
    // A length field that claims more than the datagram holds: encode a
    // 20-byte message, then keep only its first payload block.
    std::vector<uint8_t> over = seg(1, 7, 1, std::string(20, 'x'));
    // Twenty bytes of text fill two payload blocks of 16. Keeping 80 bytes leaves both headers and
    // one whole block, so the size alone looks right; the length field still says 20 where 16
    // bytes are left. This is counted as a mismatch, not as malformed.
    over.resize(32 + 32 + 16);
    std::vector<std::vector<uint8_t>> d{over, seg(1, 7, 2, "fine")};
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(1));
    EXPECT_EQ(text_of(o_.deliveries().at(0)), "fine");
    EXPECT_EQ(stats(m_).mismatch, 1u);
}

TEST_F(demux_test, ABatchOf600ArrivesWholeAcrossChunks)
{
    // 600 datagrams go as chunks of 256, 256 and 88; one bad datagram in each
    // chunk must cost nothing but itself.
    std::vector<std::vector<uint8_t>> d;
    // Every third datagram goes to channel 256, the others to channel 1. The bad ones at 100, 300
    // and 550 fall into the first, second and third chunk. Their 40 bytes end 8 bytes into the
    // segment header, so they count as malformed.
    for (int i = 0; i < 600; ++i) {
        const uint16_t dest = i % 3 == 0 ? 256 : 1;
        const uint16_t sender = dest == 1 ? 7 : 300;
        if (i == 100 || i == 300 || i == 550)
            d.push_back(std::vector<uint8_t>(40, 0));
        else
            d.push_back(seg(dest, sender, static_cast<uint16_t>(i + 1), "m" + std::to_string(i)));
    }
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(597));
    // The number after the leading m is the position in the batch, so a sorted list per channel
    // shows that order held across the chunk borders. Channel 256 gets 199 of the messages and
    // channel 1 gets 398.
    std::vector<int> low, high;
    for (const auto& x : o_.deliveries())
        (x.channel == 1 ? low : high).push_back(std::stoi(text_of(x).substr(1)));
    EXPECT_EQ(low.size() + high.size(), 597u);
    EXPECT_TRUE(std::is_sorted(low.begin(), low.end()));
    EXPECT_TRUE(std::is_sorted(high.begin(), high.end()));
    const netstream_demux_stats s = stats(m_);
    EXPECT_EQ(s.received, 600u);
    EXPECT_EQ(s.posted, 597u);
    EXPECT_EQ(s.malformed, 3u);
}

// After the slot is freed, a segment for its id is unknown rather than held, as there is no slot
// to wait for. Allocating 256 again must not bring that segment back, so the one delivery from
// before stays the only one.
TEST_F(demux_test, AFreedChannelGetsNothingMoreAndItsIdComesBack)
{
    std::vector<std::vector<uint8_t>> d{seg(256, 300, 1, "before")};
    std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    ASSERT_TRUE(o_.wait_deliveries(1));

    // The handle has to be read before the slot is freed, because afterwards the slot no longer
    // gives it.
    const uint64_t ch = slot(m_, 256).channel;
    ASSERT_EQ(netstream_channel_free(m_, 256, 0), netresult_ok);
    EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), ch), netresult_ok) << "the slot lets its channel go";
    d = {seg(256, 300, 2, "after")};
    e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
    EXPECT_EQ(stats(m_).unknown, 1u);
    EXPECT_EQ(alloc(m_, netstream_channel_paced, false), 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(o_.deliveries().size(), 1u);
}

TEST_F(demux_test, AFullSlotPoolDropsAndCountsUntilTheChannelsCatchUp)
{
    // The channels stop taking deliveries, so their queues fill the shared
    // pool; what no longer fits is dropped and counted, and nothing else.
    o_.hold = true;
    std::vector<std::vector<uint8_t>> d;
    for (int i = 0; i < 256; ++i)
        d.push_back(seg(i % 2 ? 1 : 256, i % 2 ? 7 : 300, static_cast<uint16_t>(i + 1), "backlog"));
    const std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    uint64_t batches = 0;
    // Repeats the batch of 256 until the first refusal. The limit of 200 rounds, 51200 datagrams,
    // ends the loop if nothing is ever refused, and the check below then fails.
    while (stats(m_).refused == 0 && batches < 200) {
        ASSERT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
        ++batches;
    }
    const netstream_demux_stats full = stats(m_);
    EXPECT_GT(full.refused, 0u) << "a 2 MiB pool cannot hold " << batches * 256 << " datagrams";
    EXPECT_GT(full.posted, 1000u);
    expect_accounted(full);

    o_.hold = false;
    // Waits for exactly the number posted, with a longer limit because the backlog is large. Once
    // these are delivered their room in the pool is free again.
    ASSERT_TRUE(o_.wait_deliveries(full.posted, 30000)) << "every datagram that was queued is delivered";
    // The first two entries go to channels 256 and 1, one each, so both are shown to take
    // datagrams again. An unchanged refused count shows that neither was dropped.
    ASSERT_EQ(netstream_demux(m_, e.data(), 2), netresult_ok);
    EXPECT_EQ(stats(m_).posted, full.posted + 2) << "room again once the channels caught up";
    EXPECT_EQ(stats(m_).refused, full.refused);
}

// The pool is looked up by name at each allocation, so taking the name away makes the allocation
// fail and registering it again is enough to recover. The id 257 that follows shows that the
// failed attempt used up no id.
TEST_F(demux_test, WithoutTheSlotPoolNothingIsAllocated)
{
    netpool_unregister(&services_.pool_name);
    uint16_t id = 0;
    EXPECT_EQ(netstream_channel_alloc(m_, netstream_channel_paced, nullptr, &id, 0), netresult_refused);
    EXPECT_EQ(netpool_register(&services_.pool_name, services_.pool), netresult_ok);
    EXPECT_EQ(netstream_channel_alloc(m_, netstream_channel_paced, nullptr, &id, 0), netresult_ok);
    EXPECT_EQ(id, 257);
}

// Three threads feed the same batch while a fourth frees and reopens channel 1. A segment for
// channel 1 may meet an open slot, one not yet opened or none, so its counter is left open, and
// the test checks the totals and the channel that stays.
TEST_F(demux_test, ConcurrentBatchesWhileChannelsComeAndGo)
{
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint8_t>> d;
    for (int i = 0; i < 64; ++i)
        d.push_back(seg(i % 2 ? 1 : 256, i % 2 ? 7 : 300, static_cast<uint16_t>(i + 1), "x"));
    // One byte longer than the datagram header, so this entry is malformed in every batch: 3
    // threads times 40 rounds give the 120 expected below.
    d.push_back(std::vector<uint8_t>(33, 1));
    const std::vector<netqueue_entry> e = mgrfix::entries_of(d);
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t)
        feeders.emplace_back([&] {
            for (int round = 0; round < 40; ++round)
                EXPECT_EQ(netstream_demux(m_, e.data(), e.size()), netresult_ok);
        });
    // Id 1 comes back each time because 0 stays allocated and 1 is then the lowest free one. The
    // channels are opened without the fixture's open(), so teardown finds them through the table's
    // count and not through channels_.
    std::thread churn([&] {
        // Channel 1 is freed and opened again and again under the feeders.
        while (!stop.load()) {
            EXPECT_EQ(netstream_channel_free(m_, 1, 1), netresult_ok);
            uint16_t id = 0;
            ASSERT_EQ(netstream_channel_alloc(m_, netstream_channel_paced, nullptr, &id, 1), netresult_ok);
            ASSERT_EQ(id, 1);
            netstream_channel_open_args a = open_args(1, 7, &payload_);
            ASSERT_EQ(netstream_channel_open(m_, &a), netresult_ok);
        }
    });
    for (auto& f : feeders)
        f.join();
    // Set after the feeders have finished, so the channel keeps changing for as long as they run.
    // The churn loop checks the flag between rounds and so ends with channel 1 open.
    stop = true;
    churn.join();
    const netstream_demux_stats s = stats(m_);
    EXPECT_EQ(s.received, 3u * 40u * e.size());
    EXPECT_EQ(s.malformed, 3u * 40u);
    // Of the 64 good segments in a batch the 32 with even numbers go to channel 256, which makes
    // at least 3840 over the 120 batches.
    EXPECT_GE(s.posted, 3u * 40u * 32u) << "channel 256 stayed open throughout";
    expect_accounted(s);
}

// A flow channel's control segments (its receiver's reports, missing
// ranges, loss signals) reach it on the demultiplexing thread, unless a run
// of the channel's still waits in its queue or is being handed over: then
// they wait their turn behind it.
TEST_F(manager_test, AFlowChannelTakesControlRunsAtOnceUnlessAnEarlierRunIsNotDone)
{
    mgrfix::owner& o = own();
    const netstream_key_block header = key_block(0x31), payload = key_block(0x42, 2);
    const uint64_t m = make(&o, header);
    ASSERT_NE(m, 0u);
    ASSERT_EQ(alloc(m, netstream_channel_flow, true), 0);
    ASSERT_EQ(open(m, open_args(0, 5, &payload)), netresult_ok);
    const uint64_t ch = slot(m, 0).channel;

    // Builds a control segment that asks for one missing datagram, the one numbered first. The
    // segment numbers of ranges and messages start from different bases, so the two kinds do not
    // collide.
    auto ranges = [&](uint64_t first) {
        netstream_segment_header h{};
        h.flags = NETSTREAM_FLOW_RANGES;
        netstream_flow_ranges r{};
        r.first[0] = first;
        r.count[0] = 1;
        netstream_flow_ranges_set(&h, &r);
        return mgrfix::segment(header, payload, h, static_cast<uint16_t>(0x8100 + first), 0, 5, "");
    };
    // Builds a message that fits in a single segment, so one datagram is enough to make the
    // channel deliver it.
    auto message = [&](uint16_t number, const std::string& text) {
        netstream_segment_header h{};
        h.sequence = number;
        const netstream_flow_fields f{0, 1, number};
        netstream_flow_fields_set(&h, &f);
        return mgrfix::segment(header, payload, h, static_cast<uint16_t>(0x8200 + number), 0, 5, text);
    };
    auto demux = [&](const std::vector<std::vector<uint8_t>>& d) {
        const std::vector<netqueue_entry> e = mgrfix::entries_of(d);
        EXPECT_EQ(netstream_demux(m, e.data(), e.size()), netresult_ok);
    };
    auto flow = [&] {
        netstream_flow_stats fs{};
        EXPECT_EQ(netstream_flow_get_stats(ch, &fs), netresult_ok);
        return fs;
    };

    // Both segments go in one batch with nothing queued before them. The counts are read straight
    // after the call without waiting, which is what shows that the calling thread did the work.
    demux({ranges(1), ranges(2)});
    EXPECT_EQ(flow().ranges_received, 2u) << "taken before the demultiplexer returned";
    EXPECT_EQ(stats(m).direct, 2u);

    // A message run goes through the queue; its delivery stops in the data
    // callback, so the channel is still being handed that run.
    o.hold = true;
    demux({message(1, "frame one")});
    // The counter reaches 1 while the data callback is still held. Waiting for it makes sure that
    // the message run is being handed over before the next control segment arrives; without it the
    // check would be a race.
    ASSERT_TRUE(eventually([&] { return flow().messages_delivered == 1; }));
    demux({ranges(3)});
    EXPECT_EQ(stats(m).direct, 2u);
    EXPECT_EQ(flow().ranges_received, 2u) << "a control run does not overtake the run before it";
    o.hold = false;
    ASSERT_TRUE(eventually([&] { return flow().ranges_received == 3; }));
    ASSERT_TRUE(o.wait_deliveries(1));
    const std::vector<uint8_t> delivered = o.deliveries().at(0).bytes;
    EXPECT_EQ(std::string(delivered.begin(), delivered.end()), "frame one");

    // Posted covers all four segments, the three control ones and the message. Direct counts the
    // two of them that skipped the queue; the third control segment went through it.
    const netstream_demux_stats s = stats(m);
    EXPECT_EQ(s.posted, 4u);
    EXPECT_EQ(s.direct, 2u);
    expect_accounted(s);
    EXPECT_EQ(flow().datagrams_dropped, 0u);
}

// Connects two managers through their owners and runs a bulk transfer and 20 short messages at the
// same time. Both must arrive complete, on the right channels, with no datagram dropped at either
// side.
TEST_F(manager_test, TwoManagersCarryAReliableAndAPacedStreamSideBySide)
{
    mgrfix::owner& oa = own();
    mgrfix::owner& ob = own();
    const netstream_key_block header = key_block(0x42, 2);
    uint64_t a = make(&oa, header, "node.a", "node.b");
    uint64_t b = make(&ob, header, "node.b", "node.a");
    // Each owner is given the other side's manager, so what one side's channels send arrives at
    // the other's demultiplexer. Both managers use the same header key, since each reads the
    // headers the other wrote.
    oa.link = b;
    ob.link = a;
    const netstream_key_block reliable_key = key_block(0x10, 2), paced_key = key_block(0x60);
    // Different ids on the two sides, so that a mix-up of local and remote
    // shows.
    const uint16_t ra = alloc(a, netstream_channel_reliable, true);          // 0
    // This slot and the one at 256 below are never opened. They push b's real channels to 1 and
    // 257, while a's are 0 and 256.
    ASSERT_EQ(alloc(b, netstream_channel_paced, true), 0);
    const uint16_t rb = alloc(b, netstream_channel_reliable, true);          // 1
    const uint16_t pa = alloc(a, netstream_channel_paced, false);            // 256
    ASSERT_EQ(alloc(b, netstream_channel_paced, false), 256);
    const uint16_t pb = alloc(b, netstream_channel_paced, false);            // 257
    // The passive side opens first, so b's channels are there before a's active openings send
    // anything.
    ASSERT_EQ(open(b, open_args(rb, ra, &reliable_key)), netresult_ok);
    ASSERT_EQ(open(b, open_args(pb, pa, &paced_key)), netresult_ok);
    ASSERT_EQ(open(a, open_args(pa, pb, &paced_key), true), netresult_ok);
    ASSERT_EQ(open(a, open_args(ra, rb, &reliable_key), true), netresult_ok);
    ASSERT_TRUE(oa.wait_event(ra, netstream_channel_connected));
    ASSERT_TRUE(ob.wait_event(rb, netstream_channel_connected));

    // The second term changes every 977 bytes and breaks the pattern's repeat of 256, so a block
    // that is lost, doubled or moved gives different bytes.
    std::vector<uint8_t> bulk(200000);
    for (size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<uint8_t>(i * 31 + i / 977);
    const uint64_t reliable_handle = slot(a, ra).channel;
    const uint64_t paced_handle = slot(a, pa).channel;
    size_t sent = 0;
    const uint64_t deadline = nettime_mono_ms() + 10000;
    // Goes on until both streams are handed over; msg is counted up where the text is built. The
    // bulk goes in pieces of at most 16384 bytes, twelve full ones and a last one of 3392 if each
    // is taken whole.
    for (int msg = 0; msg < 20 || sent < bulk.size();) {
        if (sent < bulk.size()) {
            uint64_t n = std::min<size_t>(16384, bulk.size() - sent);
            // A send that is not accepted leaves sent as it is, so the same piece is offered again
            // a millisecond later. After a success, sent grows by n as the call left it.
            if (netstream_channel_send(reliable_handle, netstream_channel_reliable, 0, bulk.data() + sent, &n) ==
                netresult_ok)
                sent += n;
        }
        if (msg < 20) {
            const std::string text = "paced " + std::to_string(msg++);
            uint64_t n = text.size();
            ASSERT_EQ(netstream_channel_send(paced_handle, netstream_channel_paced, 0, text.data(), &n), netresult_ok);
        }
        ASSERT_LT(nettime_mono_ms(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ob.wait_bytes(rb, bulk.size()));
    EXPECT_EQ(ob.stream(rb), bulk);
    ASSERT_TRUE(ob.wait([&] {
        size_t n = 0;
        for (const auto& d : ob.deliveries_)
            n += d.channel == pb;
        return n == 20;
    }));
    // Ids 0 and 256 also exist at b, so a segment delivered under the sender's local id instead of
    // b's would show up here.
    for (const auto& d : ob.deliveries())
        EXPECT_TRUE(d.channel == rb || d.channel == pb) << "delivered on channel " << d.channel;

    // Each side's demultiplexer saw only good datagrams. Acknowledgements
    // may still be on their way: the counters are read between batches.
    for (uint64_t m : {a, b}) {
        netstream_demux_stats s{};
        EXPECT_TRUE(mgrfix::settled_stats(m, &s)) << "received " << s.received << ", posted " << s.posted;
        EXPECT_GT(s.posted, 0u);
        // Equality is stricter than the accounting check: it rules out a drop for any reason, and
        // also a segment still held.
        EXPECT_EQ(s.posted, s.received);
        expect_accounted(s);
    }
    // Cut before teardown, which drops the managers one after the other while channels may still
    // have something to send.
    oa.link = 0;
    ob.link = 0;
}

// Opens one reliable and one paced channel in each table, 0 and 1 low, 256 and 257 high, then
// drops the manager with 100 datagrams just queued for channel 1. How many of those are delivered
// is left open; what counts is that everything goes.
TEST_F(manager_test, DroppingAManagerLetsItsChannelsAndQueuesGo)
{
    mgrfix::owner& o = own();
    const netstream_key_block header = key_block(3), payload = key_block(4);
    uint64_t m = make(&o, header);
    for (int i = 0; i < 4; ++i) {
        const uint16_t id = alloc(m, i % 2 ? netstream_channel_paced : netstream_channel_reliable, i < 2);
        ASSERT_EQ(open(m, open_args(id, 40, &payload), i == 0), netresult_ok);
    }
    // Datagrams still on their way when the manager goes.
    std::vector<std::vector<uint8_t>> d;
    for (int i = 0; i < 100; ++i)
        d.push_back(paced_segment(header, payload, 1, 40, static_cast<uint16_t>(i + 1), "late"));
    const auto e = mgrfix::entries_of(d);
    ASSERT_EQ(netstream_demux(m, e.data(), e.size()), netresult_ok);

    // The handle is kept because the drop sets m to 0, and the fixture's list is emptied so that
    // teardown does not drop the same manager again.
    const uint64_t gone = m;
    managers_.clear();
    netstream_manager_drop(&m);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(nethandle_wait_gone(netstream_manager_table(), gone), netresult_ok);
    for (uint64_t ch : channels_)
        EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), ch), netresult_ok);
    // A handle whose manager is gone is refused, the same answer an unknown handle gets, so late
    // callers need no check of their own.
    EXPECT_EQ(netstream_demux(gone, e.data(), e.size()), netresult_refused);
    uint16_t id = 0;
    EXPECT_EQ(netstream_channel_alloc(gone, netstream_channel_paced, nullptr, &id, 1), netresult_refused);
}

// Collects calls with bad arguments and the status each must give. Null pointers and types outside
// 1 to 3 are bad arguments, a manager that cannot be found is refused, and a slot that is not
// there answers netresult_no.
TEST_F(manager_test, BadInputAnswersAStatus)
{
    mgrfix::owner& o = own();
    const uint64_t m = make(&o, key_block(1));
    const netstream_key_block payload = key_block(2);
    const uint16_t id = alloc(m, netstream_channel_paced, true);
    uint16_t out = 0;
    netstream_channel_open_args a = open_args(id, 1, &payload);
    netstream_channel_open_args no_key = a;
    no_key.payload_key = nullptr;
    netstream_key_block odd = payload;
    // The key is present but its length fits no mode, so the opening gets past the argument check
    // and is refused when the channel is created. A null key is turned away earlier, as a bad
    // argument.
    odd.key_length = 5;
    netstream_channel_open_args odd_key = a;
    odd_key.payload_key = &odd;
    netstream_demux_stats s{};
    const uint64_t unknown = 0xFFFFFF;

    // The calls run in the order listed while the array is being filled, and the loop afterwards
    // just compares. So the slot allocated above has been through every failed opening by then.
    struct check {
        const char* what;
        int32_t got;
        int32_t want;
    } cases[] = {
        {"demux, unknown manager", netstream_demux(unknown, nullptr, 0), netresult_refused},
        {"demux, handle 0", netstream_demux(0, nullptr, 0), netresult_refused},
        {"demux, null entries with a count", netstream_demux(m, nullptr, 3), netresult_bad_argument},
        {"demux, nothing", netstream_demux(m, nullptr, 0), netresult_ok},
        {"alloc, null id", netstream_channel_alloc(m, 1, nullptr, nullptr, 1), netresult_bad_argument},
        {"alloc, type 0", netstream_channel_alloc(m, 0, nullptr, &out, 1), netresult_bad_argument},
        {"alloc, type 4", netstream_channel_alloc(m, 4, nullptr, &out, 1), netresult_bad_argument},
        {"alloc, unknown manager", netstream_channel_alloc(unknown, 1, nullptr, &out, 1), netresult_refused},
        {"free, unknown manager", netstream_channel_free(unknown, id, 1), netresult_refused},
        {"free, no such slot", netstream_channel_free(m, 200, 1), netresult_no},
        {"open, null args", netstream_channel_open(m, nullptr), netresult_bad_argument},
        {"open active, null args", netstream_channel_open_active(m, nullptr), netresult_bad_argument},
        {"open, null payload key", netstream_channel_open(m, &no_key), netresult_bad_argument},
        {"open, unknown manager", netstream_channel_open(unknown, &a), netresult_refused},
        {"open, payload key of 5 bytes", netstream_channel_open(m, &odd_key), netresult_refused},
        {"stats, null out", netstream_manager_stats(m, nullptr), netresult_bad_argument},
        {"stats, unknown manager", netstream_manager_stats(unknown, &s), netresult_refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    // Null handles and pointers are accepted here: lookups answer null, and release, drop and
    // destroy do nothing. Cleanup code can therefore call them without checking first.
    EXPECT_EQ(netstream_channel_lookup(nullptr, 0, 0), nullptr);
    EXPECT_EQ(netstream_manager_channels(nullptr, 0), nullptr);
    EXPECT_EQ(netstream_channel_slot_of(nullptr), nullptr);
    EXPECT_EQ(netstream_manager_acquire(0), nullptr);
    netstream_manager_release(nullptr);
    netstream_manager_drop(nullptr);
    uint64_t zero = 0;
    netstream_manager_drop(&zero);
    netstream_manager_destroy(nullptr, nullptr, 0);

    // The queue handler: nothing to do, or a manager that is gone.
    netqueue_entry e{};
    uint64_t count = 1;
    void* no_context[2] = {nullptr, nullptr};
    // The handler's context is the manager table followed by the manager's handle, stored as a
    // pointer. The handle goes through uintptr_t to match the pointer's width.
    void* gone_context[2] = {netstream_manager_table(), reinterpret_cast<void*>(uintptr_t{unknown})};
    EXPECT_EQ(netstream_slot_deliver(nullptr, &count, gone_context), netresult_ok);
    EXPECT_EQ(netstream_slot_deliver(&e, nullptr, gone_context), netresult_ok);
    EXPECT_EQ(netstream_slot_deliver(&e, &count, nullptr), netresult_ok);
    // A context without a table is refused like a manager that is gone, while a missing entry,
    // count or context simply means there is nothing to do.
    EXPECT_EQ(netstream_slot_deliver(&e, &count, no_context), netresult_refused);
    EXPECT_EQ(netstream_slot_deliver(&e, &count, gone_context), netresult_refused);
    // With a count of 0 the handler answers netresult_ok even for a manager that is gone, so the
    // empty run is recognised before the manager matters.
    count = 0;
    EXPECT_EQ(netstream_slot_deliver(&e, &count, gone_context), netresult_ok);

    // Still usable after all of it.
    EXPECT_EQ(open(m, a), netresult_ok);
}

} // namespace
