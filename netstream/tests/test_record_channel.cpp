// labels: threaded
// Record channels: queued writes before and after the stream, the queue
// limit, partial writes resumed at the byte, the receiver's one instance,
// and the sequence number of peer-keys sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "record_fixture.h"

namespace {

using recordfix::RecordTest;
using recordfix::Wire;

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// One message: a bytes record of body bytes and the end record; its
// encoding is body + 10 bytes.
struct Message {
    // The constructor builds the message twice: as fields for the channel, and in wire as the
    // bytes expected on the stream. A body of 20 gives 30 bytes, a 5-byte head for each of the two
    // records plus the body.
    explicit Message(size_t body, uint8_t fill = 0x42) : data(body, fill)
    {
        // This field points into data and does not copy it, so data must not be resized
        // afterwards, and a copied Message would still point at the original's bytes.
        fields[0] = {nettlv_kind_bytes, data.size(), data.data()};
        fields[1] = {nettlv_kind_end, 0, nullptr};
        // The expected bytes are fixed here, at construction. A later change to data reaches what
        // write() sends but not wire.
        recordfix::tlv(wire, nettlv_kind_bytes, data.data(), static_cast<uint32_t>(data.size()));
        recordfix::tlv(wire, nettlv_kind_end, nullptr, 0);
    }
    int32_t write(uint64_t sender, int32_t flag = 0) { return p2p_channel_write(sender, nullptr, flag, fields, 2); }
    std::vector<uint8_t> data;
    nettlv_field fields[2];
    std::vector<uint8_t> wire;
};

using record_channel = RecordTest;

TEST_F(record_channel, EarlyWritesGoOutWhenTheStreamOpensAndNoneAfterItClosed)
{
    const uint64_t sender = open_sender();
    ASSERT_NE(sender, 0u);
    // The two encodings are 30 and 40 bytes long, so the opened stream must carry 70 bytes, the
    // first message ahead of the second.
    Message first(20, 0x01), second(30, 0x02);
    EXPECT_EQ(first.write(sender), netresult_ok) << "queued before the stream opens";
    EXPECT_EQ(second.write(sender), netresult_ok);
    EXPECT_TRUE(Wire::get().snapshot().empty());

    const netxid a = recordfix::instance_of(1);
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, a);
    ASSERT_TRUE(Wire::get().wait_bytes(first.wire.size() + second.wire.size()));
    std::vector<uint8_t> expect = first.wire;
    expect.insert(expect.end(), second.wire.begin(), second.wire.end());
    EXPECT_EQ(Wire::get().snapshot(), expect);

    report_state(p2p_sender_on_stream_state, sender, netstream_stream_closed, recordfix::instance_of(9));
    EXPECT_EQ(first.write(sender), netresult_ok) << "another instance closing leaves the stream open";
    // The close named instance 9 while the sender is bound to instance 1, so another 30 bytes must
    // follow the first 70. Waiting for 100 here also ensures they have left before the real close.
    ASSERT_TRUE(Wire::get().wait_bytes(expect.size() + first.wire.size()));
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_closed, a);
    EXPECT_EQ(first.write(sender), netresult_duplicate) << "bytes went out and the stream is closed";

    const nettlv_field bad[] = {{nettlv_kind_u32, 3, "abc"}, {nettlv_kind_end, 0, nullptr}};
    // The stream is opened again first, because a closed one would answer netresult_duplicate. The
    // answer below then comes from the record itself, a u32 field given 3 bytes.
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, recordfix::instance_of(2));
    EXPECT_EQ(p2p_channel_write(sender, nullptr, 0, bad, 2), netresult_bad_argument);
    EXPECT_EQ(first.write(0), netresult_refused) << "no such sender";
}

TEST_F(record_channel, TheLimitRefusesOnlyWhenMoreThanItAreQueued)
{
    // No stream is ever reported open in this test, so the queue cannot drain and the counts are
    // exact. With a limit of 2, the check sees 0, 1 and 2 queued and accepts, then sees 3 and
    // refuses.
    const uint64_t sender = open_sender(2);
    ASSERT_NE(sender, 0u);
    Message m(8);
    EXPECT_EQ(m.write(sender), netresult_ok);
    EXPECT_EQ(m.write(sender), netresult_ok);
    EXPECT_EQ(m.write(sender), netresult_ok) << "two queued: not more than the limit";
    EXPECT_EQ(p2p_sender_queued(sender), 3u);
    EXPECT_EQ(m.write(sender), netresult_no) << "three queued";
    EXPECT_EQ(p2p_sender_queued(sender), 3u) << "nothing queued by a refused write";
    // A write of records moves the record sequence past them only when the
    // message is taken.
    const uint64_t sequence = p2p_sender_sequence(sender);
    EXPECT_EQ(p2p_channel_write_records(sender, 0, m.fields, 2, nullptr, 5), netresult_no);
    EXPECT_EQ(p2p_sender_sequence(sender), sequence) << "a refused message numbers no records";
    const uint64_t other = open_sender(0);
    ASSERT_NE(other, 0u);
    const uint64_t other_sequence = p2p_sender_sequence(other);
    EXPECT_EQ(p2p_channel_write_records(other, 0, m.fields, 2, nullptr, 5), netresult_ok);
    // The sequence moves by the last argument of the call, 5, and not by the 2 fields passed.
    EXPECT_EQ(p2p_sender_sequence(other), other_sequence + 5);
    EXPECT_EQ(p2p_channel_write_records(0, 0, m.fields, 2, nullptr, 5), netresult_refused) << "no such sender";
}

