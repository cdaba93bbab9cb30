// labels: threaded
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/channel.h"
#include "runtime/nethandle.h"
#include "runtime_fixture.h"

namespace {

// One event as the owner of a channel saw it.
struct seen_event {
    uint16_t local_id;
    uint32_t code;
    std::vector<uint8_t> payload;
    // The two node names are compared inside the callback, so only the verdict has to be kept.
    bool nodes_right;
};

// One datagram as the send callback saw it.
struct seen_datagram {
    uint16_t remote_id;
    std::string peer;
    // The channel puts the peer's address and port into the type and subtype of a queue entry, and
    // on_send reads them back from there.
    uint32_t address;
    uint32_t port;
    std::vector<uint8_t> bytes;
};

// Stands in for the owner of the channels. Every channel gets the static callbacks below with this
// fixture as context, so events and datagrams of all channels of a test end in the same two lists.
// Tests make channels through make(), which is what lets TearDown wait for each of them.
class channel_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tables come first because a channel's handle lives in one of them, and the scheduler
        // has to exist before any reliable channel is created.
        ASSERT_EQ(nethandle_tables_create(), netresult_ok);
        // Reliable channels run their tasks there.
        netxid_from_str(&channel_sched_, NETSTREAM_CHANNEL_SCHEDULER);
        ASSERT_EQ(netsched_create(&channel_sched_), 0);
    }
    void TearDown() override
    {
        // The table drops what is still in it without destroy callbacks:
        // let every channel go first.
        for (uint64_t h : made_) {
            // Destroy sets the handle it is given to 0, so it works on a copy and h stays usable
            // for the wait.
            uint64_t mine = h;
            netstream_channel_destroy(&mine);
            EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), h), netresult_ok);
        }
        // Reached only after every channel in made_ was waited for, so neither the tables nor the
        // scheduler is taken away under a channel that is still finishing.
        nethandle_tables_destroy();
        netsched_destroy(&channel_sched_);
    }
    netxid channel_sched_{};

    static int on_event(uint16_t local_id, uint32_t code, const netxid* local_node, const netxid* peer_node,
                        const void* payload, uint64_t length, void** context)
    {
        auto* self = static_cast<channel_test*>(context[0]);
        std::lock_guard<std::mutex> guard(self->lock_);
        const auto* b = static_cast<const uint8_t*>(payload);
        // Copies the payload, so that tests can compare it long after the callback has returned.
        self->events_.push_back({local_id, code, std::vector<uint8_t>(b, b + length),
                                 netxid_compare_str(local_node->raw, "local.node") == 0 &&
                                     netxid_compare_str(peer_node->raw, "peer.node") == 0});
        // The event is recorded before it is refused, so codes() lists refused events too. Tests
        // rely on this to tell a refused event from one that was never raised.
        return self->refuse_.count(code) ? -1 : 0;
    }
    // Does nothing but has to be there: creation refuses a channel without a data callback.
    static int on_data(uint16_t, const netxid*, const void*, uint64_t, void**) { return 0; }
    static int on_send(uint16_t remote_id, const netqueue_entry* d, uint64_t count, void** context)
    {
        auto* self = static_cast<channel_test*>(context[0]);
        std::lock_guard<std::mutex> guard(self->lock_);
        // One call may carry several datagrams. They are stored one by one, so the size of sent_
        // counts datagrams and not calls.
        for (uint64_t i = 0; i < count; ++i) {
            const auto* b = static_cast<const uint8_t*>(d[i].payload);
            self->sent_.push_back({remote_id, d[i].sender.printable, d[i].type, d[i].subtype,
                                   std::vector<uint8_t>(b, b + d[i].length)});
        }
        // As with events, a refused batch has already been recorded.
        return self->refuse_send_ ? -1 : 0;
    }

    // What a channel manager would pass: its defaults, 16-byte header key,
    // 32-byte payload key.
    netstream_channel_params params(uint32_t type, uint32_t flags = 0)
    {
        netstream_channel_params p{};
        p.on_event = on_event;
        p.on_data = on_data;
        p.send = on_send;
        // One assignment sets the context of all three callbacks; a missing one would make its
        // callback work on a null fixture.
        p.event_context[0] = p.data_context[0] = p.send_context[0] = this;
        netxid_from_str(&p.local_node, "local.node");
        netxid_from_str(&p.peer_node, "peer.node");
        // The two ids differ so that a mix-up of the directions shows: 9 must appear as the
        // destination and 5 as the sender.
        p.local_id = 5;
        p.remote_id = 9;
        p.initial_sequence = 77;
        p.sequence_limit = 0xFFFFFFFFFFFF0000ull;
        p.send_buffer = 65536;
        p.receive_buffer = 65536;
        p.type = type;
        p.flags = flags;
        p.peer_address = 0x0A00000Bu; // whatever order: the channel only copies it
        p.peer_port = 0xB5EA;
        p.handshake_interval_ms = 250;
        p.min_rto_ms = 1000;
        // Above the ceiling of every type on purpose, so the default case already shows the
        // clamping: 10000 becomes 2010 for types 1 and 2 and 8010 for type 3.
        p.max_rto_ms = 10000;
        // Mode 1 goes with 16 bytes and mode 2 with 32. The creation test shows that mode 2 with
        // 16 bytes is refused.
        p.header_key.key_mode = 1;
        p.header_key.key_length = 16;
        p.payload_key.key_mode = 2;
        p.payload_key.key_length = 32;
        for (int i = 0; i < 32; ++i) {
            // The header key counts 0 to 15 with zeros behind it, the payload key runs from 0x20
            // to 0x3F. No used byte of one occurs in the other, so swapped keys cannot go
            // unnoticed.
            p.header_key.key[i] = static_cast<uint8_t>(i < 16 ? i : 0);
            p.payload_key.key[i] = static_cast<uint8_t>(0x20 + i);
        }
        return p;
    }

    uint64_t make(const netstream_channel_params& p)
    {
        uint64_t h = netstream_channel_create(&p);
        // Only real handles are noted. A refused creation gives 0, and TearDown would otherwise
        // try to wait for a channel that never existed.
        if (h)
            made_.push_back(h);
        return h;
    }

    // Gives the event codes in the order they arrived, copied under the lock, for comparison with
    // a whole expected sequence.
    std::vector<uint32_t> codes()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<uint32_t> c;
        for (const auto& e : events_)
            c.push_back(e.code);
        return c;
    }

    static std::vector<uint8_t> int_payload(int32_t v)
    {
        // Uses the machine's own byte order, since an event payload is a plain value in memory and
        // not a wire format.
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }
    static std::vector<uint8_t> u64_payload(uint64_t v)
    {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    }

    // Being a member, it is built before SetUp and destroyed after TearDown, so it spans the whole
    // life of the tables and the scheduler.
    netruntime_for_tests runtime_;
    std::mutex lock_;
    std::vector<seen_event> events_;
    std::vector<seen_datagram> sent_;
    // Event codes that on_event answers with -1. It applies to every channel of the test until it
    // is set again.
    std::set<uint32_t> refuse_;
    bool refuse_send_ = false;
    // A test that destroys a channel itself has to take its handle out of here, or TearDown would
    // destroy it a second time.
    std::vector<uint64_t> made_;
};

} // namespace

