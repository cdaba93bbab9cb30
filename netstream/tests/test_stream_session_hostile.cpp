// labels: threaded network
// One real stream core against a scripted peer made of the bare node,
// channel manager and reliable channel 0, which writes exactly the channel-0
// bytes each case needs: the opening exchange byte for byte, repeated and
// unknown messages, a stream-open reply, and hostile bytes that end the
// session without the core reading past them, after which the peer comes
// back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "core_fixture.h"
#include "manager_fixture.h"
#include "net/transport.h"
#include "session_bytes.h"
#include "test_support.h"

namespace {

using namespace session_bytes;

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// The scripted peer: a node whose keyed peer gets a channel manager and a
// reliable channel 0, nothing more.
struct scripted {
    // Zero while no node runs. The wire callback reads it for each outgoing batch and sends
    // nothing while it is zero, so start() and stop() can change it while the manager is at work.
    std::atomic<uint64_t> node{0};
    std::atomic<uint64_t> manager{0}; // read by the node's data callback on a worker
    // Handle of channel 0, set at the end of start() and cleared by stop(). It is a plain integer
    // because the callbacks never touch it; write() needs it to be set.
    uint64_t channel = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<netstream_session_record> session;
    // The argument of the keyed event that filled session, written under the same lock. Zero means
    // this side drew the session key, and start() then opens the channel actively.
    uint32_t waits_for_key = 0;
    mgrfix::owner channels;

    // Joins the two halves of the peer: what the channel manager wants to send goes out through
    // the node. The context is built by hand from the node table and the current handle, as the
    // transport call expects a context and not a bare handle.
    scripted()
    {
        channels.wire = [this](uint16_t, const netqueue_entry* d, uint64_t n) {
            const netstream_callback_context ctx{netstream_node_table(), node.load()};
            if (ctx.handle)
                netstream_transport_send(d, n, &ctx);
        };
    }
    // The handle field carries the address of this object, put there by start(), so the static
    // callbacks can get back to their instance.
    static scripted* self(const netstream_callback_context* ctx) { return reinterpret_cast<scripted*>(ctx->handle); }
    static int32_t on_interface(const netxid*, int32_t, const void*, uint64_t, const netstream_callback_context*)
    {
        return 0;
    }
    static int32_t on_peer(const netxid*, int32_t event, uint32_t argument, const void* record, uint64_t length,
                           const netstream_callback_context* ctx)
    {
        scripted* s = self(ctx);
        // The length is compared before the copy below, so the memcpy reads exactly one whole
        // record and nothing of another size gets in.
        if (event == netstream_peer_keyed && length == sizeof(netstream_session_record)) {
            std::lock_guard<std::mutex> hold(s->lock);
            // The first keyed record wins. start() builds the manager and channel from it, so a
            // later keyed event must not replace the key under them; stop() empties the slot for
            // the next run.
            if (!s->session) {
                s->session.emplace();
                std::memcpy(&*s->session, record, sizeof(netstream_session_record));
                s->waits_for_key = argument;
            }
            s->changed.notify_all();
        }
        return 0;
    }
    static int32_t on_data(const netxid*, const netqueue_entry* batch, uint64_t count,
                           const netstream_callback_context* ctx)
    {
        scripted* s = self(ctx);
        // Loaded once, so that the test and the call use the same handle even if stop() swaps in
        // zero between them. A batch that comes before the manager exists is left alone here.
        if (const uint64_t m = s->manager.load())
            netstream_demux(m, batch, count);
        return 0;
    }

