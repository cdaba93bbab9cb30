// labels: threaded
// Core events through the event receiver into the notification centre's
// slots: events posted on the real event topic of a running daemon host,
// a recording listener on the centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core_rig.h"
#include "runtime/netmedia.h"
#include "services/center_notify.h"

namespace {

using namespace core_rig;

// Posts raw event payloads on a running host's event topic and checks which listener slots the
// notification centre calls, in what order and with what arguments. The payload builders put each
// field at its byte offset, and the recording listener turns each slot call into one line of text,
// which the tests compare. Slots run on another thread than the test, so the lines are kept under
// a mutex, and a marker event tells when everything posted before it has been handled. The host
// and the centre are shared by the fixture's tests, so sessions can outlast a test and each test
// uses node names of its own.
std::string hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// One byte is enough to recognise a name made by filled(), which repeats a single byte:
// filled(0x44) reads as 44.
std::string first(const uint8_t* name)
{
    return hex(name, 1);
}

// Each slot call as one line of text.
class Recorder : public IZTCenterNotify {
public:
    // Returns a copy taken under the lock, so a test can walk through it while further slot calls
    // are being added.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    bool wait_for(size_t n) { return wait_until(mutex_, cv_, [&] { return calls_.size() >= n; }); }
    // Counts equal lines instead of looking for one, so a caller can wait for a repeat, such as
    // the third "node_gone Ray".
    bool wait_for_line(const std::string& line, long times = 1)
    {
        return wait_until(mutex_, cv_, [&] { return std::count(calls_.begin(), calls_.end(), line) >= times; });
    }
    long count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(calls_.begin(), calls_.end(), line);
    }
    // Runs inside a slot call, before it is recorded.
    std::function<void(const std::string&)> on_call;