TEST_F(record_channel, APartialWriteResumesAtItsByteOnTheSameInstanceOnly)
{
    const uint64_t sender = open_sender();
    ASSERT_NE(sender, 0u);
    Message m(290);
    ASSERT_EQ(m.wire.size(), 300u);
    {
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        // The plan is set before the stream opens so that the first stream write meets it: that
        // write takes 100 of the 300 bytes. With the plan used up, the next one takes the
        // remaining 200.
        Wire::get().plan = {100};
    }
    ASSERT_EQ(m.write(sender), netresult_ok);
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, recordfix::instance_of(1));
    ASSERT_TRUE(Wire::get().wait_bytes(300));
    EXPECT_EQ(Wire::get().snapshot(), m.wire);
    {
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        EXPECT_EQ(Wire::get().taken, (std::vector<uint64_t>{100, 200})) << "the rest from byte 100";
    }

    // 100 bytes go to one instance, the next write fails; a new instance
    // has seen none of it, so the message starts over there.
    Wire::get().reset();
    {
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        // The first write takes 100 bytes and the second one fails, which leaves the message cut
        // at byte 100 and still queued.
        Wire::get().plan = {100, -1};
    }
    ASSERT_EQ(m.write(sender), netresult_ok);
    // Both planned results must be used before the instance is closed. Closing earlier could leave
    // the failure to strike on the new instance, and the byte counts below would no longer hold.
    ASSERT_TRUE(Wire::get().wait_plan_used());
    EXPECT_EQ(p2p_sender_queued(sender), 1u) << "the message stays after a failed write";
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_closed, recordfix::instance_of(1));
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, recordfix::instance_of(2));
    ASSERT_TRUE(Wire::get().wait_bytes(400));
    // The wire holds 400 bytes in the end: the 100 that instance 1 took, then all 300 again for
    // instance 2.
    std::vector<uint8_t> expect(m.wire.begin(), m.wire.begin() + 100);
    expect.insert(expect.end(), m.wire.begin(), m.wire.end());
    EXPECT_EQ(Wire::get().snapshot(), expect);
}

TEST_F(record_channel, AFailedWriteResumesAtItsByteWhenTheInstanceStays)
{
    const uint64_t sender = open_sender();
    ASSERT_NE(sender, 0u);
    Message m(290), next(5);
    {
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        // This is the same cut as in the test above, 100 bytes and then a failure, but here no
        // close is reported, so the position inside the message stays valid.
        Wire::get().plan = {100, -1};
    }
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, recordfix::instance_of(1));
    ASSERT_EQ(m.write(sender), netresult_ok);
    ASSERT_TRUE(Wire::get().wait_plan_used());
    ASSERT_EQ(next.write(sender), netresult_ok) << "the next write wakes the pump";
    // The total is 315 bytes, 300 for m and 15 for next. Starting m over would put its first 100
    // bytes on the wire a second time.
    ASSERT_TRUE(Wire::get().wait_bytes(300 + next.wire.size()));
    std::vector<uint8_t> expect = m.wire;
    expect.insert(expect.end(), next.wire.begin(), next.wire.end());
    EXPECT_EQ(Wire::get().snapshot(), expect) << "the peer's decoder sees every byte once";
}