// Each row starts from fresh defaults, changes one thing and states either a refusal or the five
// values the channel must hold afterwards.
TEST_F(channel_test, creation_clamps_its_parameters_or_refuses)
{
    struct expect {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(netstream_channel_params*);
        bool created;
        // Read only for rows that expect a channel. Refused rows leave them out and they become 0.
        uint64_t send, receive, min_rto, max_rto, handshake;
    };
    // The largest buffer allowed, 33554432 bytes. The limit itself is accepted and one byte more
    // is refused, whereas a buffer that is too small, even 0, is raised to 1440.
    const uint64_t MiB32 = 0x2000000;
    // The minimum time-out is first raised to at least 10 and the maximum lowered to the type's
    // ceiling, 2010 or 8010; then the minimum must be below the maximum. So 2010 and 5000 on type
    // 2 become 2010 and 2010 and are refused, while 8009 and 9000 on type 3 become 8009 and 8010
    // and pass. The handshake interval is only moved into 100 to 1000 and never causes a refusal
    // here.
    const struct {
        uint32_t type;
        expect e;
    } cases[] = {
        {1, {"manager defaults, paced", [](netstream_channel_params*) {}, true, 65536, 65536, 1000, 2010, 250}},
        {2, {"manager defaults, flow", [](netstream_channel_params*) {}, true, 65536, 65536, 1000, 2010, 250}},
        {3, {"manager defaults, reliable", [](netstream_channel_params*) {}, true, 65536, 65536, 1000, 8010, 250}},
        {3, {"buffers of 100 bytes", [](netstream_channel_params* p) { p->send_buffer = p->receive_buffer = 100; },
             true, 1440, 1440, 1000, 8010, 250}},
        {3, {"buffers of 0", [](netstream_channel_params* p) { p->send_buffer = p->receive_buffer = 0; }, true, 1440,
             1440, 1000, 8010, 250}},
        {1, {"buffers of 32 MiB", [](netstream_channel_params* p) { p->send_buffer = p->receive_buffer = 0x2000000; },
             true, MiB32, MiB32, 1000, 2010, 250}},
        {1, {"send buffer 32 MiB + 1", [](netstream_channel_params* p) { p->send_buffer = 0x2000001; }, false}},
        {3, {"receive buffer 32 MiB + 1", [](netstream_channel_params* p) { p->receive_buffer = 0x2000001; }, false}},
        {1, {"time-outs 5 and 3000", [](netstream_channel_params* p) { p->min_rto_ms = 5, p->max_rto_ms = 3000; },
             true, 65536, 65536, 10, 2010, 250}},
        {2, {"time-outs 2010 and 5000 meet", [](netstream_channel_params* p) { p->min_rto_ms = 2010, p->max_rto_ms = 5000; },
             false}},
        {3, {"time-outs 0 and 0: maximum below the raised minimum",
             [](netstream_channel_params* p) { p->min_rto_ms = 0, p->max_rto_ms = 0; }, false}},
        {3, {"time-outs 3000 and 2500", [](netstream_channel_params* p) { p->min_rto_ms = 3000, p->max_rto_ms = 2500; },
             false}},
        {3, {"time-outs 8009 and 9000", [](netstream_channel_params* p) { p->min_rto_ms = 8009, p->max_rto_ms = 9000; },
             true, 65536, 65536, 8009, 8010, 250}},
        {3, {"time-outs 10 and 10", [](netstream_channel_params* p) { p->min_rto_ms = 10, p->max_rto_ms = 10; }, false}},
        {3, {"handshake 50", [](netstream_channel_params* p) { p->handshake_interval_ms = 50; }, true, 65536, 65536,
             1000, 8010, 100}},
        {3, {"handshake 5000", [](netstream_channel_params* p) { p->handshake_interval_ms = 5000; }, true, 65536,
             65536, 1000, 8010, 1000}},
        {3, {"reliable with adaptive flag", [](netstream_channel_params* p) { p->flags |= NETSTREAM_CHANNEL_ADAPTIVE; },
             false}},
        {2, {"flow with adaptive flag", [](netstream_channel_params* p) { p->flags |= NETSTREAM_CHANNEL_ADAPTIVE; },
             true, 65536, 65536, 1000, 2010, 250}},
        {0, {"type 0", [](netstream_channel_params*) {}, false}},
        {4, {"type 4", [](netstream_channel_params*) {}, false}},
        {1, {"header key mode 0", [](netstream_channel_params* p) { p->header_key.key_mode = 0; }, false}},
        {1, {"payload key of 24 bytes", [](netstream_channel_params* p) { p->payload_key.key_length = 24; }, false}},
        {1, {"key mode 2 with 16 bytes", [](netstream_channel_params* p) { p->header_key.key_mode = 2; }, false}},
        {1, {"no event callback", [](netstream_channel_params* p) { p->on_event = nullptr; }, false}},
        {2, {"no data callback", [](netstream_channel_params* p) { p->on_data = nullptr; }, false}},
        {3, {"no send callback", [](netstream_channel_params* p) { p->send = nullptr; }, false}},
    };
    for (const auto& c : cases) {
        netstream_channel_params p = params(c.type);
        c.e.change(&p);
        const uint64_t h = make(p);
        if (!c.e.created) {
            EXPECT_EQ(h, 0u) << c.e.what;
            // Nothing more to look at in a refused row, as there is no channel to acquire.
            continue;
        }
        ASSERT_NE(h, 0u) << c.e.what;
        // The clamped values are read from the channel, since the caller's struct is passed as
        // const and keeps the values asked for.
        netstream_channel* ch = netstream_channel_acquire(h);
        ASSERT_NE(ch, nullptr) << c.e.what;
        EXPECT_EQ(ch->params.type, c.type) << c.e.what;
        EXPECT_EQ(ch->params.send_buffer, c.e.send) << c.e.what;
        EXPECT_EQ(ch->params.receive_buffer, c.e.receive) << c.e.what;
        EXPECT_EQ(ch->params.min_rto_ms, c.e.min_rto) << c.e.what;
        EXPECT_EQ(ch->params.max_rto_ms, c.e.max_rto) << c.e.what;
        EXPECT_EQ(ch->params.handshake_interval_ms, c.e.handshake) << c.e.what;
        // Every acquire needs its release, because TearDown waits until the channel has left the
        // table.
        netstream_channel_release(ch);
    }
    EXPECT_EQ(netstream_channel_create(nullptr), 0u);
    EXPECT_TRUE(events_.empty()) << "creation reports nothing";
}

