// labels: threaded network
// Two nodes in two network namespaces find each other, agree on a session
// key, and carry a reliable and a paced stream over real UDP through one
// channel manager on each side: the node hands each peer's datagrams to the
// demultiplexer, the channels send through the node's transport.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "manager_fixture.h"
#include "net/node.h"
#include "net/transport.h"

namespace {

// One node with the part of the stream core that a channel manager needs:
// the session the node keyed, a manager made from it, the node's datagrams
// routed to that manager, the channels' datagrams sent through the node.
struct side {
    const char* name = "";
    std::atomic<uint64_t> node{0};
    std::atomic<uint64_t> manager{0};
    std::atomic<uint64_t> foreign{0}; // datagrams from another sender than the session's peer
    std::mutex lock;
    std::condition_variable changed;
    std::optional<netstream_session_record> session;
    mgrfix::owner channels;

    side()
    {
        channels.wire = [this](uint16_t, const netqueue_entry* d, uint64_t n) {
            const netstream_callback_context ctx{netstream_node_table(), node.load()};
            if (ctx.handle)
                netstream_transport_send(d, n, &ctx);
        };
    }

    static side* self(const netstream_callback_context* ctx) { return reinterpret_cast<side*>(ctx->handle); }
    static int32_t on_interface(const netxid*, int32_t, const void*, uint64_t, const netstream_callback_context*)
    {
        return 0;
    }
    static int32_t on_peer(const netxid*, int32_t event, uint32_t, const void* record, uint64_t length,
                           const netstream_callback_context* ctx)
    {
        side* s = self(ctx);
        if (event == netstream_peer_keyed && length == sizeof(netstream_session_record)) {
            std::lock_guard<std::mutex> hold(s->lock);
            if (!s->session) {
                s->session.emplace();
                std::memcpy(&*s->session, record, sizeof(netstream_session_record));
            }
            s->changed.notify_all();
        }
        return 0;
    }
    static int32_t on_data(const netxid*, const netqueue_entry* batch, uint64_t count,
                           const netstream_callback_context* ctx)
    {
        side* s = self(ctx);
        const uint64_t m = s->manager.load();
        if (!m)
            return 0; // no session yet: the peer sends again
        {
            std::lock_guard<std::mutex> hold(s->lock);
            for (uint64_t i = 0; i < count; ++i)
                if (std::memcmp(batch[i].sender.raw, s->session->identity.endpoint_id.raw, NETXID_SIZE) != 0)
                    s->foreign++;
        }
        netstream_demux(m, batch, count);
        return 0;
    }

    bool wait_session(int ms)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return session.has_value(); });
    }
    netstream_session_record the_session()
    {
        std::lock_guard<std::mutex> hold(lock);
        return *session;
    }
};

class manager_netns : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(services_.start()); }
    void TearDown() override
    {
        for (side& s : sides_) {
            uint64_t m = s.manager.exchange(0);
            const uint64_t gone = m;
            netstream_manager_drop(&m);
            if (gone) {
                EXPECT_EQ(nethandle_wait_gone(netstream_manager_table(), gone), netresult_ok);
            }
        }
        for (uint64_t ch : channels_)
            EXPECT_EQ(nethandle_wait_gone(netstream_channel_table(), ch), netresult_ok);
        for (side& s : sides_) {
            const uint64_t n = s.node.exchange(0);
            if (n) {
                EXPECT_EQ(netstream_node_stop(n), netresult_ok);
            }
        }
        services_.stop();
    }

    // Starts the node of side i inside rig node i, on its veth0, in group mode.
    void start_node(const netrig::Rig& rig, int i)
    {
        node_fixture::in_ns(rig, i, [&] {
            netstream_node_config c =
                node_fixture::veth_config(nullptr, rig.node(i), admission_fixture::GROUP_FLAGS);
            c.timing = admission_fixture::fast_timing();
            c.on_interface = side::on_interface;
            c.on_peer = side::on_peer;
            c.on_data = side::on_data;
            c.context = {nullptr, reinterpret_cast<uint64_t>(&sides_[i])};
            sides_[i].node = netstream_node_create(&c);
        });
        ASSERT_NE(sides_[i].node.load(), 0u) << "no node in " << rig.node(i).ns;
    }

    // What the stream core does once a peer is keyed: a manager under the
    // session key, addressed to where the peer's record came from.
    void make_manager(int i)
    {
        side& s = sides_[i];
        const netstream_session_record r = s.the_session();
        netstream_manager_desc d = s.channels.desc(r.key, s.name, sides_[1 - i].name);
        d.peer_address = r.identity.address;
        d.peer_port = r.identity.port;
        const uint64_t m = netstream_manager_create(&d);
        ASSERT_NE(m, 0u);
        s.manager = m;
    }

    // The open channel of side i with that id (remembered, so that teardown
    // waits until it is gone).
    uint64_t channel_of(int i, uint16_t id)
    {
        netstream_manager* m = netstream_manager_acquire(sides_[i].manager.load());
        EXPECT_NE(m, nullptr);
        nettable* t = netstream_manager_channels(m, id);
        netstream_channel_slot* s = netstream_channel_lookup(t, id, 1);
        uint64_t h = 0;
        if (s) {
            h = s->channel.load();
            nettable_release_reader(t);
        }
        netstream_manager_release(m);
        if (h)
            channels_.push_back(h);
        return h;
    }

    mgrfix::services services_;
    side sides_[2];
    std::vector<uint64_t> channels_;
};