    void node_appeared(ZTSession& s) override
    {
        const ZTRawName earlier = s.replaces();
        // The name may fill the whole array without a terminating zero, so strnlen keeps the read
        // within it. An empty one means that the session replaces nobody, and the line gets no
        // ending.
        const std::string text(reinterpret_cast<const char*>(earlier.data()),
                               strnlen(reinterpret_cast<const char*>(earlier.data()), earlier.size()));
        add("node_appeared " + s.display_name() + "|" + s.display_suffix() + (text.empty() ? "" : " in place of " + text));
    }
    void node_gone(ZTSession& s) override { add("node_gone " + s.display_name()); }
    void node_property_changed(ZTSession& s, const uint8_t* field, const ZTBuffer& value) override
    {
        // The status is read from the session during the call. A change of the status field
        // therefore prints the new status twice, as hex and as text, which shows that the session
        // was updated before the slot ran.
        add("node_property_changed " + std::string(reinterpret_cast<const char*>(field), strnlen(
                                                       reinterpret_cast<const char*>(field), 32)) +
            " " + hex(value.payload.data(), value.payload.size()) + " " + s.status());
    }
    void discovery_state_changed(int32_t state) override { add("discovery " + std::to_string(state)); }
    void address_reported(const ZTNetAddress* a) override
    {
        // Both numbers are printed as they are stored, with no change of byte order: port bytes
        // written as 0x1234 print as 4660.
        add("address " + std::to_string(a->address) + ":" + std::to_string(a->port));
    }
    void interface_listed(const ZTNetInterface& i) override { add("listed " + iface(i)); }
    void interface_opened(const ZTNetInterface& i) override { add("opened " + iface(i)); }
    void interface_closed(const ZTNetInterface& i) override { add("closed " + iface(i)); }
    void stream_started(const ZTMediaStreamDescriptor& d) override { add("stream_started " + stream(d)); }
    void stream_stopped(const ZTMediaStreamDescriptor& d) override { add("stream_stopped " + stream(d)); }
    void stream_rotation_changed(const uint8_t* name, int32_t rotation) override
    {
        add("rotation " + first(name) + " " + std::to_string(rotation));
    }
    void channel_statistics(const ZTMediaChannelInfo& i) override
    {
        add("channel_statistics " + std::to_string(i.binding.kind) + " " + first(i.binding.channel_name.data()) + " " +
            std::to_string(i.audio_send_bytes) + " " + std::to_string(i.video_receive_bytes) + " " +
            std::to_string(i.connected_ms));
    }
    void total_statistics(const ZTMediaTotalInfo& t) override
    {
        add("total_statistics " + std::to_string(t.value) + " " + std::to_string(t.bindings));
    }
    void viewer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override { add(bind("viewer_connected", s, d)); }
    void streamer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        add(bind("streamer_connected", s, d));
    }
    void bind_refused(ZTSession& s, const ZTMediaBindDescriptor& d) override { add(bind("bind_refused", s, d)); }
    void bind_failed(ZTSession& s, const ZTMediaBindDescriptor& d) override { add(bind("bind_failed", s, d)); }
    void bind_stopping(ZTSession& s, const ZTMediaBindDescriptor& d) override { add(bind("bind_stopping", s, d)); }
    void bind_closed(ZTSession& s, const ZTMediaBindDescriptor& d) override { add(bind("bind_closed", s, d)); }
    void peer_broadcast_started(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        add(bind("peer_broadcast_started", s, d));
    }
    void peer_broadcast_stopped(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        add(bind("peer_broadcast_stopped", s, d));
    }
    void broadcast_started() override { add("broadcast_started"); }
    void broadcast_stopped() override { add("broadcast_stopped"); }
    void evaluate_results(const ZTEvaluateResults& r) override
    {
        add("evaluate_results " + std::to_string(r.audio_tests.size()) + " " + std::to_string(r.video_tests.size()));
    }
    void audio_format_detected(const netaudio_format* f, uint32_t fourcc) override
    {
        add("audio_format " + std::to_string(f->rate) + " " + std::to_string(fourcc));
    }
    void video_format_detected(const netvideo_mode* m, uint32_t fourcc) override
    {
        add("video_format " + std::to_string(m->width) + " " + std::to_string(fourcc));
    }
    void source_changed(int32_t a, int32_t b, int32_t c, const uint8_t* name, const std::string& text) override
    {
        // The text is printed as hex so that the exact UTF-8 bytes are compared, also for
        // characters a log might not show.
        add("source_changed " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
            first(name) + " " + hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    void value_event(const uint8_t*) override { add("value_event"); }
    void error_occurred(const std::string& t) override { add("error_occurred " + t); }
    void start_failed(const std::string& t) override { add("start_failed " + t); }
    void decoder_failed(const std::string& t) override { add("decoder_failed " + t); }

private:
    static std::string iface(const ZTNetInterface& i) { return std::to_string(i.id) + " " + i.name + " " + i.description; }
    static std::string stream(const ZTMediaStreamDescriptor& d)
    {
        return std::to_string(d.value_a) + " " + std::to_string(d.value_b) + " " + std::to_string(d.value_c) + " " +
               first(d.stream_name.data());
    }
    // The channel count is taken while the slot runs, so the line also shows whether the centre
    // had filled or cleared the session's channels before it called the listener.
    static std::string bind(const char* slot, ZTSession& s, const ZTMediaBindDescriptor& d)
    {
        return std::string(slot) + " " + s.display_name() + " " + std::to_string(d.kind) + " " +
               first(d.sequence_id.data()) + " " + d.text + " channels=" + std::to_string(s.channels().size());
    }
    void add(const std::string& line)
    {
        // No lock is held here, so the hook may call the centre or this recorder without blocking
        // itself. The line is added even when the hook has just removed the listener.
        if (on_call)
            on_call(line);
        {
            // The inner scope gives the mutex back before the notify, so a woken waiter can take
            // it at once.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(line);
        }
        cv_.notify_all();
    }

    // Guards calls_, which the centre's thread writes and the test thread reads.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

void post(uint32_t code, const Payload& p)
{
    // A fatal assertion returns from this helper only: the test is marked as failed, but its body
    // goes on.
    ASSERT_NE(deam_post_event(code, p.bytes.data(), p.bytes.size()), 0u) << std::hex << code;
}

// Peer events of the registry.
Payload peer_pair(const std::string& node)
{
    // Two ids of 136 bytes: the node and a second one made by adding ".i" to its name.
    return Payload(272).id(0, node).id(136, node + ".i");
}

// Each node on an address of its own unless one is given (network order):
// the centre holds back a new node at a listed node's address.
uint32_t address_of(const std::string& node)
{
    // The 32-bit FNV-1a hash of the name, so that a node has the same address in every run.
    uint32_t hash = 2166136261u;
    for (unsigned char c : node)
        hash = (hash ^ c) * 16777619u;
    // On a little-endian machine the low byte comes first in memory, so the address reads
    // 10.x.y.z, with the other three bytes taken from the hash.
    return 0x0A | (hash & 0xFFFFFF00u);
}

Payload endpoint(const std::string& node, const std::string& name, uint32_t address = 0)
{
    // An address of 0 stands for "not given" and is replaced by the one derived from the node's
    // name. Ids are at 0 and 136, the address at 408 and the port at 412.
    return Payload(420).id(0, node).id(136, name).put<uint32_t>(408, address ? address : address_of(node))
        .put<uint16_t>(412, 0x5A5A);
}

Payload node_field(const std::string& node, const std::string& field, const std::string& value)
{
    // The value's length is a 64-bit number at 272 and its text starts at 280, right behind the
    // fixed part. For "Bob" the length is 3.
    return Payload(280).id(0, node).id(136, field).put<uint64_t>(272, value.size()).text(280, value);
}

Payload session_desc(const std::string& node, const std::string& channel, int32_t kind)
{
    // The same 804-byte layout as the binder's commands. The sequence at 412 is filled with 0x33,
    // which is the 33 in the expected lines, and the text starts at 548.
    return Payload(804).put(0, kind).id(4, channel).id(140, node).id(276, filled(0x22)).id(412, filled(0x33))
        .text(548, "Screen");
}

// The recorder is new for each test, so its list starts empty and positions in it can be checked
// directly. The host and the centre are not.
class CenterNotify : public ::testing::Test {
protected:
    // One host for the process: the centre's receiver subscribes to its
    // event topic once.
    static void SetUpTestSuite() { host = new HostScope(); }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(host->ok);
        center = ZTCenterNotify::instance();
        center->add_listener(recorder);
    }
    void TearDown() override { center->remove_listener(recorder); }

    // Posts a marker event and waits until it came through: every event
    // posted before it has then been handled.
    void settle()
    {
        // The count is taken before posting, so a marker from an earlier call can't end the wait.
        // The marker stays in the list: each call adds one "broadcast_stopped" line that the tests
        // have to count.
        const long seen = recorder->count("broadcast_stopped");
        post(0x1412, Payload(272));
        ASSERT_TRUE(recorder->wait_for_line("broadcast_stopped", seen + 1));
    }
    // A session with one endpoint, announced.
    void announce(const std::string& node, const std::string& name, int direction, uint32_t address = 0)
    {
        // The order matters. The pair creates the session, the fields give it a name and a
        // direction, and the first endpoint announces it, so both must be known by then for the
        // display name and its suffix. Besides node_appeared, the two fields add a
        // node_property_changed line each.
        post(0x8100, peer_pair(node));
        post(0x8102, node_field(node, "node.userid.field", name));
        // 3 is both ways, 2 incoming, 1 outgoing, and other numbers mean none.
        post(0x8102, node_field(node, "node.binder.direction.field",
                                direction == 3   ? "direction.bidirectional.value"
                                : direction == 2 ? "direction.incoming.value"
                                : direction == 1 ? "direction.outgoing.value"
                                                 : "direction.none.value"));
        post(0x8103, endpoint(node, node + ".ep1", address));
    }

    static inline HostScope* host = nullptr;
    std::shared_ptr<ZTCenterNotify> center;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(CenterNotify, EveryCodeRaisesItsSlotWithItsArguments)
{
    announce("peer.A", "Alice", 3);
    // "Aé" in UTF-16, low byte first. The source_changed row expects it as the UTF-8 bytes 41 c3
    // a9.
    const std::vector<uint8_t> utf16 = {0x41, 0x00, 0xE9, 0x00};
    // The id is at 8, the name at 72 and the description at 136. One payload serves the opened,
    // closed and listed codes.
    Payload iface = Payload(200).put<int32_t>(8, 9).text(72, "veth0").text(136, "Ethernet");
    // Rows are posted from top to bottom and some need the one before: 0x810B gives the session
    // four channels and the following 0x810C must take them away. Numbers differ between fields so
    // that a mix-up shows. In stream_started, offsets 0, 4 and 8 hold 1, 2 and 0 but print as "0 1
    // 2", because value_a is read from offset 8. The first text holds 13 bytes with a zero after
    // "Failed.", and what follows the zero must not appear.
    struct Row {
        uint32_t code;
        Payload payload;
        std::string line;
    } rows[] = {
        {0x1100, Payload(1032).text(8, std::string("Failed.\0after", 13)), "error_occurred Failed."},
        {0x1101, Payload(1032).text(8, "Start."), "start_failed Start."},
        {0x1102, Payload(1032).text(8, "Decoder."), "decoder_failed Decoder."},
        {0x1408,
         Payload(736).put<int32_t>(0, 7).id(4, filled(0x44)).put<uint64_t>(584, 111).put<uint64_t>(720, 222)
             .put<uint64_t>(728, 3723000),
         "channel_statistics 7 44 111 222 3723000"},
        {0x1409, Payload(64).put<int32_t>(0, 5).put<uint64_t>(56, 3), "total_statistics 5 3"},
        {0x140C, Payload(420).put<int32_t>(0, 1).put<int32_t>(4, 2).put<int32_t>(8, 0).id(284, filled(0x55)),
         "stream_started 0 1 2 55"},
        {0x140D, Payload(420).put<int32_t>(8, 6).id(284, filled(0x56)), "stream_stopped 6 0 0 56"},
        {0x1410, Payload(140).id(0, filled(0x57)).put<int32_t>(136, 3), "rotation 57 3"},
        {0x1411, Payload(272), "broadcast_started"},
        {0x1413, Payload(2272).put<uint32_t>(160, 0x5355504F).put<uint32_t>(2260, 48000),
         "audio_format 48000 1398100047"},
        {0x1414, Payload(2312).put<uint32_t>(160, 0x34363248).put<uint32_t>(2260, 1280),
         "video_format 1280 875967048"},
        {0x1415,
         Payload(1192).put<int32_t>(0, 1).put<int32_t>(4, 0).put<int32_t>(8, 1).id(12, filled(0x58))
             .put<int32_t>(152, 2).put<uint64_t>(160, 2).put(168, *reinterpret_cast<const uint32_t*>(utf16.data())),
         "source_changed 1 0 1 58 41c3a9"},
        {0x1415, Payload(1192).put<int32_t>(152, 0).put<uint64_t>(160, 0), "source_changed 0 0 0 00 "},
        {0x1416, Payload(1920 + 40).put<uint64_t>(1912, 1).put<int32_t>(1920, 1), "evaluate_results 0 1"},
        {0x1900, Payload(4).put<int32_t>(0, 3), "discovery 3"},
        {0x1906, Payload(6).put<uint32_t>(0, 0x0200000A).put<uint16_t>(4, 0x1234),
         "address " + std::to_string(0x0200000A) + ":" + std::to_string(0x1234)},
        {0x1907, iface, "opened 9 veth0 Ethernet"},
        {0x1908, iface, "closed 9 veth0 Ethernet"},
        {0x1909, iface, "listed 9 veth0 Ethernet"},
        {0x8000, Payload(8), "value_event"},
        {0x8102, node_field("peer.A", "node.status.field", "status.busy.value"),
         "node_property_changed node.status.field " +
             hex(reinterpret_cast<const uint8_t*>("status.busy.value"), 17) + " status.busy.value"},
        {0x8105, session_desc("peer.A", "p2p.bnd.00000000.chnl", 2), "viewer_connected Alice 2 33 Screen channels=0"},
        {0x8106, session_desc("peer.A", "p2p.bnd.00000000.chnl", 1), "streamer_connected Alice 1 33 Screen channels=0"},
        {0x8107, session_desc("peer.A", "p2p.bnd.00000000.chnl", 1), "bind_refused Alice 1 33 Screen channels=0"},
        {0x8108, session_desc("peer.A", "p2p.bnd.00000000.chnl", 1), "bind_failed Alice 1 33 Screen channels=0"},
        {0x8109, session_desc("peer.A", "p2p.bnd.00000000.chnl", 1), "bind_stopping Alice 1 33 Screen channels=0"},
        {0x810A, session_desc("peer.A", "p2p.bnd.00000000.chnl", 1), "bind_closed Alice 1 33 Screen channels=0"},
        // The count travels in the channel name; the channels are there
        // before the slot runs.
        {0x810B, session_desc("peer.A", "p2m.bnd.00000004.chnl", 1),
         "peer_broadcast_started Alice 1 33 Screen channels=4"},
        {0x810C, session_desc("peer.A", "p2m.bnd.00000004.chnl", 1),
         "peer_broadcast_stopped Alice 1 33 Screen channels=0"},
        // A count that does not parse adds no channel.
        {0x810B, session_desc("peer.A", "p2m.bnd.XYZ.chnl", 1), "peer_broadcast_started Alice 1 33 Screen channels=0"},
        {0x810B, session_desc("peer.A", "p2m.bnd.7FFFFFF0.chnl", 1),
         "peer_broadcast_started Alice 1 33 Screen channels=0"},
    };
    // Lets the lines of the announcement arrive first, so that `before` is the index of the first
    // row's line.
    settle();
    const size_t before = recorder->calls().size();
    const uint64_t dropped = center->dropped_events();
    for (const Row& row : rows)
        post(row.code, row.payload);
    ASSERT_TRUE(recorder->wait_for(before + std::size(rows)));
    const auto calls = recorder->calls();
    // Each row makes exactly one line. The wait above is content with more, so this catches a
    // surplus that has already arrived.
    ASSERT_EQ(calls.size(), before + std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(calls[before + i], rows[i].line) << "code 0x" << std::hex << rows[i].code;
    EXPECT_EQ(center->dropped_events(), dropped);
}

TEST_F(CenterNotify, ShortOrMalformedPayloadsAreDroppedAndCounted)
{
    // The session has to exist, so that the field event below is dropped for its length and not
    // for an unknown peer.
    announce("peer.S", "Sam", 3);
    settle();
    const size_t before = recorder->calls().size();
    const uint64_t dropped = center->dropped_events();
    // Each one byte short of its layout, a field value longer than its
    // payload, a text longer than its field, fewer report entries than the
    // count claims.
    for (uint32_t code : {0x1100u, 0x1408u, 0x1409u, 0x140Cu, 0x1410u, 0x1413u, 0x1414u, 0x1415u, 0x1900u, 0x1906u,
                          0x1907u, 0x8100u, 0x8103u, 0x8105u}) {
        // The full size of each layout; one byte less is posted, the smallest shortage there can
        // be.
        static const std::map<uint32_t, size_t> sizes = {
            {0x1100, 1032}, {0x1408, 736},  {0x1409, 64},  {0x140C, 420}, {0x1410, 140},
            {0x1413, 2272}, {0x1414, 2312}, {0x1415, 1192}, {0x1900, 4},  {0x1906, 6},
            {0x1907, 200},  {0x8100, 272},  {0x8103, 420},  {0x8105, 804}};
        post(code, Payload(sizes.at(code) - 1));
    }
    Payload long_field = node_field("peer.S", "node.status.field", "status.busy.value");
    // The text has 17 bytes, so a length of 18 reaches one byte past the end of the payload.
    long_field.put<uint64_t>(272, 18);
    post(0x8102, long_field);
    // The text field runs from 168 to 1192, which is 1024 bytes. With 2 at offset 152 the length
    // counts UTF-16 units, so 512 fit and 513 don't. With 0 there it counts bytes, and 1025 is the
    // first length too long.
    post(0x1415, Payload(1192).put<int32_t>(152, 2).put<uint64_t>(160, 513));
    post(0x1415, Payload(1192).put<int32_t>(152, 0).put<uint64_t>(160, 1025));
    // The count at 1912 claims two entries, but only one of 40 bytes follows the 1920-byte head.
    post(0x1416, Payload(1920 + 40).put<uint64_t>(1912, 2));
    settle();
    // The one new line is the second marker, so no bad payload reached a slot.
    EXPECT_EQ(recorder->calls().size(), before + 1);
    // 14 short payloads, the long field value, two long texts and the missing entry make 18.
    EXPECT_EQ(center->dropped_events() - dropped, 18u);
    // A lone surrogate reads as U+FFFD.
    post(0x1415, Payload(1192).put<int32_t>(152, 2).put<uint64_t>(160, 2).put<uint16_t>(168, 0xD800)
                     .put<uint16_t>(170, 0x0041));
    // The unit after the lone surrogate is kept: 0xD800 becomes ef bf bd and the "A" still follows
    // as 41.
    ASSERT_TRUE(recorder->wait_for_line("source_changed 0 0 0 00 efbfbd41"));
}

TEST_F(CenterNotify, SessionsAppearOnceAndGoWithTheirLastEndpoint)
{
    post(0x8100, peer_pair("peer.B"));
    post(0x8102, node_field("peer.B", "node.userid.field", "Bob"));
    post(0x8103, endpoint("peer.B", "ep1"));
    post(0x8103, endpoint("peer.B", "ep1")); // the same endpoint again
    post(0x8103, endpoint("peer.B", "ep2")); // a second one announces nothing
    post(0x8104, endpoint("peer.B", "ep1"));
    settle();
    auto calls = recorder->calls();
    // The name change, one node_appeared and the marker. The repeated and the second endpoint, and
    // the removal of ep1, add no line.
    ASSERT_EQ(calls.size(), 3u);
    // No status field was posted for this peer, so the session reports the offline value it starts
    // with.
    EXPECT_EQ(calls[0], "node_property_changed node.userid.field " + hex(reinterpret_cast<const uint8_t*>("Bob"), 3) +
                            " status.offline.value");
    EXPECT_EQ(calls[1], "node_appeared Bob|");
    ASSERT_NE(center->find_session(raw("peer.B").data()), nullptr);
    // Only ep2 is left. Had the repeated ep1 been stored twice, one removal would have left two
    // endpoints.
    EXPECT_EQ(center->find_session(raw("peer.B").data())->endpoints().size(), 1u);

    post(0x8104, endpoint("peer.B", "ep2"));
    ASSERT_TRUE(recorder->wait_for_line("node_gone Bob"));
    // Looked up as soon as the line is there, so the session has to be off the centre's list by
    // the time node_gone is reported.
    EXPECT_EQ(center->find_session(raw("peer.B").data()), nullptr);
    // Later events of that peer find no session.
    post(0x8103, endpoint("peer.B", "ep3"));
    post(0x8102, node_field("peer.B", "node.userid.field", "Bob"));
    post(0x8105, session_desc("peer.B", "p2p.bnd.00000000.chnl", 2));
    post(0x8104, endpoint("peer.B", "ep3"));
    post(0x8103, endpoint("peer.unknown", "ep"));
    settle();
    calls = recorder->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "node_gone Bob"), 1);
    // The three lines from before, node_gone and the second marker. The five events for peers
    // without a session add nothing.
    EXPECT_EQ(calls.size(), 5u); // two settle markers
}

TEST_F(CenterNotify, SessionEndRemovesWithoutASlot)
{
    post(0x8100, peer_pair("peer.E"));
    post(0x8101, peer_pair("peer.E"));
    post(0x8103, endpoint("peer.E", "ep1"));
    settle();
    // Only the marker. The session ended before it had an endpoint, so it was never announced, and
    // the late endpoint neither announces it nor brings it back.
    EXPECT_EQ(recorder->calls().size(), 1u);
    EXPECT_EQ(center->find_session(raw("peer.E").data()), nullptr);
}

TEST_F(CenterNotify, SameNamesGetSuffixesOnlyWhenTheyAcceptBindings)
{
    // Directions 2 and 3 take incoming bindings, so the three Kims are told apart as "", " (1)"
    // and " (2)". Directions 1 and 0 don't, so the second Lee and the second Joe keep the bare
    // name.
    announce("peer.1", "Kim", 3);
    announce("peer.2", "Kim", 2);
    announce("peer.3", "Kim", 3);
    announce("peer.4", "Lee", 1);
    announce("peer.5", "Lee", 1);
    announce("peer.6", "Joe", 0);
    announce("peer.7", "Joe", 0);
    settle();
    std::vector<std::string> appeared;
    // Each announcement also records two property lines, which are left out here. rfind with
    // position 0 tests only the start of the line.
    for (const auto& line : recorder->calls())
        if (line.rfind("node_appeared", 0) == 0)
            appeared.push_back(line);
    const std::vector<std::string> want = {"node_appeared Kim|",     "node_appeared Kim| (1)", "node_appeared Kim| (2)",
                                           "node_appeared Lee|",     "node_appeared Lee|",     "node_appeared Joe|",
                                           "node_appeared Joe|"};
    EXPECT_EQ(appeared, want);
}

// A node that comes at the address of a listed node, as a copy started
// again does while its earlier run is still listed, is held back: when the
// listed one goes it takes its place, reported before the earlier one's
// going and with the suffix worked out without it; held and gone again, it
// was never reported; when the listed one stays past the hold (it answered:
// another copy on that machine), it is listed beside it as a user of its
// own.
TEST_F(CenterNotify, ANodeAtAListedNodesAddressWaitsForItAndTakesItsPlace)
{
    // The address announce gives peer.R1 by default. Passing it for the later nodes puts them on
    // the same machine.
    const uint32_t machine = address_of("peer.R1");
    // The start is limited to the list's size, so the iterator can't go past the end.
    const auto lines_from = [&](size_t from) {
        const auto calls = recorder->calls();
        return std::vector<std::string>(calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end());
    };
    // Keeps the order of the two kinds of line and leaves out property changes and markers.
    const auto appeared_or_gone = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("node_appeared", 0) == 0 || l.rfind("node_gone", 0) == 0)
                out.push_back(l);
        return out;
    };
    center->listing_hold_ms = 600000; // nothing comes of the hold until it is shortened below
    announce("peer.R1", "Ray", 3);
    ASSERT_TRUE(recorder->wait_for_line("node_appeared Ray|"));

    size_t from = recorder->calls().size();
    announce("peer.R2", "Ray", 3, machine);
    settle();
    EXPECT_EQ(appeared_or_gone(lines_from(from)), std::vector<std::string>{}) << "listed beside its earlier run";
    // The endpoint's name must be the one announce made, the node's name with ".ep1" added. It is
    // the only one, so removing it ends the session.
    post(0x8104, endpoint("peer.R1", "peer.R1.ep1"));
    // The going is reported last, so once this line is there the replacement's line is there too.
    // That one has no " (1)", although peer.R1 was still listed when it was made.
    ASSERT_TRUE(recorder->wait_for_line("node_gone Ray"));
    EXPECT_EQ(appeared_or_gone(lines_from(from)),
              (std::vector<std::string>{"node_appeared Ray| in place of peer.R1", "node_gone Ray"}));
    ASSERT_NE(center->find_session(raw("peer.R2").data()), nullptr);

    from = recorder->calls().size();
    // peer.R2 is the listed node at this address now, so peer.R3 is held back because of it.
    // Losing its only endpoint during the hold ends it without a report.
    announce("peer.R3", "Ray", 3, machine);
    post(0x8104, endpoint("peer.R3", "peer.R3.ep1"));
    settle();
    EXPECT_EQ(appeared_or_gone(lines_from(from)), std::vector<std::string>{}) << "a held node was reported";
    EXPECT_EQ(center->find_session(raw("peer.R3").data()), nullptr);

    // Short enough for the hold to run out while peer.R2 stays, so peer.R4 is listed beside it and
    // gets the suffix " (1)".
    center->listing_hold_ms = 200;
    from = recorder->calls().size();
    announce("peer.R4", "Ray", 3, machine);
    ASSERT_TRUE(recorder->wait_for_line("node_appeared Ray| (1)"));
    EXPECT_EQ(appeared_or_gone(lines_from(from)), std::vector<std::string>{"node_appeared Ray| (1)"});

    // The centre is shared with the other tests, so the normal hold is put back.
    center->listing_hold_ms = center_listing_hold_ms;
    post(0x8104, endpoint("peer.R2", "peer.R2.ep1"));
    post(0x8104, endpoint("peer.R4", "peer.R4.ep1"));
    // The third going: peer.R1, peer.R2 and peer.R4 were listed, while peer.R3 never was. The wait
    // also makes sure that no Ray is left for a later test.
    ASSERT_TRUE(recorder->wait_for_line("node_gone Ray", 3));
}