TEST_F(channel_test, a_channel_keeps_a_whole_copy_of_its_parameters)
{
    // Sets fields that the defaults leave at 0, so that a field lost in copying would be noticed.
    netstream_channel_params p = params(3, NETSTREAM_CHANNEL_INITIATOR | NETSTREAM_CHANNEL_REPORT_ACKED);
    p.local_id = 0x1234;
    p.opaque = 0xDEADBEEF;
    p.redundant_copies = 2;
    p.redundancy_group = 10;
    const uint64_t h = make(p);
    ASSERT_NE(h, 0u);
    netstream_channel* ch = netstream_channel_acquire(h);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->handle, h);
    EXPECT_EQ(ch->initiator, 1);
    // The channel's name begins with its local id, high byte first: 0x1234 gives 0x12 and then
    // 0x34, whatever the byte order of the machine.
    EXPECT_EQ(ch->name.raw[0], 0x12);
    EXPECT_EQ(ch->name.raw[1], 0x34);
    EXPECT_TRUE(netxid_is_empty(ch->name.raw) == false);
    EXPECT_EQ(netxid_compare_str(ch->scheduler_name.raw, NETSTREAM_CHANNEL_SCHEDULER), 0);
    EXPECT_EQ(ch->params.opaque, 0xDEADBEEFu);
    EXPECT_EQ(ch->params.initial_sequence, 77u);
    EXPECT_EQ(ch->params.redundant_copies, 2u);
    EXPECT_EQ(ch->params.redundancy_group, 10u);
    EXPECT_EQ(ch->params.peer_port, 0xB5EA);
    // Compares all 32 bytes, so a copy of just the first half would fail.
    EXPECT_EQ(std::memcmp(ch->params.payload_key.key, p.payload_key.key, 32), 0);
    // Besides the raw key bytes the channel holds two key objects of its own, which the segment
    // code takes for encoding.
    EXPECT_NE(ch->header_key, nullptr);
    EXPECT_NE(ch->payload_key, nullptr);
    netstream_channel_release(ch);

    // Once the creator lets go the channel leaves the table.
    uint64_t gone = h;
    // The test lets go of this channel itself, so TearDown must not see the handle again.
    made_.clear();
    netstream_channel_destroy(&gone);
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), h), netresult_ok);
    // A handle that has left the table is answered like an unknown one: no channel from acquire,
    // and a refusal from the operations.
    EXPECT_EQ(netstream_channel_acquire(h), nullptr);
    EXPECT_EQ(netstream_channel_close(h, 3), netresult_refused);
}

