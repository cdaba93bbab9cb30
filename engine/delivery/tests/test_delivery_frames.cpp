// Frame records from the writer to the reordering: what the sender channel
// puts on the stream, decoded as the receiving record channel decodes it,
// then put back in order and handed to a stand-in for the engine's 0x5403.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "delivery_frames.h"
#include "delivery_reorder.h"
#include "engine_messages.h"
#include "deam_host.h"
#include "record_fixture.h"
#include "runtime/netshare.h"
#include "runtime/netsignal.h"
#include "runtime/nettlv.h"

namespace {

using recordfix::Wire;

// The initializer runs before main, so the environment is registered before the tests start.
// Googletest takes ownership of the pointer, so nothing here deletes it; the returned 0 only gives
// the variable a value.
int main_env = [] {
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);
    return 0;
}();

// What one 0x5403 call handed over.
struct Handoff {
    // The descriptor and payloads are copied out during the call, so a test can read them
    // afterwards whatever became of the frames.
    delivery_stream_descriptor desc;
    std::vector<uint64_t> times;    // first time value of each frame, in chain order
    std::vector<uint32_t> flags;
    std::vector<uint32_t> orientation;
    std::vector<std::vector<uint8_t>> payloads;
    // The byte total as the caller reports it, not summed here, so a test can hold it against the
    // payload sizes.
    uint64_t total;
};

// The engine's stand-in on engine_control_signal.
struct Engine {
    // Guards calls. It is not recursive: a test that holds it to look into calls must not call
    // runs() meanwhile.
    std::mutex lock;
    std::vector<Handoff> calls;
    int32_t answer = 0;
    uint64_t id = 0;

    // A static function with the plain callback signature; the object bound in connect() comes
    // back as words[0]. For a frames call, a carries the address of the first frame of a linked
    // chain and b the address of the 64-bit byte total.
    static int32_t on_control(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t b, void** words)
    {
        // The signal carries other codes too, such as the video mode question, and those have to
        // be declined rather than read as frames.
        if (code != DELIVERY_CONTROL_FRAMES)
            return netresult_not_mine;
        auto* self = static_cast<Engine*>(words[0]);
        Handoff h{};
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns int32_t.
        EXPECT_EQ(length, sizeof h.desc);
        std::memcpy(&h.desc, data, sizeof h.desc);
        for (auto* f = reinterpret_cast<const mmfw_frame*>(a); f; f = f->next) {
            h.times.push_back(f->timestamp);
            h.flags.push_back(f->flags);
            h.orientation.push_back(f->orientation);
            h.payloads.emplace_back(f->data, f->data + f->size);
        }
        h.total = *reinterpret_cast<const uint64_t*>(b);
        // The hand-off is built in a local first, so the lock covers only the append.
        std::lock_guard<std::mutex> hold(self->lock);
        self->calls.push_back(std::move(h));
        return self->answer;
    }
    void connect()
    {
        const netxid name = named(ENGINE_CONTROL_SIGNAL);
        const netcallback_spec spec = netcallback_make(on_control, this);
        // The connection keeps this object's address, so the Engine must stay where it is until
        // disconnect().
        id = netsignal_connect(&name, &spec);
        ASSERT_NE(id, 0u);
    }
    void disconnect()
    {
        const netxid name = named(ENGINE_CONTROL_SIGNAL);
        netsignal_disconnect(&name, id);
    }
    // The first time values of every call, one vector per call.
    std::vector<std::vector<uint64_t>> runs()
    {
        // Returns a copy made under the lock, so the caller can walk the result without holding
        // it.
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::vector<uint64_t>> out;
        for (auto& c : calls)
            out.push_back(c.times);
        return out;
    }
};