TEST_F(CenterNotify, DiscoveryStateRaisesOnlyOnChange)
{
    // The second 5 repeats the current state and is swallowed; the step to 0 is a change and is
    // reported.
    for (int32_t state : {5, 5, 0})
        post(0x1900, Payload(4).put(0, state));
    settle();
    const std::vector<std::string> want = {"discovery 5", "discovery 0", "broadcast_stopped"};
    EXPECT_EQ(recorder->calls(), want);
    EXPECT_EQ(center->discovery_state.load(), 0);
    // The main window clears the state to hear the same report again.
    post(0x1900, Payload(4).put<int32_t>(0, 3));
    // Waits until the centre has stored the 3. Without that, the clearing below could come before
    // the event, and the second report would be taken for a repeat.
    ASSERT_TRUE(recorder->wait_for_line("discovery 3"));
    center->discovery_state = 0;
    post(0x1900, Payload(4).put<int32_t>(0, 3));
    settle();
    const auto calls = recorder->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discovery 3"), 2);
}

TEST_F(CenterNotify, EventsArriveInPostingOrder)
{
    // Each event carries its own number, so the check by position notices a lost, repeated or
    // swapped one. The bindings count at 56 is left alone and prints as 0.
    for (int32_t i = 1; i <= 200; ++i)
        post(0x1409, Payload(64).put<int32_t>(0, i));
    ASSERT_TRUE(recorder->wait_for(200));
    const auto calls = recorder->calls();
    for (int32_t i = 1; i <= 200; ++i)
        ASSERT_EQ(calls[i - 1], "total_statistics " + std::to_string(i) + " 0");
}