TEST_F(channel_test, paced_and_flow_report_their_events_at_once)
{
    // Only this channel has the initiator flag. The flag decides the payload of its events, 1 here
    // and 0 for the other channel.
    const uint64_t paced = make(params(1, NETSTREAM_CHANNEL_INITIATOR));
    const uint64_t flow = make(params(2));
    ASSERT_NE(paced, 0u);
    ASSERT_NE(flow, 0u);

    EXPECT_EQ(netstream_channel_connect(paced, 1), netresult_ok);
    EXPECT_EQ(netstream_channel_close(paced, 1), netresult_ok);
    // Answers ok because the channel is closed as asked, but the event was already given out, so
    // the list below holds a single 6.
    EXPECT_EQ(netstream_channel_close(paced, 1), netresult_ok) << "a second close reports nothing";
    EXPECT_EQ(netstream_channel_linger(paced, 1), netresult_ok);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{4, 6, 7}));
    for (const auto& e : events_) {
        EXPECT_EQ(e.payload, int_payload(1)) << "initiating side, event " << e.code;
        EXPECT_EQ(e.local_id, 5);
        EXPECT_TRUE(e.nodes_right);
    }

    events_.clear();
    // Accepting raises the same event 4 as connecting does; only the payload tells the two sides
    // apart.
    EXPECT_EQ(netstream_channel_accept(flow, 2), netresult_ok);
    // Lingers before closing this time. The codes come as 4, 7, 6, so they follow the order of the
    // calls and no fixed order of their own.
    EXPECT_EQ(netstream_channel_linger(flow, 2), netresult_ok);
    EXPECT_EQ(netstream_channel_close(flow, 2), netresult_ok);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{4, 7, 6}));
    for (const auto& e : events_)
        EXPECT_EQ(e.payload, int_payload(0)) << "answering side, event " << e.code;
}