// Flat records as the receiving record channel hands them over.
std::vector<uint8_t> flat_record(uint64_t sequence, const std::vector<uint8_t>& payload, uint32_t flags = 0,
                                 const char* binding = "p2p.bnd.00000001.chnl")
{
    netframe_record h{};
    // The length counts the header too: 16 payload bytes give 76 + 16 = 92. The bytes built below
    // match it only while sizeof h equals NETFRAME_HEADER_SIZE.
    h.total_length = static_cast<uint32_t>(NETFRAME_HEADER_SIZE + payload.size());
    h.format = NETFRAME_FORMAT;
    h.flags = flags;
    h.sequence = sequence;
    // Ties the time to the number, so that a hand-off shows which records it holds: time 8000 is
    // record 8.
    h.time1 = sequence * 1000;
    std::memcpy(h.name, named(binding).raw, NETXID_SIZE);
    std::vector<uint8_t> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Joins records back to back without padding. With 4-byte payloads the second record starts at
// offset 76 + 4 = 80.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Decodes stream bytes into the flat messages of a record channel.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& wire)
{
    std::vector<std::vector<uint8_t>> messages;
    nettlv_decoder_desc d{};
    // The lambda captures nothing, so it converts to a plain function pointer; the result vector
    // reaches it through sink_context. It copies each payload, so the messages outlive the
    // decoder.
    d.sink = [](const nettlv_message* m, void* ctx) -> int32_t {
        static_cast<std::vector<std::vector<uint8_t>>*>(ctx)->emplace_back(m->payload, m->payload + m->length);
        return 0;
    };
    d.sink_context = &messages;
    nettlv_decoder* decoder = nettlv_decoder_create(&d);
    EXPECT_EQ(nettlv_decode_stream(decoder, nullptr, 0, 0, wire.data(), wire.size()), 0);
    nettlv_decoder_destroy(&decoder);
    return messages;
}

// A record header read out of its packed form.
struct Header {
    // Ordinary aligned fields, because the test macros take their arguments by reference and
    // should not refer into a packed struct.
    uint32_t total_length, format, flags;
    uint64_t sequence;
    uint8_t name[NETXID_SIZE];
};

// Headers of the flat records of one message.
std::vector<Header> headers(const std::vector<uint8_t>& message)
{
    std::vector<Header> out;
    // Steps by each record's own total_length, so records with 10 payload bytes lie 86 apart. A
    // tail shorter than a header ends the walk. Lengths are not checked, so this is for
    // well-formed messages only.
    for (uint64_t at = 0; at + NETFRAME_HEADER_SIZE <= message.size();) {
        netframe_record h;
        // Copied out because a record can start at an offset that is not aligned, such as 86.
        std::memcpy(&h, message.data() + at, sizeof h);
        Header o{h.total_length, h.format, h.flags, h.sequence, {}};
        std::memcpy(o.name, h.name, NETXID_SIZE);
        out.push_back(o);
        at += h.total_length;
    }
    return out;
}

class delivery_frames_test : public recordfix::RecordTest {
protected:
    // The engine's control signal and host pool come with its daemon host.
    void start_above() override { ASSERT_EQ(deam_start(), netresult_ok); }
    void stop_above() override
    {
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
    void SetUp() override
    {
        // The base goes first: the control signal that engine_ connects to comes with the daemon
        // host.
        RecordTest::SetUp();
        engine_.connect();
        ASSERT_EQ(delivery_recv_frames_init(&frames_), 0);
        peer_ = named("peer.endpoint");
        stream_name_ = named("stream.40000000");
    }
    void TearDown() override
    {
        delivery_recv_frames_term(&frames_);
        engine_.disconnect();
        RecordTest::TearDown();
    }
    // A sender channel whose stream is open, and the writer's state over it.
    void open(delivery_send_state& state, uint64_t limit = 0, uint32_t kind = 0x2)
    {
        state.sender = open_sender(limit);
        ASSERT_NE(state.sender, 0u);
        state.kind = kind;
        // Reports the stream as connected by hand. Until this happens messages stay in the
        // sender's queue, which is why some tests call open_sender directly and report the state
        // later.
        report_state(p2p_sender_on_stream_state, state.sender, netstream_stream_connected, recordfix::instance_of(1));
    }
    // n frames of size bytes each, timestamps from t.
    std::vector<mmfw_frame> chain(size_t n, size_t size, uint64_t t = 1)
    {
        // All frames of the chain share this one buffer. Another call to chain() refills it and
        // may move it, so use only the latest chain.
        payload_.assign(size, 0x5A);
        std::vector<mmfw_frame> c(n);
        for (size_t i = 0; i < n; ++i) {
            c[i] = mmfw_frame{};
            c[i].timestamp = t + i;
            c[i].data = payload_.data();
            c[i].size = size;
            // The links point into the vector's own storage. Returning it moves or elides it and
            // keeps them valid; a copy would still link to the elements of the source.
            c[i].next = i + 1 < n ? &c[i + 1] : nullptr;
        }
        return c;
    }
    int32_t parse(const std::vector<uint8_t>& buffer, uint32_t stream_flags = 0x2)
    {
        // frames_ persists between calls, so successive buffers within a test continue one
        // sequence. The default 0x2 is video.
        return delivery_recv_parse_frames(&frames_, stream_flags, &peer_, &stream_name_, buffer.data(), buffer.size());
    }
    Engine engine_;
    delivery_recv_frames frames_{};
    netxid peer_{};
    netxid stream_name_{};
    std::vector<uint8_t> payload_;
    const netxid binding_ = named("p2p.bnd.00000001.chnl");
};

TEST(netframe, FlagsMapBothWays)
{
    // Frame bits 0x2 and 0x4 swap places in the record, while 0x1, 0x8, 0x10 and 0x20 keep theirs.
    // Orientations 1 to 4 set 0x80 and put the value less one at bit 28: 3 gives 0x80 + (2 << 28)
    // = 0x20000080.
    struct Case {
        uint32_t frame_flags, orientation, record;
    } cases[] = {
        {0x2, 0, 0x4},                  // key frame travels as bit 2
        {0x4, 0, 0x2},
        {0x1 | 0x8 | 0x10 | 0x20, 0, 0x39},
        {0, 1, 0x80},
        {0, 3, 0x20000080},
        {0x2, 4, 0x30000084},
        {0, 5, 0},                       // no orientation above 4
    };
    for (const Case& c : cases) {
        EXPECT_EQ(netframe_flags_from_frame(c.frame_flags, c.orientation), c.record) << c.frame_flags << "/" << c.orientation;
        uint32_t flags = 0, orientation = 0;
        netframe_flags_to_frame(c.record, &flags, &orientation);
        EXPECT_EQ(flags, c.frame_flags);
        // Orientation 5 was left out of the record, so it reads back as 0.
        EXPECT_EQ(orientation, c.orientation > 4 ? 0u : c.orientation);
    }
}

TEST(netframe, EncodedSizeOfAOneFrameMessage)
{
    // The fixed cost of 141 is 126 for the record, 10 for the message and 5 that only the first
    // message of a stream carries. Above the payload limit the size comes back with nothing added.
    EXPECT_EQ(netframe_encoded_size(1000), 1141u);
    EXPECT_EQ(netframe_encoded_size(NETFRAME_PAYLOAD_MAX), NETFRAME_PAYLOAD_MAX + 141);
    EXPECT_EQ(netframe_encoded_size(NETFRAME_PAYLOAD_MAX + 1), NETFRAME_PAYLOAD_MAX + 1) << "no record carries it";
}

TEST_F(delivery_frames_test, OneFrameIsOneMessageOfEncodedSize)
{
    delivery_send_state state{};
    open(state);
    auto frames = chain(1, 1000);
    frames[0].flags = 0x2;
    frames[0].orientation = 3;
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    // Sending does not finish within the call, so wait for the full count before taking the
    // snapshot.
    ASSERT_TRUE(Wire::get().wait_bytes(1141));
    const auto wire = Wire::get().snapshot();
    EXPECT_EQ(wire.size(), netframe_encoded_size(1000));
    EXPECT_EQ(wire.front(), nettlv_kind_list_begin);
    const auto messages = decode(wire);
    ASSERT_EQ(messages.size(), 1u);
    // Decoding strips the stream framing and leaves the flat record: 76 header bytes + 1000
    // payload bytes.
    ASSERT_EQ(messages[0].size(), 1076u);
    const auto h = headers(messages[0]);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].total_length, 1076u);
    EXPECT_EQ(h[0].format, 1u);
    // Key frame 0x4, orientation present 0x80, and orientation 3 as 2 << 28.
    EXPECT_EQ(h[0].flags, 0x20000084u);
    EXPECT_EQ(h[0].sequence, 1u) << "the sender's counter starts at 1";
    EXPECT_EQ(std::memcmp(h[0].name, binding_.raw, NETXID_SIZE), 0);
    // Counts payload only, not headers or framing.
    EXPECT_EQ(state.bytes.load(), 1000u);
}