// Writers on several threads, the writing thread pumping whenever no pass
// runs, partial stream writes among them (the rest goes from the task after
// the retry delay): every message reaches the stream whole, once, and each
// writer's in its order.
TEST_F(record_channel, WritersPumpingThemselvesKeepEveryMessageWholeAndInOrder)
{
    const uint64_t sender = open_sender(0, true);
    ASSERT_NE(sender, 0u);
    report_state(p2p_sender_on_stream_state, sender, netstream_stream_connected, recordfix::instance_of(1));
    {
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        // A 0 is a write that takes nothing. The smallest message is 14 bytes, so the first
        // planned 7 already cuts one while other writers are queueing behind it.
        Wire::get().plan = {7, 0, 3, 11, 5, 0, 2};
    }
    constexpr int WRITERS = 4, EACH = 150;
    size_t total = 0;
    // Bodies cycle through 4 to 12 bytes. One writer's 150 messages come to 1191 body bytes plus
    // 1500 of record heads, 2691 in all, so the four writers produce 10764.
    for (int i = 0; i < EACH; ++i)
        total += WRITERS * Message(4 + i % 9).wire.size();
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([w, sender] {
            for (int i = 0; i < EACH; ++i) {
                // The first byte names the writer, the second the message.
                Message m(4 + i % 9, static_cast<uint8_t>(w));
                // The channel sees this byte because the field points into data. The number stays
                // below 150 and so fits in one byte.
                m.data[1] = static_cast<uint8_t>(i);
                EXPECT_EQ(m.write(sender), netresult_ok);
            }
        });
    // Joining shows only that the messages were accepted. Some may still be queued for the retry
    // task, so the byte count is waited for separately.
    for (auto& t : writers)
        t.join();
    ASSERT_TRUE(Wire::get().wait_bytes(total)) << "waited for every message's bytes";
    const std::vector<uint8_t> bytes = Wire::get().snapshot();
    ASSERT_EQ(bytes.size(), total) << "no byte twice";
    // next[w] is the number of the message expected from writer w. It gives both the expected
    // second byte and the expected length.
    int next[WRITERS] = {};
    size_t at = 0;
    // The loop stops at a byte that does not start a bytes record. The check of at after the loop
    // turns such an early stop into a failure.
    while (at < bytes.size() && bytes[at] == nettlv_kind_bytes) {
        ASSERT_LE(at + 5, bytes.size());
        // The length follows the kind byte, most significant byte first: 0, 0, 0, 12 is a body of
        // 12, and that message spans 5 + 12 + 5 = 22 bytes.
        const uint32_t length = static_cast<uint32_t>(bytes[at + 1]) << 24 | bytes[at + 2] << 16 |
                                bytes[at + 3] << 8 | bytes[at + 4];
        ASSERT_LE(at + 5 + length + 5, bytes.size());
        const uint8_t* body = bytes.data() + at + 5;
        // The first byte is checked before it is used as an index into next, and the ASSERT ends
        // the test if it is out of range.
        ASSERT_LT(body[0], WRITERS);
        const int w = body[0];
        EXPECT_EQ(body[1], static_cast<uint8_t>(next[w])) << "writer " << w << " out of order";
        EXPECT_EQ(length, 4u + next[w] % 9) << "writer " << w << " message " << next[w] << " cut";
        ++next[w];
        EXPECT_EQ(bytes[at + 5 + length], nettlv_kind_end);
        at += 5 + length + 5;
    }
    EXPECT_EQ(at, bytes.size()) << "the stream is whole messages";
    for (int w = 0; w < WRITERS; ++w)
        EXPECT_EQ(next[w], EACH) << "writer " << w;
}

// Collects what the receiver's callbacks deliver. They may run on another thread than the test,
// hence the lock around messages and the atomic error count.
struct Received {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    std::atomic<int> errors{0};
    static int32_t on_data(const netxid*, const netxid*, const void* message, uint64_t length, void** context)
    {
        // context[0] is the pointer that open_receiver stored in the spec, which is how a static
        // callback finds its object.
        auto* self = static_cast<Received*>(context[0]);
        std::lock_guard<std::mutex> hold(self->lock);
        const auto* b = static_cast<const uint8_t*>(message);
        // The bytes are copied, so the stored message does not depend on the caller's buffer after
        // the callback returns.
        self->messages.emplace_back(b, b + length);
        return 0;
    }
    static void on_error(const netxid*, const netxid*, void** context)
    {
        ++static_cast<Received*>(context[0])->errors;
    }
    // Takes the lock itself, and the mutex is not recursive, so it must not be called while the
    // lock is held.
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
};

