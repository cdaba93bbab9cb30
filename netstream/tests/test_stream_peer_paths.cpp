// labels: threaded network
// Paths of the stream core the other tests leave out: a session whose
// control queue cannot write to channel 0, channel-0 data whose re-post to
// the decoders' mailbox fails, peer events of a node the core has replaced
// since, rate advice of flow streams between two cores, and blocks by tag,
// by an address entry without an address and by a node id a session learns
// after the block.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/channel.h"
#include "peer/peer_fixture.h"
#include "runtime/netmailbox.h"
#include "session_bytes.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

using peerfix::two_cores;

// Two cores, with the injected faults cleared whatever a test left.
class injected : public two_cores {
protected:
    void TearDown() override
    {
        netstream_session_fail_writes(0);
        netstream_session_fail_reposts(0);
        two_cores::TearDown();
    }
};

TEST_F(injected, ASessionWhoseControlQueueCannotWriteIsDeleted)
{
    netxid svc = named(NETSTREAM_SERVICE_STREAM);
    std::vector<uint8_t> msg(100);
    peerproto::fill_pattern(msg.data(), 0, msg.size());
    netstream_session_fail_writes(1);
    uint64_t n = msg.size();
    ASSERT_EQ(netstream_send(&peer_id_, &svc, 0, msg.data(), &n), netresult_ok) << "queued";
    EXPECT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1))
        << "the session outlived the end of its drain";
    EXPECT_EQ(netstream_session_fail_writes(0), 0u) << "the write never failed";
    // The message is not queued behind a drain that has ended: the session
    // is gone, unless the peer came back as a new one meanwhile.
    n = msg.size();
    const int32_t r = netstream_send(&peer_id_, &svc, 0, msg.data(), &n);
    if (local_.count(netstream_listen_peer, netstream_peer_up) == 1) {
        EXPECT_EQ(r, netresult_no);
        EXPECT_EQ(n, 0u);
    }
}

TEST_F(injected, ChannelZeroDataWhoseRepostFailsIsOfferedAgain)
{
    const uint64_t n = 100000;
    netstream_session_fail_reposts(3);
    peer_->send(std::string("send ") + NETSTREAM_SERVICE_STREAM + " " + std::to_string(n));
    ASSERT_TRUE(peer_has(std::string("sent ") + NETSTREAM_SERVICE_STREAM + " 0 " + std::to_string(n)));
    ASSERT_TRUE(local_.wait_data(NETSTREAM_SERVICE_STREAM, n, 15000)) << "channel-0 bytes were lost";
    EXPECT_EQ(received(NETSTREAM_SERVICE_STREAM), std::make_pair(n, uint64_t{0}));
    EXPECT_EQ(netstream_session_fail_reposts(0), 0u) << "no re-post failed";
    EXPECT_EQ(local_.count(netstream_listen_peer, netstream_peer_gone), 0u);
}