TEST_F(delivery_frames_test, AHundredFramesAreTwoMessagesNumberedOneByOne)
{
    delivery_send_state state{};
    open(state);
    auto frames = chain(100, 10);
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    // Each 10-byte frame costs 136 bytes, each of the two messages 10 more, and the stream's first
    // message another 5: 13600 + 20 + 5 = 13625. The second message is the last 4 * 136 + 10 = 554
    // of them.
    ASSERT_TRUE(Wire::get().wait_bytes(100 * (126 + 10) + 5 + 2 * 10));
    const auto wire = Wire::get().snapshot();
    EXPECT_EQ(wire.front(), nettlv_kind_list_begin);
    const auto messages = decode(wire);
    ASSERT_EQ(messages.size(), 2u);
    const auto first = headers(messages[0]), second = headers(messages[1]);
    ASSERT_EQ(first.size(), 96u);
    ASSERT_EQ(second.size(), 4u);
    // The second message starts with a record, not with the 0xF0 field.
    const size_t second_at = wire.size() - (4 * (126 + 10) + 10);
    EXPECT_EQ(wire[second_at], nettlv_kind_list_item);
    for (size_t i = 0; i < 96; ++i)
        EXPECT_EQ(first[i].sequence, 1 + i);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(second[i].sequence, 97 + i);

    // Every record reaches the engine, in order, each once.
    for (auto& m : messages)
        parse(m);
    // Flattens the calls, since only the order and count of frames matter here, not how they were
    // grouped into hand-offs.
    std::vector<uint64_t> times;
    for (auto& run : engine_.runs())
        times.insert(times.end(), run.begin(), run.end());
    ASSERT_EQ(times.size(), 100u);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(times[i], 1 + i);
}