    // Starts the node in node i's namespace and makes channel 0 once the
    // core's node keyed it.
    void start(const netrig::Rig& rig, int i)
    {
        node_fixture::in_ns(rig, i, [&] {
            netstream_node_config c = node_fixture::veth_config(nullptr, rig.node(i), admission_fixture::GROUP_FLAGS);
            c.timing = admission_fixture::fast_timing();
            c.on_interface = on_interface;
            c.on_peer = on_peer;
            c.on_data = on_data;
            // The object's own address travels as the handle, with no table beside it; self()
            // casts it back. The object must therefore outlive the node, which is why stop() stops
            // the node before anything is reset.
            c.context = {nullptr, reinterpret_cast<uint64_t>(this)};
            node = netstream_node_create(&c);
        });
        ASSERT_NE(node.load(), 0u);
        {
            std::unique_lock<std::mutex> hold(lock);
            // The predicate is tested before sleeping, so a key that arrived between the node's
            // creation and this wait is not missed. After 60 s without a key the test fails here.
            ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return session.has_value(); }))
                << "the core's node never keyed the scripted peer";
        }
        // Read without the lock: on_peer writes the record only while it is empty, so once it is
        // set it stays as it is until stop().
        netstream_manager_desc d = channels.desc(session->key, "scripted", "core");
        d.peer_address = session->identity.address;
        d.peer_port = session->identity.port;
        // From this store on, on_data hands its batches to the manager. It comes after the
        // description is complete, because the node's worker may pick the handle up at once.
        manager = netstream_manager_create(&d);
        ASSERT_NE(manager.load(), 0u);
        // Starts at a value that cannot pass the check below, so an allocation that left it alone
        // would be noticed. The first channel of a new manager has to be number 0, the one the
        // session messages travel on.
        uint16_t id = 0xFFFF;
        ASSERT_EQ(netstream_channel_alloc(manager, netstream_channel_reliable, nullptr, &id, 1), netresult_ok);
        ASSERT_EQ(id, 0);
        netstream_channel_open_args a = mgrfix::open_args(0, 0, &session->key);
        a.send_buffer = 0x10000;
        a.receive_buffer = 0x2000;
        a.filter_switch = 511;
        // The side that drew the session key opens actively, as the core does.
        const int32_t r = waits_for_key == 0 ? netstream_channel_open_active(manager, &a)
                                             : netstream_channel_open(manager, &a);
        ASSERT_EQ(r, netresult_ok);
        // The channel's handle is copied out while the manager reference and the table's reader
        // hold are still in place. Both are given back directly afterwards, and from then on the
        // test goes by the handle alone.
        netstream_manager* m = netstream_manager_acquire(manager);
        netstream_channel_slot* slot = netstream_channel_lookup(m->low, 0, 1);
        ASSERT_NE(slot, nullptr);
        channel = slot->channel.load();
        nettable_release_reader(m->low);
        netstream_manager_release(m);
        // write() may be used once start() has returned without a failure, since the channel is
        // connected by then.
        ASSERT_TRUE(channels.wait_event(0, netstream_channel_connected, 15000)) << "channel 0 never connected";
    }
    // Takes the peer down from the top: manager and channel first, the node they send through
    // next, the collected data last. It may be called when nothing runs, as TearDown does after a
    // test that already stopped its peer: zero handles skip the waits and the node stop.
    void stop()
    {
        const uint64_t ch = channel;
        // Swapping in zero first keeps on_data from passing further batches to a manager that is
        // being dropped. The local copy m still names it for the wait below, while drop gets a
        // copy of its own.
        const uint64_t m = manager.exchange(0);
        uint64_t dropped = m;
        netstream_manager_drop(&dropped);
        if (m)
            EXPECT_EQ(nethandle_wait_gone(netstream_manager_table(), m), netresult_ok);
        if (ch)
            EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), ch), netresult_ok);
        channel = 0;
        const uint64_t n = node.exchange(0);
        if (n)
            EXPECT_EQ(netstream_node_stop(n), netresult_ok);
        // The lock is the one on_peer takes to fill session, so the reset cannot cross a write to
        // it.
        std::lock_guard<std::mutex> hold(lock);
        // Without this reset on_peer would keep the old record, and the next start() would build
        // its channel on the key of a session that is over.
        session.reset();
        // messages() decodes from the first delivered byte and start() waits for a connected
        // event, so deliveries and events left from one run would be mixed into the next.
        channels.deliveries_.clear();
        channels.events_.clear();
    }
    // Writes bytes to channel 0, all of them unless the core may end the
    // session before it took them all.
    void write(const bytes& b, bool all = true)
    {
        // The channel may take part of what it is offered: n goes in as the bytes offered and
        // comes back as the bytes taken. If 60 of 100 bytes are taken, offset becomes 60 and the
        // remaining 40 are offered 5 ms later. After 2000 tries, about 10 s of pauses, the loop
        // gives up.
        uint64_t offset = 0;
        for (int tries = 0; offset < b.size() && tries < 2000; ++tries) {
            uint64_t n = b.size() - offset;
            ASSERT_GE(netstream_channel_send(channel, netstream_channel_reliable, 0, b.data() + offset, &n), 0);
            offset += n;
            if (offset < b.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (all)
            ASSERT_EQ(offset, b.size());
    }
    // The messages the core wrote on channel 0, decoded.
    std::vector<bytes> messages()
    {
        // Decodes the whole stream afresh on each call and keeps no decoder between calls. Indexes
        // therefore stay put while the stream grows: message 0 is the first one the core wrote on
        // this connection, and tests can poll the size of the result.
        const std::vector<uint8_t> stream = channels.stream(0);
        std::vector<bytes> out;
        nettlv_decoder_desc d{};
        // Copies each payload into a vector of its own, because the result is returned after the
        // decoder has been destroyed.
        d.sink = [](const nettlv_message* m, void* ctx) -> int32_t {
            static_cast<std::vector<bytes>*>(ctx)->emplace_back(m->payload, m->payload + m->length);
            return 0;
        };
        d.sink_context = &out;
        nettlv_decoder* dec = nettlv_decoder_create(&d);
        EXPECT_EQ(nettlv_decode_stream(dec, nullptr, 0, 0, stream.data(), stream.size()), 0);
        nettlv_decoder_destroy(&dec);
        return out;
    }
};

class scripted_peer : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(2);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        node_fixture::in_ns(*rig_, 0, [&] {
            netstream_node_config c = corefix::core_config(rig_->node(0), 2);
            // Kept so that the exchange test can compare the id the core sends with the one it was
            // configured with.
            node_id_ = c.node_id;
            ASSERT_EQ(netstream_core_create(&c), netresult_ok);
            ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok);
        });
        // The listeners are in place before a test starts the scripted peer, so its first peer-up
        // report is recorded too.
        ASSERT_TRUE(recorder_.add({netstream_listen_peer, netstream_listen_state}));
    }
    // The order matters: the peer leaves first, the recorder stops listening, the core is stopped
    // inside its namespace, and the rig that owns the namespaces goes last. The checks on the core
    // handle and on rig_ cover a SetUp that was skipped or failed half way.
    void TearDown() override
    {
        peer_.stop();
        recorder_.remove_all();
        if (netstream_core_handle.load()) {
            if (rig_)
                node_fixture::in_ns(*rig_, 0, [&] { netstream_control(netstream_control_stop); });
            EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
        }
        rig_.reset();
    }
    // The opening exchange from the scripted side: level, node id, established.
    void open_session(uint64_t first_sequence = 1)
    {
        // The first argument is the length the message states for itself: 20 for the values of the
        // head plus those of the body. Here that is 20 + 4 = 24, for the node id 20 + 8 + 32 = 60,
        // and for the established message 20 + 8 = 28. The sequence numbers are consecutive, so
        // with the default start the next message a test writes is number 4.
        bytes b = head(24, 0, 0, first_sequence);
        u32(b, 4);
        end(b);
        bytes id = head(60, 2, 0, first_sequence + 1);
        u64(id, 0x1122334455667788ull);
        uint8_t node[32];
        std::memset(node, 0x4E, 32);
        raw(id, 0x60, node, 32);
        end(id);
        b.insert(b.end(), id.begin(), id.end());
        // The 1 after the code is what the exchange test later reads back as peer_key_mode 2; the
        // core's own established message carries the same 1 for its mode 2.
        bytes up = head(28, 0xF000, 1, first_sequence + 2);
        u64(up, 0);
        end(up);
        b.insert(b.end(), up.begin(), up.end());
        peer_.write(b);
    }
    size_t ups() { return recorder_.count(netstream_listen_peer, netstream_peer_up); }
    size_t gones() { return recorder_.count(netstream_listen_peer, netstream_peer_gone); }
    // Asks the core's session table directly and not the recorder. A found item comes with a
    // reader hold on the table, which is released here; after that the pointer is only compared
    // with null. Without a peer report there is no endpoint to look for, and the answer is false.
    bool session_exists()
    {
        // The core knows the scripted peer by the endpoint id of its reports.
        const auto reports = recorder_.of(netstream_listen_peer);
        if (reports.empty())
            return false;
        netstream_core* core = netstream_core_acquire();
        nettable_item* it = netstream_session_find(core, &reports.back().endpoint);
        if (it)
            nettable_release_reader(core->sessions);
        netstream_core_release(core);
        return it != nullptr;
    }

    std::unique_ptr<netrig::Rig> rig_;
    corefix::Recorder recorder_;
    scripted peer_;
    netxid node_id_{};
};