TEST_F(channel_test, refused_events_turn_into_refused_operations)
{
    const uint64_t paced = make(params(1));
    ASSERT_NE(paced, 0u);
    refuse_ = {4, 6};
    // The owner's refusal of event 4 comes back as the result of connect, so the caller learns
    // that the connection was not taken.
    EXPECT_EQ(netstream_channel_connect(paced, 1), netresult_refused);
    // Closed is refused, removed still goes out so that the owner drops it.
    EXPECT_EQ(netstream_channel_close(paced, 1), netresult_refused);
    // No linger was called, so the 7 comes from the refused close itself. An accepted close, as in
    // the test before, raises only the 6.
    EXPECT_EQ(codes(), (std::vector<uint32_t>{4, 6, 7}));

    const uint64_t flow = make(params(2));
    refuse_ = {7};
    EXPECT_EQ(netstream_channel_linger(flow, 2), netresult_refused);
}

// Calls the reporting helpers directly on an acquired channel, with no peer and no traffic, to pin
// down which events go out once, which may repeat and which need a flag.
TEST_F(channel_test, reliable_event_rules_in_order)
{
    const uint32_t flags = NETSTREAM_CHANNEL_INITIATOR | NETSTREAM_CHANNEL_REPORT_ACKED |
                           NETSTREAM_CHANNEL_REPORT_DELIVERED;
    const uint64_t h = make(params(3, flags));
    ASSERT_NE(h, 0u);
    netstream_channel* ch = netstream_channel_acquire(h);
    ASSERT_NE(ch, nullptr);

    // The life of a reliable channel as its type reports it.
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_connected), netresult_ok);
    EXPECT_EQ(netstream_channel_report_bytes(ch, netstream_channel_acked_bytes, 1408), netresult_ok);
    // A count of 0 is not worth an event: the answer is netresult_no and nothing is added to the
    // list.
    EXPECT_EQ(netstream_channel_report_bytes(ch, netstream_channel_acked_bytes, 0), netresult_no);
    EXPECT_EQ(netstream_channel_report_bytes(ch, netstream_channel_delivered_bytes, 3000), netresult_ok);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_send_finished), netresult_ok);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_closing), netresult_ok);
    // The second report of the same event is turned away before it reaches the owner, which is why
    // 5 occurs once in the expected codes.
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_closing), netresult_no);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_closed), netresult_ok);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_removed), netresult_ok);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_removed), netresult_no);
    // The owner refuses the failure event, yet the first call still answers ok: a failed channel
    // stays failed whatever the owner says.
    refuse_ = {256};
    EXPECT_EQ(netstream_channel_fail(ch), netresult_ok);
    EXPECT_EQ(netstream_channel_fail(ch), netresult_no) << "failure is raised once per channel";

    ASSERT_EQ(codes(), (std::vector<uint32_t>{4, 1, 2, 3, 5, 6, 7, 256}));
    EXPECT_EQ(events_[1].payload, u64_payload(1408));
    EXPECT_EQ(events_[2].payload, u64_payload(3000));
    // Skips 1 and 2, the two byte counts, whose payload is an unsigned 64-bit number. The rest
    // carry the initiator flag as a 32-bit one.
    for (size_t i : {0u, 3u, 4u, 5u, 6u, 7u})
        EXPECT_EQ(events_[i].payload, int_payload(1)) << "event " << events_[i].code;

    // Codes that do not belong to each helper.
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_failure), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_report_once(ch, 2), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_report_bytes(ch, 4, 1), netresult_bad_argument);
    netstream_channel_release(ch);

    // Without flags 0x80 and 0x100 no byte counts go out.
    events_.clear();
    // Made without any flags, so this channel has asked for neither acknowledged nor delivered
    // counts.
    const uint64_t quiet = make(params(3));
    ch = netstream_channel_acquire(quiet);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(netstream_channel_report_bytes(ch, netstream_channel_acked_bytes, 1408), netresult_no);
    EXPECT_EQ(netstream_channel_report_bytes(ch, netstream_channel_delivered_bytes, 1408), netresult_no);
    // A refused event is claimed all the same: it is not reported twice.
    refuse_ = {5};
    // Shows the order inside the helper: the event is marked as given out first and the owner
    // asked after that. A refusal does not undo the mark, so the second call gets netresult_no.
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_closing), netresult_refused);
    EXPECT_EQ(netstream_channel_report_once(ch, netstream_channel_closing), netresult_no);
    netstream_channel_release(ch);
    EXPECT_EQ(codes(), (std::vector<uint32_t>{5}));
}