TEST_F(delivery_frames_test, ARefusedWriteMarksEveryRecordOfTheNextCallAndReusesItsNumbers)
{
    delivery_send_state state{};
    state.sender = open_sender(1); // stream not open: messages stay queued
    state.kind = 0x1;
    auto frames = chain(2, 8);
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    EXPECT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 1) << "two queued: over the limit of one";
    EXPECT_EQ(state.resync.load() & 1u, 1u);
    // Two accepted calls of two 8-byte frames each; the refused call adds nothing.
    EXPECT_EQ(state.bytes.load(), 32u) << "only what the channel took";

    report_state(p2p_sender_on_stream_state, state.sender, netstream_stream_connected, recordfix::instance_of(1));
    // The limit of one still applies once the stream is open, so the backlog must drain first or
    // the next call could be refused as well.
    ASSERT_TRUE(eventually([&] { return p2p_sender_queued(state.sender) == 0; }));
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    ASSERT_EQ(delivery_send_frames(&state, &binding_, frames.data()), 0);
    ASSERT_TRUE(eventually([&] { return p2p_sender_queued(state.sender) == 0; }));
    std::vector<Header> records;
    for (auto& m : decode(Wire::get().snapshot()))
        for (auto& h : headers(m))
            records.push_back(h);
    ASSERT_EQ(records.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(records[i].sequence, 1 + i) << "no number lost to the refused call";
        // Four accepted calls give eight records. Indexes 4 and 5 belong to the first call after
        // the refusal, which carries the resync bit in every record and uses numbers 5 and 6; the
        // call after it is unmarked again.
        const bool after_refusal = i == 4 || i == 5;
        EXPECT_EQ(records[i].flags & 1u, after_refusal ? 1u : 0u) << i;
    }
}

TEST_F(delivery_frames_test, AnEmptyFrameEndsTheCall)
{
    delivery_send_state state{};
    open(state);
    auto frames = chain(3, 8);
    // The first frame is valid, yet the refusal covers the whole call: it is not sent either, and
    // the sequence stays at 1.
    frames[1].size = 0;
    EXPECT_EQ(delivery_send_frames(&state, &binding_, frames.data()), netresult_refused);
    EXPECT_EQ(state.resync.load() & 1u, 1u);
    EXPECT_EQ(p2p_sender_sequence(state.sender), 1u) << "nothing was written";
}