TEST_F(scripted_peer, TheOpeningExchangeByteForByteAndRepeatsChangeNothing)
{
    peer_.start(*rig_, 1);
    // Nothing has been written from this side yet, so the three messages awaited here are ones the
    // core sends without being asked.
    ASSERT_TRUE(peer_.channels.wait([&] { return peer_.channels.deliveries_.size() >= 1; }, 60000));
    ASSERT_TRUE(eventually([&] { return peer_.messages().size() >= 3; }));
    const std::vector<uint8_t> stream = peer_.channels.stream(0);
    // Code 0 with sequence 1: the 54 bytes.
    const bytes level = {0x02, 0, 0, 0, 4, 0, 0, 0, 0x18, 0x02, 0, 0, 0, 4, 0, 0, 0, 0, 0x02, 0, 0, 0, 4, 0, 0, 0, 0,
                         0x03, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 4, 0, 0, 0, 4, 0xFF, 0, 0, 0, 0};
    // Asserted and not just expected, because the next line copies 54 bytes from the start of the
    // stream.
    ASSERT_GE(stream.size(), level.size());
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 54), level);
    const std::vector<bytes> m = peer_.messages();
    netstream_session_msg id{}, up{};
    ASSERT_EQ(netstream_session_msg_parse(m[1].data(), m[1].size(), &id), netresult_ok);
    EXPECT_EQ(id.code, netstream_msg_node_id);
    EXPECT_EQ(id.sequence, 2u);
    EXPECT_EQ(std::memcmp(id.node_id, node_id_.raw, 32), 0);
    ASSERT_EQ(netstream_session_msg_parse(m[2].data(), m[2].size(), &up), netresult_ok);
    EXPECT_EQ(up.code, netstream_msg_established);
    EXPECT_EQ(up.sequence, 3u);
    EXPECT_EQ(up.third, 1u) << "the core's key mode is 2";

    open_session();
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_peer, netstream_peer_up, 1));
    const corefix::Report r = recorder_.of(netstream_listen_peer).front();
    EXPECT_EQ(r.peer.peer_level, 4);
    EXPECT_EQ(r.peer.peer_stamp, 0x1122334455667788ull);
    EXPECT_NE(r.peer.local_stamp, 0u);
    EXPECT_EQ(r.peer.peer_key_mode, 2);

    // A second established message and an unknown code change nothing; a
    // stream-open request gets its reply as the core's fourth message.
    bytes again = head(28, 0xF000, 0, 4);
    u64(again, 0);
    end(again);
    // Its length is right, 20 + 4 + 4 = 28, and its sequence follows on, so the code is the one
    // thing about it that the core does not know.
    bytes unknown = head(28, 0x20000, 0, 5);
    u32(unknown, 7);
    u32(unknown, 9);
    end(unknown);
    const uint32_t k = static_cast<uint32_t>(peer_.session->key.key_length);
    // The body adds 2 + 4 + 4 + 32 + 4 + 4 + k to the 20 of the head, which gives 70 + k, or 102
    // for a 32-byte key.
    bytes request = head(70 + k, 0x10000, 511, 6);
    u16(request, 300);
    u32(request, 3);
    u32(request, 0x10);
    uint8_t name[32] = {};
    std::memcpy(name, "script.strm", 11);
    raw(request, 0x60, name, 32);
    // A 32-byte key goes with mode 2 and another length with mode 1; k comes from the session's
    // own key, so the request fits what was agreed.
    u32(request, k == 32 ? 2 : 1);
    u32(request, k);
    const bytes key(k, 0x3C);
    raw(request, 0x62, key.data(), k);
    end(request);
    // The request goes last on purpose. Channel 0 keeps its order, so when the reply turns up as
    // the fourth message, the two messages before it have been handled and drew no answer.
    peer_.write(again);
    peer_.write(unknown);
    peer_.write(request);
    ASSERT_TRUE(eventually([&] { return peer_.messages().size() >= 4; }));
    netstream_session_msg reply{};
    const bytes fourth = peer_.messages()[3];
    ASSERT_EQ(netstream_session_msg_parse(fourth.data(), fourth.size(), &reply), netresult_ok);
    EXPECT_EQ(reply.code, netstream_msg_open_reply);
    EXPECT_EQ(reply.sequence, 4u);
    EXPECT_EQ(reply.third, 511u);
    EXPECT_EQ(reply.requester_channel, 300);
    EXPECT_GE(reply.channel, NETSTREAM_LOW_CHANNELS);
    EXPECT_EQ(reply.key_length, k);
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_state, netstream_stream_accepted, 1));
    EXPECT_EQ(ups(), 1u);
    EXPECT_EQ(gones(), 0u);
    EXPECT_TRUE(session_exists());

    // Closing: the first ends the session, a second changes nothing more.
    bytes closing = head(28, 3, 0, 7);
    u64(closing, 0);
    end(closing);
    bytes closing2 = head(28, 3, 0, 8);
    u64(closing2, 0);
    end(closing2);
    // Both closings go out in one write, so the second follows directly behind the first in the
    // stream instead of being sent once the session has ended.
    closing.insert(closing.end(), closing2.begin(), closing2.end());
    peer_.write(closing);
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_peer, netstream_peer_gone, 1));
    // Waits half a second for a second report and expects not to get it.
    EXPECT_FALSE(recorder_.wait_count(netstream_listen_peer, netstream_peer_gone, 2, 500));
}