class record_receiver : public RecordTest {
protected:
    uint64_t open_receiver(Received* into)
    {
        p2p_receiver_spec spec{};
        spec.data = Received::on_data;
        spec.error = Received::on_error;
        spec.context[0] = into;
        spec.scheduler_name = named(NETSCHED_DEFAULT_NAME);
        spec.endpoint_id = endpoint_;
        spec.stream_name = stream_;
        const uint64_t h = p2p_receiver_open(&spec);
        // A handle of 0 means that nothing was opened, so it is not kept in the list.
        if (h)
            receivers_.push_back(h);
        return h;
    }
    // Hands bytes from up to but not including to straight to the receiver's data callback as one
    // report from the given instance. No real stream is involved, so a test picks the exact cuts.
    void feed(uint64_t receiver, const netxid& instance, const std::vector<uint8_t>& bytes, size_t from, size_t to)
    {
        netstream_data_report r{};
        r.endpoint_id = endpoint_;
        r.instance = instance;
        r.name = stream_;
        r.data = bytes.data() + from;
        r.length = to - from;
        // The receiver's handle travels in the context slot as a number cast to a pointer; it is
        // not the address of an object.
        r.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(receiver));
        p2p_receiver_on_data(&r, nullptr);
    }
};

TEST_F(record_receiver, TakesOnlyTheFirstOpenedInstanceAndJoinsPieces)
{
    Received got;
    const uint64_t receiver = open_receiver(&got);
    ASSERT_NE(receiver, 0u);
    Message m(40, 0x33);
    const netxid a = recordfix::instance_of(1), b = recordfix::instance_of(2);
    feed(receiver, a, m.wire, 0, m.wire.size());   // before the binding: ignored
    report_state(p2p_receiver_on_stream_state, receiver, netstream_stream_connected, a);
    report_state(p2p_receiver_on_stream_state, receiver, netstream_stream_connected, b);
    feed(receiver, b, m.wire, 0, m.wire.size());   // a second instance: ignored
    // The cut falls inside the body: 7 bytes are the 5-byte head and 2 body bytes, and the other
    // 43 of the 50 come with the next call.
    feed(receiver, a, m.wire, 0, 7);
    feed(receiver, a, m.wire, 7, m.wire.size());
    ASSERT_TRUE(node_fixture::wait_until([&] { return got.count() >= 1; }));
    const std::vector<uint8_t> garbage = {0x77, 0, 0, 0, 0};
    feed(receiver, a, garbage, 0, garbage.size());
    // No wait precedes this check: the error must have been reported by the time feed returns.
    // Messages, in contrast, are waited for.
    EXPECT_EQ(got.errors.load(), 1);
    feed(receiver, a, m.wire, 0, m.wire.size());
    ASSERT_TRUE(node_fixture::wait_until([&] { return got.count() >= 2; }));
    std::lock_guard<std::mutex> hold(got.lock);
    ASSERT_EQ(got.messages.size(), 2u) << "one message per instance-a copy";
    // The callback delivers the 40 body bytes without the record head or the end record, so the
    // comparison is with data and not with wire.
    EXPECT_EQ(got.messages[0], m.data);
    EXPECT_EQ(got.messages[1], m.data) << "usable again after malformed bytes";
}

TEST_F(record_channel, APeerKeysSessionStartsTheSequenceAtTheTopBit)
{
    const uint64_t sender = open_sender();
    ASSERT_NE(sender, 0u);
    EXPECT_EQ(p2p_sender_take_sequence(sender), 1u);
    EXPECT_EQ(p2p_sender_take_sequence(sender), 2u);
    netstream_peer_state state{};
    state.state = netstream_peer_up;
    state.peer_keys = 0;
    netstream_peer_report r{};
    r.endpoint_id = endpoint_;
    r.state = &state;
    r.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(sender));
    p2p_sender_on_peer_state(&r, nullptr);
    EXPECT_EQ(p2p_sender_take_sequence(sender), 3u) << "peer-keys flag 0 changes nothing";
    // The report holds a pointer to state, so changing the flag here is enough for the second
    // call.
    state.peer_keys = 1;
    p2p_sender_on_peer_state(&r, nullptr);
    EXPECT_EQ(p2p_sender_take_sequence(sender), P2P_SEQUENCE_PEER_KEYS);
    EXPECT_EQ(p2p_sender_take_sequence(0), 0u);
}

TEST_F(record_channel, BadSpecsOpenNothing)
{
    p2p_sender_spec s{};
    s.retry_delay_ms = 5;
    s.scheduler_name = named(NETSCHED_DEFAULT_NAME);
    s.endpoint_id = endpoint_;
    EXPECT_EQ(p2p_sender_open(&s), 0u) << "no stream name";
    // The name is filled in before the delay is cleared, so each refused spec lacks just the one
    // thing its check names.
    s.stream_name = stream_;
    s.retry_delay_ms = 0;
    EXPECT_EQ(p2p_sender_open(&s), 0u) << "no retry delay";
    p2p_receiver_spec r{};
    r.scheduler_name = s.scheduler_name;
    r.endpoint_id = endpoint_;
    r.stream_name = stream_;
    EXPECT_EQ(p2p_receiver_open(&r), 0u) << "no data callback";
}

} // namespace