TEST_F(delivery_frames_test, ReorderingHandsOverRunsAndGivesUpAGapAtEightWaiting)
{
    const std::vector<uint8_t> p(16, 1);
    // The first record seen sets the starting point, so numbering need not begin at 1.
    parse(flat_record(5, p));
    parse(flat_record(6, p));
    for (uint64_t s = 8; s <= 14; ++s)
        parse(flat_record(s, p));
    EXPECT_EQ(delivery_recv_frames_waiting(&frames_), 7u) << "7 is missing: 8 to 14 wait";
    // Record 15 is the eighth to wait, so 7 is given up and 8 to 15 go out in a single call. Only
    // its first frame carries the discontinuity flag.
    parse(flat_record(15, p));
    const auto runs = engine_.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<uint64_t>{5000}));
    EXPECT_EQ(runs[1], (std::vector<uint64_t>{6000}));
    EXPECT_EQ(runs[2], (std::vector<uint64_t>{8000, 9000, 10000, 11000, 12000, 13000, 14000, 15000}));
    std::lock_guard<std::mutex> hold(engine_.lock);
    EXPECT_EQ(engine_.calls[0].flags[0] & MMFW_FRAME_DISCONT, MMFW_FRAME_DISCONT) << "the first frame of a stream";
    EXPECT_EQ(engine_.calls[1].flags[0] & MMFW_FRAME_DISCONT, 0u);
    EXPECT_EQ(engine_.calls[2].flags[0] & MMFW_FRAME_DISCONT, MMFW_FRAME_DISCONT) << "after the gap";
    EXPECT_EQ(engine_.calls[2].flags[1] & MMFW_FRAME_DISCONT, 0u);
    EXPECT_EQ(engine_.calls[2].total, 8u * 16u);
    EXPECT_EQ(engine_.calls[0].desc.media, 1u);
    EXPECT_EQ(std::memcmp(engine_.calls[0].desc.binding.raw, binding_.raw, NETXID_SIZE), 0);
    EXPECT_EQ(std::memcmp(engine_.calls[0].desc.peer.raw, peer_.raw, NETXID_SIZE), 0);
    EXPECT_EQ(std::memcmp(engine_.calls[0].desc.stream.raw, stream_name_.raw, NETXID_SIZE), 0);
}

TEST_F(delivery_frames_test, StaleDuplicateAndFarAheadRecordsAreDropped)
{
    const std::vector<uint8_t> p(4, 2);
    EXPECT_EQ(parse(cat({flat_record(10, p), flat_record(11, p), flat_record(12, p)})), 1)
        << "each record went at once; nothing was left for the last attempt";
    EXPECT_EQ(engine_.runs().size(), 3u) << "three consecutive records, three hand-offs";
    // Record 13 is due now. 9 and 12 are already behind it, the first 14 waits, the second is a
    // duplicate, and 13 + DELIVERY_REORDER_WINDOW is one past the last number that can wait. That
    // makes four drops.
    parse(flat_record(9, p));
    parse(flat_record(12, p));
    parse(flat_record(14, p));
    parse(flat_record(14, p));
    parse(flat_record(13 + DELIVERY_REORDER_WINDOW, p));
    EXPECT_EQ(delivery_recv_frames_waiting(&frames_), 1u) << "only 14 waits";
    EXPECT_EQ(frames_.dropped, 4u);
    // Fills the gap, so 13 and the waiting 14 leave together in one call.
    parse(flat_record(13, p));
    const auto runs = engine_.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3], (std::vector<uint64_t>{13000, 14000}));
}