TEST_F(scripted_peer, APeerCannotOpenStreamsWithoutBound)
{
    peer_.start(*rig_, 1);
    open_session();
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_peer, netstream_peer_up, 1));
    const uint32_t k = static_cast<uint32_t>(peer_.session->key.key_length);
    // 16 more than the limit. With a limit of 64, 80 requests are sent, 63 streams are accepted
    // beside the service stream, and 80 - 63 = 17 are refused.
    const uint32_t requests = NETSTREAM_SESSION_STREAMS_MAX + 16;
    bytes all;
    for (uint32_t i = 0; i < requests; ++i) {
        // Sequences go on from the three opening messages. Channel number and name differ for each
        // request, so none of them repeats an earlier one and the limit is what stops them.
        bytes r = head(70 + k, 0x10000, 1, 4 + i);
        u16(r, static_cast<uint16_t>(300 + i));
        u32(r, 1); // paced: no thread, no handshake
        u32(r, 0);
        uint8_t name[32] = {};
        std::snprintf(reinterpret_cast<char*>(name), sizeof name, "flood.%u", i);
        raw(r, 0x60, name, 32);
        u32(r, k == 32 ? 2 : 1);
        u32(r, k);
        const bytes key(k, 0x3C);
        raw(r, 0x62, key.data(), k);
        end(r);
        all.insert(all.end(), r.begin(), r.end());
    }
    peer_.write(all);
    // The reference keeps the core in place while its counter is polled.
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    // The service stream and 63 peer streams; the rest ignored and counted.
    EXPECT_TRUE(eventually([&] { return core->refused_requests.load() == requests - (NETSTREAM_SESSION_STREAMS_MAX - 1); }))
        << core->refused_requests.load();
    netstream_core_release(core);
    // Reports reach the listeners through a queue, so the last acceptances
    // may be heard of after the refusals were counted.
    EXPECT_TRUE(recorder_.wait_count(netstream_listen_state, netstream_stream_accepted,
                                     NETSTREAM_SESSION_STREAMS_MAX - 1u))
        << recorder_.count(netstream_listen_state, netstream_stream_accepted);
    EXPECT_FALSE(recorder_.wait_count(netstream_listen_state, netstream_stream_accepted, NETSTREAM_SESSION_STREAMS_MAX,
                                      500))
        << "no more than 63 accepted";
    EXPECT_EQ(gones(), 0u) << "ignoring a request does not end the session";
}