TEST_F(two_cores, FlowStreamsGiveRateAdviceToTheRateListeners)
{
    ASSERT_TRUE(local_.add({netstream_listen_rate}));
    // Option bit 0 makes the channel adaptive, bit 1 advises a bit rate
    // instead of a quality level.
    const struct {
        const char* name;
        uint32_t options;
        bool by_bit_rate;
    } rows[] = {{"rate.bits", 0x3, true}, {"rate.levels", 0x1, false}};
    for (const auto& r : rows) {
        ASSERT_EQ(open_local(netstream_channel_flow, r.name, r.options), netresult_ok);
        ASSERT_TRUE(wait_state(r.name, netstream_stream_connected)) << r.name;
    }
    const auto advised = [&](const char* name) {
        std::vector<corefix::Report> out;
        for (const corefix::Report& a : local_.of(netstream_listen_rate))
            if (netxid_compare_str(a.name.raw, name) == 0)
                out.push_back(a);
        return out;
    };
    std::atomic<bool> streaming{true};
    std::thread source([&] {
        std::vector<uint8_t> frame(20000);
        for (uint64_t k = 0; streaming.load(); ++k) {
            peerproto::fill_pattern(frame.data(), k * frame.size(), frame.size());
            for (const auto& r : rows) {
                netxid name = named(r.name);
                uint64_t n = frame.size();
                netstream_send(&peer_id_, &name, k % 30 == 0, frame.data(), &n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    const bool both = eventually([&] { return !advised("rate.bits").empty() && !advised("rate.levels").empty(); });
    streaming = false;
    source.join();
    ASSERT_TRUE(both) << "no rate advice reached the listener";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const corefix::Report& a : advised(r.name)) {
            EXPECT_EQ(std::memcmp(a.endpoint.raw, peer_id_.raw, NETXID_SIZE), 0);
            if (r.by_bit_rate) {
                EXPECT_EQ(a.code, -1) << "no quality level in bit-rate mode";
                EXPECT_GE(a.bit_rate, 1000000u);
                EXPECT_LE(a.bit_rate, 100000000u);
            } else {
                EXPECT_GE(a.code, 0);
                EXPECT_LE(a.code, 7);
                EXPECT_EQ(a.bit_rate, 0u) << "no bit rate in level mode";
            }
        }
    }
}

// One started core in a namespace of its own, its peers made by hand.

class one_core : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(1);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        node_fixture::in_ns(*rig_, 0, [&] {
            netstream_node_config c = corefix::core_config(rig_->node(0));
            ASSERT_EQ(netstream_core_create(&c), netresult_ok);
            ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok);
        });
        core_ = netstream_core_acquire();
        ASSERT_NE(core_, nullptr);
        ctx_ = {core_->table, core_->handle};
    }
    void TearDown() override
    {
        netstream_core_hold_peer_events(false);
        if (core_)
            netstream_core_release(core_);
        if (netstream_core_handle.load()) {
            if (rig_)
                node_fixture::in_ns(*rig_, 0, [&] { netstream_control(netstream_control_stop); });
            EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
        }
        rig_.reset();
    }
    static netstream_session_record keyed(const char* name, uint32_t address, uint16_t port = 0x3930,
                                          uint8_t tag_byte = 0)
    {
        netstream_session_record r{};
        r.identity.endpoint_id = named(name);
        r.identity.address = address;
        r.identity.port = port;
        r.identity.tag[5] = tag_byte;
        r.key.key_mode = 1;
        r.key.key_length = 16;
        return r;
    }
    // The node's peer events, as the node raises them.
    int32_t raise(int32_t event, const netstream_session_record& r)
    {
        if (event == netstream_peer_keyed)
            return netstream_on_node_peer(&r.identity.endpoint_id, event, 0, &r, sizeof r, &ctx_);
        return netstream_on_node_peer(&r.identity.endpoint_id, event, 0, &r.identity, sizeof r.identity, &ctx_);
    }
    // A session for r, made as mailbox 4 makes it.
    void open(const netstream_session_record& r)
    {
        netxid local = named("local");
        ASSERT_EQ(netstream_open_service_stream(core_, &local, &r.identity.endpoint_id, &r.identity.instance_id,
                                                r.identity.address, r.identity.port, r.identity.tag, &r.key, 0,
                                                nullptr),
                  netresult_ok);
    }
    bool has_session(const netstream_session_record& r)
    {
        nettable_item* it = netstream_session_find(core_, &r.identity.endpoint_id);
        if (it)
            nettable_release_reader(core_->sessions);
        return it != nullptr;
    }
    // Channel-0 bytes of r's peer, handed to the session decoders' mailbox
    // as the channel-data mailbox hands them on.
    void arrive(const netstream_session_record& r, const session_bytes::bytes& b)
    {
        netqueue_entry e{};
        e.sender = r.identity.endpoint_id;
        e.payload = b.data();
        e.length = b.size();
        ASSERT_EQ(netmailbox_post(core_->mailbox[netstream_mb_session], &e), netresult_ok);
    }

    std::unique_ptr<netrig::Rig> rig_;
    netstream_core* core_ = nullptr;
    netstream_callback_context ctx_{};
};