// Checks the exact bytes of the advice event, because its receiver reads them as a struct.
TEST_F(channel_test, rate_advice_carries_level_then_bit_rate)
{
    const uint64_t h = make(params(2, NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE));
    netstream_channel* ch = netstream_channel_acquire(h);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(netstream_channel_report_advice(ch, -1, 750000), netresult_ok);
    netstream_channel_release(ch);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{0}));
    // The level takes the first 4 bytes and the rate the last 8, which leaves bytes 4 to 7 as a
    // gap. The whole vector is compared, so the channel has to send that gap as zeros.
    std::vector<uint8_t> want(16, 0);
    const int32_t level = -1;
    const uint64_t rate = 750000;
    std::memcpy(want.data(), &level, 4);
    std::memcpy(want.data() + 8, &rate, 8);
    EXPECT_EQ(events_[0].payload, want);
}

// Separates two kinds of answer: netresult_refused for a handle or type that fits no channel, and
// netresult_bad_argument for pointers that cannot be used.
TEST_F(channel_test, operations_refuse_unknown_handles_and_wrong_types)
{
    const uint64_t paced = make(params(1));
    ASSERT_NE(paced, 0u);
    uint64_t len = 4;
    const char data[4] = {1, 2, 3, 4};
    netqueue_entry entry{};
    // One handle that is never valid and one that was not given out in this test.
    for (uint64_t handle : {uint64_t{0}, paced + 1000}) {
        EXPECT_EQ(netstream_channel_connect(handle, 1), netresult_refused);
        EXPECT_EQ(netstream_channel_accept(handle, 1), netresult_refused);
        EXPECT_EQ(netstream_channel_close(handle, 1), netresult_refused);
        EXPECT_EQ(netstream_channel_linger(handle, 1), netresult_refused);
        EXPECT_EQ(netstream_channel_send(handle, 1, 0, data, &len), netresult_refused);
        EXPECT_EQ(netstream_channel_receive(handle, 1, &entry, 1), netresult_refused);
    }
    // A type that is not the channel's own never reaches it.
    for (uint32_t type : {0u, 2u, 3u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(netstream_channel_connect(paced, type), netresult_refused) << type;
        EXPECT_EQ(netstream_channel_close(paced, type), netresult_refused) << type;
        EXPECT_EQ(netstream_channel_linger(paced, type), netresult_refused) << type;
    }
    // None of the refused operations may have raised an event on the way.
    EXPECT_TRUE(events_.empty());

    EXPECT_EQ(netstream_channel_send(paced, 1, 0, data, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_send(paced, 1, 0, nullptr, &len), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_receive(paced, 1, nullptr, 3), netresult_bad_argument);
    // A null array is accepted when no entries are asked for; with a count of 3 it is a bad
    // argument.
    EXPECT_EQ(netstream_channel_receive(paced, 1, nullptr, 0), netresult_ok);

    // Helpers on a null channel answer a status.
    netstream_segment_header sh{};
    size_t n = 0;
    EXPECT_EQ(netstream_channel_report(nullptr, 4, nullptr, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_report_once(nullptr, 4), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_report_bytes(nullptr, 1, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_report_advice(nullptr, 1, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_fail(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_transmit(nullptr, &entry, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_encode(nullptr, &sh, 0x8000, nullptr, 0, nullptr, 0, &n), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_decode_run(nullptr, &entry, 1, [](netstream_channel*, const netstream_segment_header*,
                                                                 const uint8_t*, size_t, void*) { return 0; },
                                           nullptr),
              netresult_bad_argument);
    EXPECT_EQ(netstream_channel_stateless_connect(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_stateless_close(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_channel_stateless_linger(nullptr), netresult_bad_argument);
    // These calls return nothing that could be checked. The test passes if they come back without
    // touching the null pointer.
    netstream_channel_datagram(nullptr, &entry, data, 4);
    netstream_channel_segment_check(nullptr, nullptr);
    netstream_channel_release(nullptr);
    netstream_channel_destroy(nullptr);
    uint64_t zero = 0;
    // A handle variable that is already 0, as an earlier destroy leaves it, may be destroyed
    // again.
    netstream_channel_destroy(&zero);
    EXPECT_EQ(netstream_channel_acquire(0), nullptr);
}

TEST_F(channel_test, segments_go_out_through_the_send_callback)
{
    const uint64_t h = make(params(1));
    netstream_channel* ch = netstream_channel_acquire(h);
    ASSERT_NE(ch, nullptr);

    netstream_segment_header sh{};
    // The length counts the 32-byte header and the 3 bytes of text, not the size on the wire: the
    // encoded payload takes 16 bytes, which makes the 48 expected below.
    sh.length = 32 + 3;
    netstream_paced_fields f{3, 1};
    netstream_paced_fields_set(&sh, &f);
    // Exactly as large as the encoded segment, so this also shows that the encoder needs no spare
    // room.
    uint8_t out[48];
    size_t n = 0;
    ASSERT_EQ(netstream_channel_encode(ch, &sh, 0x8123, "abc", 3, out, sizeof out, &n), netresult_ok);
    ASSERT_EQ(n, 48u);
    // The test never set the destination. The encoder writes the route into the caller's header as
    // well, so it can be read back here.
    EXPECT_EQ(sh.destination, 9) << "the peer's id for the channel";
    EXPECT_EQ(netstream_segment_sender(&sh), 5) << "the source check names this side";

    netqueue_entry d[2];
    netstream_channel_datagram(ch, &d[0], out, n);
    // Only the first 32 bytes of the same segment. Transmit passes on what it is given and does
    // not judge the content.
    netstream_channel_datagram(ch, &d[1], out, 32);
    EXPECT_EQ(netstream_channel_transmit(ch, d, 2), netresult_ok);
    refuse_send_ = true;
    EXPECT_EQ(netstream_channel_transmit(ch, d, 1), netresult_refused);
    // An empty batch is turned away before the send callback is called, although refuse_send_ is
    // still set.
    EXPECT_EQ(netstream_channel_transmit(ch, d, 0), netresult_bad_argument);
    netstream_channel_release(ch);

    // Two datagrams from the first call and one from the refused call, which was recorded before
    // its refusal; the empty batch adds none.
    ASSERT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[0].remote_id, 9);
    EXPECT_EQ(sent_[0].peer, "peer.node");
    EXPECT_EQ(sent_[0].address, 0x0A00000Bu);
    EXPECT_EQ(sent_[0].port, 0xB5EAu);
    EXPECT_EQ(sent_[0].bytes, std::vector<uint8_t>(out, out + 48));
    EXPECT_EQ(sent_[1].bytes.size(), 32u);
}

// A run of received datagrams: good segments, noise, a short datagram, a
// segment for another channel, a header whose sender is wrong. Only the
// bad datagrams go; the good ones before and after them are all handed on.
TEST_F(channel_test, a_bad_datagram_costs_only_itself)
{
    // This side: local 5, remote 9. The peer's mirror: local 9, remote 5.
    const uint64_t h = make(params(3));
    // Takes the same defaults and so the same keys, with the two ids swapped. What this channel
    // encodes is what the first one would receive from its peer.
    netstream_channel_params mp = params(3);
    mp.local_id = 9;
    mp.remote_id = 5;
    const uint64_t mirror = make(mp);
    netstream_channel* ch = netstream_channel_acquire(h);
    netstream_channel* peer = netstream_channel_acquire(mirror);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(peer, nullptr);

    std::vector<std::vector<uint8_t>> grams;
    // Gives the bytes of one segment as the peer sends it. A destination other than 0 makes the
    // same text go to another channel id.
    auto segment = [&](const std::string& text, uint16_t seq, uint16_t destination_fix = 0) {
        netstream_segment_header sh{};
        sh.length = static_cast<uint16_t>(32 + text.size());
        sh.sequence = seq;
        std::vector<uint8_t> out(1440);
        size_t n = 0;
        EXPECT_EQ(netstream_channel_encode(peer, &sh, 0x8000 | seq, text.data(), text.size(), out.data(), out.size(),
                                           &n),
                  netresult_ok);
        // The buffer was made large enough for any segment of the test, so it is cut to the bytes
        // really written.
        out.resize(n);
        if (destination_fix) {
            // Re-route to another destination with the same keys.
            netstream_segment_route(&sh, sh.nonce, destination_fix, 9);
            EXPECT_EQ(netstream_segment_encode(&sh, text.data(), text.size(), peer->header_key, peer->payload_key,
                                               out.data(), out.size(), &n),
                      netresult_ok);
        }
        return out;
    };
    grams.push_back(segment("first", 1));
    grams.push_back(std::vector<uint8_t>(48, 0x77));         // noise of a plausible size
    grams.push_back(segment("second", 2));
    // Shorter than the 32-byte header, so there is nothing to decode.
    grams.push_back(std::vector<uint8_t>(20, 0x01));         // short
    grams.push_back(segment("not ours", 3, 6));              // another channel
    grams.push_back(segment("third", 4));
    // A segment without payload is still a good one and reaches the receiver with a length of 0,
    // hence the empty text at the end of the expected list.
    grams.push_back(segment("", 5));                         // header only
    // One entry more than there are datagrams, for the one without bytes added after the loop.
    std::vector<netqueue_entry> run(grams.size() + 1);
    for (size_t i = 0; i < grams.size(); ++i)
        netstream_channel_datagram(ch, &run[i], grams[i].data(), grams[i].size());
    // The length claims 48 bytes but there is no pointer, so a check of the length alone would not
    // be enough.
    netstream_channel_datagram(ch, &run.back(), nullptr, 48); // no bytes at all

    struct got {
        std::vector<std::string> texts;
        std::vector<uint64_t> sequences;
    } seen;
    auto collect = [](netstream_channel*, const netstream_segment_header* sh, const uint8_t* p, size_t n,
                      void* context) -> int32_t {
        auto* s = static_cast<got*>(context);
        s->texts.emplace_back(reinterpret_cast<const char*>(p), n);
        s->sequences.push_back(sh->sequence);
        return 0;
    };
    // Dropped datagrams do not change the result: the run is ok as long as the receiver returns 0.
    EXPECT_EQ(netstream_channel_decode_run(ch, run.data(), run.size(), collect, &seen), netresult_ok);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"first", "second", "third", ""}));
    // Sequence 3 is missing because it belonged to the segment for another channel.
    EXPECT_EQ(seen.sequences, (std::vector<uint64_t>{1, 2, 4, 5}));
    // The eight entries split evenly: sequences 1, 2, 4 and 5 are accepted, while the noise, the
    // short one, the foreign one and the one without bytes are dropped.
    EXPECT_EQ(ch->accepted.load(), 4u);
    EXPECT_EQ(ch->dropped.load(), 4u);

    // The receiver may end a run itself; its answer comes back.
    seen = {};
    auto stop_at_second = [](netstream_channel*, const netstream_segment_header* sh, const uint8_t*, size_t,
                             void* context) -> int32_t {
        static_cast<got*>(context)->sequences.push_back(sh->sequence);
        // Any answer other than 0 ends the run. It comes at sequence 2, so the later good segments
        // 4 and 5 are not handed over.
        return sh->sequence == 2 ? netresult_no_space : 0;
    };
    // Decodes the same entries a second time and gets sequences 1 and 2 again. The first run left
    // the received bytes intact, and this step does not filter repeated sequences.
    EXPECT_EQ(netstream_channel_decode_run(ch, run.data(), run.size(), stop_at_second, &seen), netresult_no_space);
    EXPECT_EQ(seen.sequences, (std::vector<uint64_t>{1, 2}));

    // Both references have to go before TearDown, which waits for the two channels to leave the
    // table.
    netstream_channel_release(ch);
    netstream_channel_release(peer);
}