// Channel-0 bytes that must end the session.
struct hostile_case {
    const char* what;
    // Builds the bytes for one round. The builders can use the fixed sequence number 4 because
    // each round opens a new session with the messages 1 to 3.
    bytes (*make)();
};

bytes bad_record_header()
{
    // The head announces 24, so one 4-byte value should follow. In its place come nine bytes, as
    // many as such a record takes with its kind and length, but of a kind that does not exist.
    bytes b = head(24, 0, 0, 4);
    b.push_back(0x77); // no such record kind
    for (int i = 0; i < 8; ++i)
        b.push_back(0);
    return b;
}
bytes shorter_than_its_code()
{
    // 20 covers the head alone and agrees with what is sent, yet code 0 needs a 4-byte value after
    // it, as open_session() writes it.
    bytes b = head(20, 0, 0, 4);
    end(b);
    return b;
}
bytes n_beyond_the_bytes()
{
    // The stated length is right, 20 + 4 + 8 = 32. The count inside the body is what lies: it says
    // 100 where 8 bytes follow.
    bytes b = head(32, 1, 0, 4);
    u32(b, 100);
    const bytes some(8, 0xAB);
    raw(b, 0x62, some.data(), 8);
    end(b);
    return b;
}
bytes k_of_24()
{
    bytes b = head(94, 0x10001, 511, 4);
    u16(b, 300);
    u16(b, 256);
    u32(b, 1);
    u32(b, 24);
    const bytes key(24, 1);
    raw(b, 0x62, key.data(), 24);
    end(b);
    return b;
}
bytes k_not_matching_its_mode()
{
    // Well formed as to size, 70 + 32 = 102. The conflict is between mode 1 and the 32-byte key,
    // which a proper request pairs with mode 2.
    bytes b = head(102, 0x10000, 511, 4);
    u16(b, 300);
    u32(b, 3);
    u32(b, 0);
    const uint8_t name[32] = {'x'};
    raw(b, 0x60, name, 32);
    u32(b, 1);
    u32(b, 32);
    const bytes key(32, 1);
    raw(b, 0x62, key.data(), 32);
    end(b);
    return b;
}
bytes length_field_disagrees()
{
    // The values add up to 20 + 8 = 28, while the head says 31.
    bytes b = head(31, 3, 0, 4);
    u64(b, 0);
    end(b);
    return b;
}
bytes above_the_message_cap()
{
    const uint32_t n = static_cast<uint32_t>(NETSTREAM_SESSION_MESSAGE_MAX);
    // The length is consistent, 20 + 4 + n, so size alone sets this message apart: with n at the
    // maximum, the head and count push the whole 24 beyond it.
    bytes b = head(24 + n, 1, 0, 4);
    u32(b, n);
    const bytes payload(n, 0x11);
    raw(b, 0x62, payload.data(), n);
    end(b);
    return b;
}

TEST_F(scripted_peer, HostileBytesEndTheSessionAndThePeerComesBack)
{
    const hostile_case cases[] = {
        {"bad record header", bad_record_header},
        {"shorter than its code needs", shorter_than_its_code},
        {"n beyond the bytes", n_beyond_the_bytes},
        {"k of 24", k_of_24},
        {"k not matching its key mode", k_not_matching_its_mode},
        {"length field disagrees", length_field_disagrees},
        {"a message above the cap", above_the_message_cap},
    };
    // The recorder's counts run on through all rounds, so round 3 waits for the third peer-up and
    // the third peer-gone report, not for the first.
    size_t round = 0;
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        peer_.start(*rig_, 1);
        open_session();
        ASSERT_TRUE(recorder_.wait_count(netstream_listen_peer, netstream_peer_up, round)) << "never came up";
        // The core may end the session before it has taken all the bytes, so a partial write is
        // accepted here.
        peer_.write(c.make(), false);
        ASSERT_TRUE(recorder_.wait_count(netstream_listen_peer, netstream_peer_gone, round)) << "the session stayed";
        // Drops the old key and the collected data, so the next round keys and connects anew. That
        // round's peer-up report is the proof that the peer can come back.
        peer_.stop();
    }
}

} // namespace