TEST_F(one_core, APeerKeyedBeforeAStopIsAdmittedAfterTheRestart)
{
    // The running node keys a peer; the event waits in mailbox 4 while the
    // core stops and starts again.
    const netstream_session_record before = keyed("keyed.before.stop", 0x05004D0A);
    netstream_core_hold_peer_events(true);
    ASSERT_EQ(raise(netstream_peer_keyed, before), 0);
    node_fixture::in_ns(*rig_, 0, [&] {
        ASSERT_EQ(netstream_control(netstream_control_stop), netresult_ok);
        ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok);
    });
    // The new node keys another peer behind it.
    const netstream_session_record after = keyed("keyed.after.start", 0x06004D0A);
    ASSERT_EQ(raise(netstream_peer_keyed, after), 0);
    netstream_core_hold_peer_events(false);
    // Mailbox 4 takes its events in order: once the second peer has its
    // session the first event has been handled.
    ASSERT_TRUE(eventually([&] { return has_session(after); }))
        << "an event of the running node was dropped";
    EXPECT_FALSE(has_session(before)) << "a session on the stopped node";
    EXPECT_EQ(raise(netstream_peer_added, before), 0) << "the restarted node may not admit the peer";
}

TEST_F(one_core, BlocksEndTheMatchingSessionsAndNoOthers)
{
    using namespace session_bytes;
    const netstream_session_record tagged = keyed("tagged.peer", 0x05004D0A, 0x3930, 7);
    const netstream_session_record plain = keyed("plain.peer", 0x06004D0A, 0x3931);
    const netstream_session_record banned = keyed("banned.node.peer", 0x07004D0A, 0x3932);
    const netstream_session_record other = keyed("other.node.peer", 0x08004D0A, 0x3933);
    for (const auto* r : {&tagged, &plain, &banned, &other})
        open(*r);
    const auto alive = [&] {
        std::vector<bool> out;
        for (const auto* r : {&tagged, &plain, &banned, &other})
            out.push_back(has_session(*r));
        return out;
    };
    // An address entry without an address matches no session, not every
    // session that has no node id yet.
    EXPECT_EQ(netstream_block_address(0, plain.identity.port), netresult_ok);
    EXPECT_EQ(alive(), (std::vector<bool>{true, true, true, true}));

    // A tag: its session goes, and a new peer with it is refused.
    EXPECT_EQ(netstream_block_mac(tagged.identity.tag), netresult_ok);
    EXPECT_EQ(alive(), (std::vector<bool>{false, true, true, true}));
    const netstream_session_record same_tag = keyed("same.tag.peer", 0x09004D0A, 0x3930, 7);
    EXPECT_EQ(raise(netstream_peer_added, same_tag), -1);
    EXPECT_EQ(raise(netstream_peer_added, keyed("no.tag.peer", 0x09004D0A)), 0);

    // A node id blocked before any session told it: the session whose code 2
    // names it ends; another node id is taken.
    uint8_t node[32], fine[32];
    std::memset(node, 0x4E, sizeof node);
    std::memset(fine, 0x4F, sizeof fine);
    netxid blocked{};
    std::memcpy(blocked.raw, node, 32);
    EXPECT_EQ(netstream_block_node(&blocked), netresult_ok);
    EXPECT_EQ(alive(), (std::vector<bool>{false, true, true, true})) << "no session had that node id yet";
    const auto node_id = [](const uint8_t id[32]) {
        bytes b = head(60, 2, 0, 1);
        u64(b, 0x1122334455667788ull);
        raw(b, 0x60, id, 32);
        end(b);
        return b;
    };
    arrive(banned, node_id(node));
    arrive(other, node_id(fine));
    EXPECT_TRUE(eventually([&] { return !has_session(banned); }))
        << "a blocked node id in code 2 left the session";
    EXPECT_TRUE(eventually(
        [&] {
            bool told = false;
            if (nettable_item* it = netstream_session_find(core_, &other.identity.endpoint_id)) {
                netxid id;
                netstream_session_node_id(netstream_session_of(it), &id);
                told = std::memcmp(id.raw, fine, 32) == 0;
                nettable_release_reader(core_->sessions);
            }
            return told;
        }))
        << "the other session did not take its node id";
    EXPECT_EQ(alive(), (std::vector<bool>{false, true, false, true}));
}

} // namespace