TEST_F(delivery_frames_test, MalformedRecordsEndTheBuffer)
{
    const std::vector<uint8_t> p(4, 3);
    auto short_second = cat({flat_record(1, p), flat_record(2, p)});
    const uint32_t sixty = 60;
    // Overwrites the length at the start of the second record, at offset 80, with 60, which is
    // less than the 76-byte header alone.
    std::memcpy(short_second.data() + 80, &sixty, 4);
    EXPECT_EQ(parse(short_second), netresult_refused);
    EXPECT_EQ(engine_.runs().size(), 1u) << "the first record was handed over";

    struct Case {
        const char* what;
        std::vector<uint8_t> buffer;
    };
    auto longer = flat_record(2, p);
    const uint32_t past = static_cast<uint32_t>(longer.size() + 1);
    std::memcpy(longer.data(), &past, 4);
    auto huge = flat_record(2, p);
    const uint32_t over = static_cast<uint32_t>(NETFRAME_HEADER_SIZE + NETFRAME_PAYLOAD_MAX + 1);
    std::memcpy(huge.data(), &over, 4);
    const Case cases[] = {
        {"a length past the buffer", longer},
        {"a payload over 4 MiB", huge},
        {"under 76 bytes left", cat({flat_record(2, p), std::vector<uint8_t>(40, 0)})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.buffer), netresult_refused) << c.what;
    }
    EXPECT_EQ(parse(flat_record(3, p), 0x4), netresult_refused) << "neither audio nor video";
}

TEST_F(delivery_frames_test, WithoutAHostFramesAreOrderedAndFreed)
{
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    const std::vector<uint8_t> p(4, 4);
    // With no host there is nobody to take the frames, so the answer is a refusal. The sequence
    // still moves on and nothing stays waiting, as the checks below show.
    EXPECT_EQ(parse(flat_record(1, p)), netresult_refused);
    EXPECT_EQ(parse(flat_record(2, p)), netresult_refused);
    EXPECT_TRUE(engine_.runs().empty());
    EXPECT_EQ(delivery_recv_frames_waiting(&frames_), 0u);
    // TearDown disconnects from the signal and stops the host, so it needs one running again.
    ASSERT_EQ(deam_start(), netresult_ok);
}

// A frame whose bytes are a counted block, as the engine hands one frame to
// every viewer, is written by reference: the stream gets the very bytes a
// frame of the writer's own gives, also when it takes them in pieces, and
// the queued message holds the block until its last byte went out.
TEST_F(delivery_frames_test, AFrameInACountedBlockWritesTheSameBytesByReference)
{
    auto frames = chain(2, 3000);
    frames[0].flags = 0x2;
    delivery_send_state own{};
    open(own);
    ASSERT_EQ(delivery_send_frames(&own, &binding_, frames.data()), 0);
    ASSERT_TRUE(eventually([&] { return p2p_sender_queued(own.sender) == 0; }));
    const auto expected = Wire::get().snapshot();
    ASSERT_FALSE(expected.empty());
    // Clears the recorded bytes so that the second snapshot holds only the second sender's output.
    // That sender is new and also numbers from 1, so the two can match byte for byte.
    Wire::get().reset();

    netshare* block = netshare_copy(payload_.data(), payload_.size());
    ASSERT_NE(block, nullptr);
    // A second reference, kept so that the count can still be read after block is released.
    netshare* observer = netshare_ref(block);
    frames[0].data = netshare_data(block);
    // The flag marks the data as lying in a counted block. Only the first frame has it; the second
    // keeps its plain buffer, so one message mixes both kinds.
    frames[0].flags |= ENGINE_FRAME_SHARED;
    delivery_send_state shared{};
    shared.sender = open_sender(); // not open yet: the message waits in the queue
    ASSERT_NE(shared.sender, 0u);
    shared.kind = 0x2;
    ASSERT_EQ(delivery_send_frames(&shared, &binding_, frames.data()), 0);
    EXPECT_EQ(netshare_refs(observer), 3u) << "the test's two and the queued message's";
    // Dropped before anything is sent, leaving the observer's reference and the queued message's
    // own.
    netshare_release(&block);

    // Pieces that end inside a header, inside the block and past it.
    {
        // The inner scope releases the lock before the state report lets the sender write. The
        // planned pieces end at bytes 100, 2100 and 2105 of the stream.
        std::lock_guard<std::mutex> hold(Wire::get().lock);
        Wire::get().plan = {100, 2000, 5};
    }
    report_state(p2p_sender_on_stream_state, shared.sender, netstream_stream_connected, recordfix::instance_of(1));
    ASSERT_TRUE(eventually([&] { return p2p_sender_queued(shared.sender) == 0; }));
    EXPECT_EQ(Wire::get().snapshot(), expected);
    // Only the observer is left: the message gave up its reference once it was fully written.
    EXPECT_EQ(netshare_refs(observer), 1u);
    netshare_release(&observer);
}

} // namespace