TEST_F(CenterNotify, AListenerRemovedInItsOwnSlotHearsNoMore)
{
    auto second = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weak = second;
    // The hook is stored in the recorder it refers to. A shared_ptr captured here would make the
    // recorder own itself and never be freed, so it holds a weak one and locks it for the call.
    second->on_call = [this, weak](const std::string&) {
        if (auto self = weak.lock())
            center->remove_listener(self);
    };
    center->add_listener(second);
    post(0x1411, Payload(272));
    post(0x1411, Payload(272));
    settle();
    // The first event is still recorded, because add() goes on after the hook has removed the
    // listener; the second no longer reaches it.
    EXPECT_EQ(second->calls().size(), 1u);
    // The listener after it in the same dispatch was still called.
    const auto calls = recorder->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "broadcast_started"), 2);
}

TEST_F(CenterNotify, UnknownCodesAreIgnored)
{
    // An unknown code is not a malformed event: it reaches no slot and leaves the counter of
    // dropped events as it was. The last of the three has an empty payload.
    const uint64_t dropped = center->dropped_events();
    post(0x1401, Payload(804));
    post(0x140A, Payload(1864));
    post(0x7777, Payload(0));
    settle();
    EXPECT_EQ(recorder->calls().size(), 1u);
    EXPECT_EQ(center->dropped_events(), dropped);
}

// Calls the conversion directly, so it needs neither the host nor the fixture.
TEST(CenterNotifyAlone, Utf16Conversion)
{
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. In
    // reverse order neither half finds its partner, so each becomes a U+FFFD of its own, as does a
    // high half at the end of the text.
    struct Case {
        std::vector<uint16_t> units;
        std::string utf8;
    } cases[] = {
        {{}, ""},
        {{0x0041, 0x00E9}, "A\xC3\xA9"},
        {{0x20AC}, "\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{0xD83D}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes;
        for (uint16_t u : c.units) {
            // The bytes are laid out low byte first by hand, so the input is the same whatever the
            // byte order of the machine.
            bytes.push_back(static_cast<uint8_t>(u));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        // The length is passed in units, half the number of bytes. The empty case passes 0 along
        // with the pointer of an empty vector, which may be null.
        EXPECT_EQ(utf16le_to_utf8(bytes.data(), c.units.size()), c.utf8);
    }
}

} // namespace