TEST_F(manager_netns, TwoNodesCarryStreamsThroughTheirChannelManagers)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(2);
    ASSERT_TRUE(node_fixture::rig_up(rig));
    sides_[0].name = "node.a";
    sides_[1].name = "node.b";
    start_node(rig, 0);
    start_node(rig, 1);
    ASSERT_TRUE(sides_[0].wait_session(60000)) << "node a never keyed a peer";
    ASSERT_TRUE(sides_[1].wait_session(60000)) << "node b never keyed a peer";
    const netstream_session_record ra = sides_[0].the_session(), rb = sides_[1].the_session();
    ASSERT_EQ(ra.key.key_length, rb.key.key_length);
    ASSERT_EQ(std::memcmp(ra.key.key, rb.key.key, ra.key.key_length), 0) << "one session key on both sides";
    EXPECT_EQ(ra.identity.address, rig.node(1).address_be);
    EXPECT_EQ(rb.identity.address, rig.node(0).address_be);
    make_manager(0);
    make_manager(1);

    // Channel 0 (reliable, a opens it) and channel 256 (paced, from b to a),
    // each stream with a key of its own.
    const netstream_key_block reliable_key = mgrfix::key_block(0x31, 2), paced_key = mgrfix::key_block(0x52);
    for (side& s : sides_) {
        uint16_t id = 0xFFFF;
        ASSERT_EQ(netstream_channel_alloc(s.manager, netstream_channel_reliable, nullptr, &id, 1), netresult_ok);
        ASSERT_EQ(id, 0);
        ASSERT_EQ(netstream_channel_alloc(s.manager, netstream_channel_paced, nullptr, &id, 0), netresult_ok);
        ASSERT_EQ(id, 256);
    }
    netstream_channel_open_args reliable = mgrfix::open_args(0, 0, &reliable_key);
    netstream_channel_open_args paced = mgrfix::open_args(256, 256, &paced_key);
    ASSERT_EQ(netstream_channel_open(sides_[1].manager, &reliable), netresult_ok);
    ASSERT_EQ(netstream_channel_open(sides_[1].manager, &paced), netresult_ok);
    ASSERT_EQ(netstream_channel_open(sides_[0].manager, &paced), netresult_ok);
    ASSERT_EQ(netstream_channel_open_active(sides_[0].manager, &reliable), netresult_ok);
    ASSERT_TRUE(sides_[0].channels.wait_event(0, netstream_channel_connected, 10000));
    ASSERT_TRUE(sides_[1].channels.wait_event(0, netstream_channel_connected, 10000));
    // As the stream core does once channel 0 is up: the peers stay.
    EXPECT_EQ(netstream_node_peer_established(sides_[0].node, &ra.identity.endpoint_id), netresult_ok);
    EXPECT_EQ(netstream_node_peer_established(sides_[1].node, &rb.identity.endpoint_id), netresult_ok);

    std::vector<uint8_t> bulk(1 << 20);
    for (size_t i = 0; i < bulk.size(); ++i)
        bulk[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    const uint64_t writer = channel_of(0, 0);
    const uint64_t talker = channel_of(1, 256);
    channel_of(1, 0);
    channel_of(0, 256);
    ASSERT_NE(writer, 0u);
    ASSERT_NE(talker, 0u);
    for (int i = 0; i < 10; ++i) {
        const std::string text = "from b " + std::to_string(i);
        uint64_t n = text.size();
        ASSERT_EQ(netstream_channel_send(talker, netstream_channel_paced, 0, text.data(), &n), netresult_ok);
    }
    size_t sent = 0;
    const uint64_t deadline = nettime_mono_ms() + 20000;
    while (sent < bulk.size()) {
        uint64_t n = std::min<size_t>(32768, bulk.size() - sent);
        if (netstream_channel_send(writer, netstream_channel_reliable, 0, bulk.data() + sent, &n) == netresult_ok)
            sent += n;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LT(nettime_mono_ms(), deadline) << "stuck after " << sent << " bytes";
    }
    ASSERT_TRUE(sides_[1].channels.wait_bytes(0, bulk.size(), 20000));
    EXPECT_EQ(sides_[1].channels.stream(0), bulk);
    ASSERT_TRUE(sides_[0].channels.wait(
        [&] {
            size_t n = 0;
            for (const auto& d : sides_[0].channels.deliveries_)
                n += d.channel == 256;
            return n == 10;
        },
        5000));
    std::vector<std::string> heard;
    for (const auto& d : sides_[0].channels.deliveries())
        if (d.channel == 256)
            heard.emplace_back(d.bytes.begin(), d.bytes.end());
    EXPECT_EQ(heard.front(), "from b 0");
    EXPECT_EQ(heard.back(), "from b 9");

    for (side& s : sides_) {
        // Counted as a batch comes in and again as it is sorted out: read at
        // a moment between batches (the last acknowledgements may still be
        // arriving).
        netstream_demux_stats st{};
        EXPECT_TRUE(mgrfix::settled_stats(s.manager, &st)) << s.name;
        EXPECT_GT(st.posted, 0u) << s.name;
        EXPECT_EQ(st.malformed + st.mismatch + st.refused, 0u) << s.name << ": only segments of this peer came";
        EXPECT_EQ(st.received, st.posted + st.unknown) << s.name << ": the rest arrived before a channel was open";
        EXPECT_EQ(s.foreign.load(), 0u) << s.name;
    }
}

} // namespace
