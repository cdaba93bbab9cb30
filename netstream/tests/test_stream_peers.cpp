// labels: threaded network
// Two stream cores, this process's and the peer program's, on the rig's
// bridge: sessions, streams of every type opened by either side and by both
// at once, data byte for byte, closing, shutdown, a stop, and blocks.
#include <gtest/gtest.h>

#include "net/channel.h"
#include "peer/peer_fixture.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

using peerfix::two_cores;

// The session of the peer on this side (with the core acquired for the
// look).
template <typename Fn>
void with_session(const netxid& peer, Fn fn)
{
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    nettable_item* it = netstream_session_find(core, &peer);
    ASSERT_NE(it, nullptr);
    fn(netstream_session_of(it));
    nettable_release_reader(core->sessions);
    netstream_core_release(core);
}

TEST_F(two_cores, ASessionComesUpOnceWithTheServiceStreamOnChannelZero)
{
    const auto ups = local_.of(netstream_listen_peer);
    ASSERT_EQ(ups.size(), 1u);
    const netstream_peer_state& s = ups[0].peer;
    EXPECT_EQ(s.state, netstream_peer_up);
    EXPECT_EQ(s.peer_level, 4);
    EXPECT_NE(s.peer_stamp, 0u);
    EXPECT_NE(s.local_stamp, 0u);
    EXPECT_EQ(s.peer_key_mode, 1);
    EXPECT_EQ(s.address, rig_->node(1).address_be);
    EXPECT_NE(s.port, 0);
    with_session(peer_id_, [](netstream_session* session) {
        netxid svc = named(NETSTREAM_SERVICE_STREAM);
        nettable_item* st = netstream_stream_find(session, &svc);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(netstream_stream_of(st)->local_id, 0);
        nettable_release_reader(session->streams);
    });
    ASSERT_EQ(open_local(netstream_channel_reliable, "later.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("later.strm", netstream_stream_connected));
    with_session(peer_id_, [](netstream_session* session) {
        netxid n = named("later.strm");
        nettable_item* st = netstream_stream_find(session, &n);
        ASSERT_NE(st, nullptr);
        EXPECT_GE(netstream_stream_of(st)->local_id, NETSTREAM_LOW_CHANNELS);
        nettable_release_reader(session->streams);
    });
    EXPECT_EQ(open_local(netstream_channel_reliable, NETSTREAM_SERVICE_STREAM), netresult_refused);
    EXPECT_EQ(local_.count(netstream_listen_peer, netstream_peer_up), 1u) << "the peer came up once";
}

TEST_F(two_cores, StreamsOfEveryTypeOpenedByEitherSideConnectAndCarryData)
{
    const struct {
        uint8_t type;
        const char* local;
        const char* remote;
    } rows[] = {{netstream_channel_paced, "paced.a", "paced.b"},
                {netstream_channel_flow, "flow.a", "flow.b"},
                {netstream_channel_reliable, "reliable.a", "reliable.b"}};
    for (const auto& r : rows) {
        ASSERT_EQ(open_local(r.type, r.local), netresult_ok);
        peer_->send("open " + std::to_string(r.type) + " " + r.remote);
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.local);
        ASSERT_TRUE(wait_state(r.local, netstream_stream_connected));
        ASSERT_TRUE(wait_state(r.remote, netstream_stream_connected));
        EXPECT_EQ(states_of(r.local), std::vector<int32_t>{netstream_stream_connected}) << "the opening side";
        EXPECT_EQ(states_of(r.remote), (std::vector<int32_t>{netstream_stream_accepted, netstream_stream_connected}))
            << "the answering side";
        ASSERT_TRUE(peer_has(std::string("stream 1 ") + r.local + " 1"));
    }
    // Reliable data both ways, checked byte by byte.
    const uint64_t n = 3u << 20;
    ASSERT_EQ(send_local("reliable.a", n), n);
    peer_->send(std::string("send reliable.b ") + std::to_string(n));
    ASSERT_TRUE(local_.wait_data("reliable.b", n, transfer_hang_ms)) << "waited for the peer's " << n << " bytes";
    ASSERT_TRUE(peer_wait_total("reliable.a", n));
    EXPECT_EQ(received("reliable.b"), std::make_pair(n, uint64_t{0}));
    EXPECT_EQ(peer_received("reliable.a"), std::make_pair(n, uint64_t{0}));
    // A paced message arrives whole on a clean link.
    ASSERT_EQ(send_local("paced.a", 4000), 4000u);
    EXPECT_TRUE(peer_->wait_for([](const std::string& l) { return l == "data paced.a 4000 4000 0"; }, 60000));
}

TEST_F(two_cores, BothSidesOpeningOneNameAtOnceShareOneStream)
{
    // Every peer-up does this for the binding stream.
    const struct {
        uint8_t type;
        const char* name;
    } rows[] = {{netstream_channel_paced, "both.paced"},
                {netstream_channel_flow, "both.flow"},
                {netstream_channel_reliable, "p2p.both.strm"}};
    for (const auto& r : rows) {
        peer_->send("open " + std::to_string(r.type) + " " + r.name);
        ASSERT_EQ(open_local(r.type, r.name), netresult_ok);
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(wait_state(r.name, netstream_stream_connected));
        ASSERT_TRUE(peer_has(std::string("stream 1 ") + r.name + " 1"));
    }
    with_session(peer_id_, [&](netstream_session* s) {
        EXPECT_EQ(nettable_count(s->streams), 4u) << "the service stream and one stream per name";
        for (const auto& r : rows) {
            netxid n = named(r.name);
            nettable_item* it = netstream_stream_find(s, &n);
            ASSERT_NE(it, nullptr);
            const netstream_stream* st = netstream_stream_of(it);
            EXPECT_GE(st->local_id, NETSTREAM_LOW_CHANNELS);
            // On the side whose peer-keys flag is 1 the peer's key is used,
            // and it differs from the one this side drew.
            if (s->peer_keys == 1)
                EXPECT_NE(std::memcmp(st->peer_key.key, st->own_key.key, st->own_key.key_length), 0);
            nettable_release_reader(s->streams);
        }
    });
    // Both ends encrypt with one key: data crosses both ways intact.
    const char* name = "p2p.both.strm";
    const uint64_t n = 1u << 20;
    ASSERT_EQ(send_local(name, n), n);
    peer_->send(std::string("send ") + name + " " + std::to_string(n));
    ASSERT_TRUE(local_.wait_data(name, n, transfer_hang_ms)) << "waited for the peer's " << n << " bytes";
    EXPECT_EQ(received(name), std::make_pair(n, uint64_t{0}));
    ASSERT_TRUE(peer_wait_total(name, n));
    EXPECT_EQ(peer_received(name).second, 0u);
    ASSERT_EQ(send_local("both.paced", 3000), 3000u);
    EXPECT_TRUE(peer_has("data both.paced 3000 3000 0"));
}

// The side that drew the session key starts every channel by sending a
// connect request, as an answering side at once, while its reply is still on
// its way through channel 0: the request must not find the opening side's
// channel missing and wait a handshake interval to be sent again.
TEST_F(two_cores, AStreamConnectsOnTheFirstConnectRequestWhicheverSideOpensIt)
{
    ASSERT_EQ(open_local(netstream_channel_reliable, "first.here"), netresult_ok);
    peer_->send("open 3 first.there");
    for (const char* name : {"first.here", "first.there"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(wait_state(name, netstream_stream_connected));
        ASSERT_TRUE(peer_has(std::string("stream 1 ") + name + " 1"));
    }
    struct drops {
        int peer_keys = -1;
        uint64_t unknown = 0, held = 0, unopened = 0;
    } here, there;
    with_session(peer_id_, [&](netstream_session* s) {
        netstream_demux_stats st{};
        ASSERT_EQ(netstream_manager_stats(s->manager, &st), netresult_ok);
        here = {s->peer_keys, st.unknown, st.held, st.unopened};
    });
    peer_->send("demux");
    const int at = peer_->wait_line("demux ", corefix::Recorder::report_hang_ms);
    ASSERT_GE(at, 0);
    unsigned long long u = 0, h = 0, o = 0;
    ASSERT_EQ(std::sscanf(peer_->line(at).c_str(), "demux %d %llu %llu %llu", &there.peer_keys, &u, &h, &o), 4);
    there.unknown = u;
    there.held = h;
    there.unopened = o;
    EXPECT_NE(here.peer_keys, there.peer_keys) << "one side of the session starts its channels";
    for (const drops& d : {here, there}) {
        SCOPED_TRACE(d.peer_keys ? "the side that waits for the connect requests" : "the side that sends them");
        EXPECT_EQ(d.unknown, 0u) << "a segment found no channel (" << d.unopened << " let go from the hold)";
        EXPECT_EQ(d.held, 0u) << "every channel started took what was kept for it";
    }
}

TEST_F(two_cores, ClosedComesAfterTheLastDataAndShutdownsEndStreams)
{
    ASSERT_EQ(open_local(netstream_channel_reliable, "bulk.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("bulk.strm", netstream_stream_connected));
    ASSERT_TRUE(peer_has("stream 1 bulk.strm 1"));
    const uint64_t n = 4u << 20;
    peer_->send("send bulk.strm " + std::to_string(n));
    ASSERT_GE(peer_->wait_line("sent bulk.strm 0", transfer_hang_ms), 0) << "waited for the peer to write it all";
    peer_->send("linger bulk.strm");
    // The bytes cross at the machine's speed (the peer's closing time starts
    // again at each acknowledged piece): wait for them and the close as for
    // a hang.
    ASSERT_TRUE(local_.wait_data("bulk.strm", n, transfer_hang_ms))
        << "waited for the " << n << " bytes; " << received("bulk.strm").first << " came";
    ASSERT_TRUE(wait_state("bulk.strm", netstream_stream_closed, 120000)) << "waited for the closed state";
    // Every byte was reported before the closed state.
    uint64_t before_close = 0;
    for (const corefix::Report& r : local_.reports()) {
        if (r.table == netstream_listen_state && r.code == netstream_stream_closed &&
            netxid_compare_str(r.name.raw, "bulk.strm") == 0)
            break;
        if (r.table == netstream_listen_data && netxid_compare_str(r.name.raw, "bulk.strm") == 0)
            before_close += r.bytes.size();
    }
    EXPECT_EQ(before_close, n);
    EXPECT_EQ(received("bulk.strm"), std::make_pair(n, uint64_t{0}));

    // Shutdown: close (0) ends both ends; linger (2) finishes the send side.
    ASSERT_EQ(open_local(netstream_channel_reliable, "close.strm"), netresult_ok);
    ASSERT_EQ(open_local(netstream_channel_reliable, "linger.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("close.strm", netstream_stream_connected));
    ASSERT_TRUE(wait_state("linger.strm", netstream_stream_connected));
    netxid close_name = named("close.strm"), linger_name = named("linger.strm");
    netstream_close_stream(&peer_id_, &close_name);
    netstream_close_stream(&peer_id_, &close_name); // once only
    EXPECT_TRUE(wait_state("close.strm", netstream_stream_closed));
    EXPECT_TRUE(peer_has("stream 3 close.strm 1"));
    ASSERT_EQ(send_local("linger.strm", 100000), 100000u);
    netstream_core* core = netstream_core_acquire();
    netstream_peer_stream_shutdown(core, &peer_id_, &linger_name, netstream_shutdown_linger);
    netstream_core_release(core);
    EXPECT_TRUE(wait_state("linger.strm", netstream_stream_finished));
    EXPECT_TRUE(peer_wait_total("linger.strm", 100000));
    EXPECT_EQ(peer_received("linger.strm"), std::make_pair(uint64_t{100000}, uint64_t{0}));
    // A name freed by the shutdown opens a new stream at once.
    EXPECT_EQ(open_local(netstream_channel_reliable, "close.strm"), netresult_ok);

    // Half close (1) frees the name and leaves the channel alone.
    ASSERT_EQ(open_local(netstream_channel_reliable, "half.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("half.strm", netstream_stream_connected));
    netxid half = named("half.strm");
    uint16_t first_id = 0;
    with_session(peer_id_, [&](netstream_session* s) {
        nettable_item* it = netstream_stream_find(s, &half);
        ASSERT_NE(it, nullptr);
        first_id = netstream_stream_of(it)->local_id;
        nettable_release_reader(s->streams);
    });
    core = netstream_core_acquire();
    netstream_peer_stream_shutdown(core, &peer_id_, &half, netstream_shutdown_half);
    netstream_core_release(core);
    ASSERT_EQ(open_local(netstream_channel_reliable, "half.strm"), netresult_ok);
    with_session(peer_id_, [&](netstream_session* s) {
        nettable_item* it = netstream_stream_find(s, &half);
        ASSERT_NE(it, nullptr);
        EXPECT_NE(netstream_stream_of(it)->local_id, first_id) << "a new stream under the freed name";
        nettable_release_reader(s->streams);
    });
    EXPECT_FALSE(wait_state("half.strm", netstream_stream_closed, 300)) << "half close closed the channel";

    // A stream closed before it ever connected ends without a closed state.
    ASSERT_EQ(open_local(netstream_channel_reliable, "never.strm"), netresult_ok);
    netxid never = named("never.strm");
    netstream_close_stream(&peer_id_, &never);
    EXPECT_TRUE(peer_has("stream 0 never.strm 1"));
    EXPECT_FALSE(wait_state("never.strm", netstream_stream_closed, 1500));
    EXPECT_TRUE(states_of("never.strm").empty());
}

// A sender's kept route (netstream_send_route) holds while nothing it was
// found through changes. A half close frees the name and leaves the old
// channel open: from then on the route must answer as a plain send by the
// name does, not go on sending on the channel it kept. A closed stream's
// channel is not used again either.
TEST_F(two_cores, AKeptRouteLetsGoOfANameThatWasFreedOrClosed)
{
    const std::vector<uint8_t> bytes(1000, 0x5A);
    const netshare_part part{bytes.data(), bytes.size(), nullptr};
    struct sender {
        netxid name;
        netstream_send_route route;
    };
    auto send_routed = [&](sender& s, uint64_t* n) {
        *n = bytes.size();
        return netstream_send_parts_routed(&s.route, &peer_id_, &s.name, 0, &part, 1, n);
    };
    auto send_plain = [&](sender& s, uint64_t* n) {
        *n = bytes.size();
        return netstream_send_parts(&peer_id_, &s.name, 0, &part, 1, n);
    };
    // The open channel the name leads to now, looked up afresh; 0: none.
    auto channel_now = [&](const sender& s) {
        uint64_t h = 0;
        uint32_t type = 0;
        with_session(peer_id_, [&](netstream_session* session) {
            if (nettable_item* it = netstream_stream_find(session, &s.name)) {
                if (netstream_session_channel_handle(session, netstream_stream_of(it)->local_id, &h, &type) !=
                    netresult_ok)
                    h = 0;
                nettable_release_reader(session->streams);
            }
        });
        return h;
    };
    auto open_and_send = [&](sender& s, const char* name) {
        s.name = named(name);
        s.route = {};
        ASSERT_EQ(open_local(netstream_channel_reliable, name), netresult_ok);
        ASSERT_TRUE(wait_state(name, netstream_stream_connected));
        uint64_t n = 0;
        ASSERT_EQ(send_routed(s, &n), netresult_ok);
        EXPECT_EQ(n, bytes.size());
        ASSERT_NE(s.route.channel, 0u);
        EXPECT_EQ(s.route.channel, channel_now(s));
        const uint64_t kept = s.route.channel;
        ASSERT_EQ(send_routed(s, &n), netresult_ok);
        EXPECT_EQ(s.route.channel, kept) << "kept while nothing changed";
        ASSERT_TRUE(peer_wait_total(name, 2 * bytes.size()));
    };

    sender freed;
    ASSERT_NO_FATAL_FAILURE(open_and_send(freed, "freed.strm"));
    const uint64_t old_channel = freed.route.channel;
    netstream_core* core = netstream_core_acquire();
    netstream_peer_stream_shutdown(core, &peer_id_, &freed.name, netstream_shutdown_half);
    netstream_core_release(core);
    netstream_channel* old = netstream_channel_acquire(old_channel);
    ASSERT_NE(old, nullptr) << "the half-closed stream's channel is still there to be misused";
    netstream_channel_release(old);
    uint64_t plain = 0, routed = 0;
    const int32_t plain_answer = send_plain(freed, &plain);
    EXPECT_EQ(plain_answer, netresult_no) << "the name leads nowhere";
    EXPECT_EQ(send_routed(freed, &routed), plain_answer);
    EXPECT_EQ(routed, plain);
    EXPECT_EQ(freed.route.channel, 0u) << "nothing kept of a freed name";

    sender closed;
    ASSERT_NO_FATAL_FAILURE(open_and_send(closed, "closed.strm"));
    netstream_close_stream(&peer_id_, &closed.name);
    ASSERT_TRUE(wait_state("closed.strm", netstream_stream_closed));
    ASSERT_TRUE(eventually([&] { return channel_now(closed) == 0; })) << "the closed stream's channel let go";
    EXPECT_EQ(send_routed(closed, &routed), send_plain(closed, &plain));
    EXPECT_EQ(routed, plain);
    EXPECT_EQ(closed.route.channel, 0u) << "nothing kept of a closed stream";
}

TEST_F(two_cores, ServiceStreamMessagesAreCappedWellBelowThePool)
{
    netxid svc = named(NETSTREAM_SERVICE_STREAM);
    std::vector<uint8_t> msg(100);
    peerproto::fill_pattern(msg.data(), 0, msg.size());
    uint64_t n = msg.size();
    ASSERT_EQ(netstream_send(&peer_id_, &svc, 0, msg.data(), &n), netresult_ok);
    EXPECT_EQ(n, 100u);
    EXPECT_TRUE(peer_has("data p2p.svc.strm 100 100 0"));
    // Lengths past the cap, 4 GiB and beyond included, are refused whole.
    for (uint64_t big : {uint64_t{NETSTREAM_SESSION_MESSAGE_MAX - 23}, uint64_t{(1ull << 32) + 100}}) {
        n = big;
        EXPECT_EQ(netstream_send(&peer_id_, &svc, 0, msg.data(), &n), netresult_bad_argument) << big;
        EXPECT_EQ(n, 0u);
    }
    std::vector<uint8_t> largest(NETSTREAM_SESSION_MESSAGE_MAX - 24);
    peerproto::fill_pattern(largest.data(), 100, largest.size());
    n = largest.size();
    ASSERT_EQ(netstream_send(&peer_id_, &svc, 0, largest.data(), &n), netresult_ok);
    EXPECT_TRUE(peer_wait_total(NETSTREAM_SERVICE_STREAM, 100 + largest.size()));
    EXPECT_EQ(peer_received(NETSTREAM_SERVICE_STREAM).second, 0u);
}

TEST_F(two_cores, ByteTotalsAddUpToWhatWasSent)
{
    // Option bits 6 and 7 become the channel's delivered and acknowledged
    // reports (0x80, 0x100).
    ASSERT_TRUE(local_.add({netstream_listen_bytes}));
    ASSERT_EQ(open_local(netstream_channel_reliable, "count.strm", 0xC0), netresult_ok);
    ASSERT_TRUE(wait_state("count.strm", netstream_stream_connected));
    const uint64_t n = 1u << 20;
    ASSERT_EQ(send_local("count.strm", n), n);
    EXPECT_TRUE(local_.wait(
        [&](const std::vector<corefix::Report>& rs) {
            for (const corefix::Report& r : rs)
                if (r.table == netstream_listen_bytes && netxid_compare_str(r.name.raw, "count.strm") == 0 &&
                    r.acked == n)
                    return true;
            return false;
        },
        20000))
        << "the acknowledged total never reached what was sent";
    uint64_t last = 0;
    for (const corefix::Report& r : local_.of(netstream_listen_bytes)) {
        EXPECT_GE(r.acked, last) << "totals only grow";
        EXPECT_LE(r.acked, n);
        last = r.acked;
    }
}

TEST_F(two_cores, AFlowStreamCarriesThirtyFramesASecond)
{
    ASSERT_EQ(open_local(netstream_channel_flow, "video.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("video.strm", netstream_stream_connected));
    ASSERT_TRUE(peer_has("stream 1 video.strm 1"));
    const int frames = 45;
    const uint64_t size = 24000;
    peer_->send("frames video.strm " + std::to_string(frames) + " " + std::to_string(size) + " 30");
    ASSERT_GE(peer_->wait_line("frames video.strm", transfer_hang_ms), 0);
    // However late a busy machine runs the receiver: a deadline for a hang.
    ASSERT_TRUE(local_.wait_data("video.strm", frames * size, transfer_hang_ms))
        << "waited for the peer's " << frames << " frames of " << size << " bytes";
    size_t whole = 0;
    for (const corefix::Report& r : local_.of(netstream_listen_data)) {
        if (netxid_compare_str(r.name.raw, "video.strm") != 0)
            continue;
        EXPECT_EQ(r.bytes.size(), size) << "a frame is delivered whole";
        EXPECT_EQ(peerproto::pattern_mismatches(r.bytes.data(), 0, r.bytes.size()), 0u);
        ++whole;
    }
    EXPECT_EQ(whole, static_cast<size_t>(frames));
}

// What this side's node did with the peer's records, for a failure message.
std::string local_handshake()
{
    std::string out;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return "no core";
    for (netstream_transport* t : node_fixture::transports_of(core->node.load())) {
        uint32_t peers = 0;
        uint32_t strangers = 0;
        netstream_peer_counts(t, &peers, &strangers);
        const netstream_handshake_counters& h = t->handshake;
        out += "; transport " + std::string(t->adapter.id) + ": peers " + std::to_string(peers) + " (" +
               std::to_string(strangers) + " strangers), hellos " + std::to_string(h.hellos_accepted.load()) + "/" +
               std::to_string(h.hellos_refused.load()) + " refused, identities refused " +
               std::to_string(h.identities_refused.load()) + ", key records " +
               std::to_string(h.key_records_accepted.load()) + "/" + std::to_string(h.key_records_refused.load()) +
               " refused/" + std::to_string(h.key_records_replayed.load()) + " replayed, limited " +
               std::to_string(h.rate_limited.load()) + ", unknown groups " + std::to_string(h.unknown_groups.load());
    }
    netstream_core_release(core);
    return out;
}

TEST_F(two_cores, AStopReportsThePeerGoneAndAStartBringsItBack)
{
    ASSERT_EQ(open_local(netstream_channel_reliable, "kept.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("kept.strm", netstream_stream_connected));
    node_fixture::in_ns(*rig_, 0, [&] { ASSERT_EQ(netstream_control(netstream_control_stop), netresult_ok); });
    ASSERT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1));
    // The peer is reported gone before anything of its streams.
    bool gone_seen = false;
    for (const corefix::Report& r : local_.reports()) {
        gone_seen = gone_seen || (r.table == netstream_listen_peer && r.code == netstream_peer_gone);
        if (r.table == netstream_listen_state && r.code == netstream_stream_closed)
            EXPECT_TRUE(gone_seen) << "a stream closed before its peer was reported gone";
    }
    node_fixture::in_ns(*rig_, 0, [&] { ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok); });
    // Well before the peer's old channel 0 could give up (30 s): nothing of
    // the stopped node stands in the way of the new session.
    EXPECT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_up, 2, 25000))
        << "the peer was not admitted again after the restart" << local_handshake();
}

TEST_F(two_cores, ABlockedAddressEndsTheSessionAndRefusesAdmission)
{
    EXPECT_EQ(netstream_block_address(rig_->node(1).address_be, 0), netresult_ok);
    ASSERT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1));
    EXPECT_FALSE(local_.wait_count(netstream_listen_peer, netstream_peer_up, 2, 2000)) << "admitted although blocked";
}

TEST_F(two_cores, ABlockedNodeIdEndsTheSession)
{
    netxid node{};
    with_session(peer_id_, [&](netstream_session* s) { netstream_session_node_id(s, &node); });
    ASSERT_FALSE(netxid_is_empty(node.raw));
    EXPECT_EQ(netstream_block_node(&node), netresult_ok);
    ASSERT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1));
    EXPECT_FALSE(local_.wait_count(netstream_listen_peer, netstream_peer_up, 2, 2000));
}

} // namespace

// A session's silence is read on the boot-time clock, which also counts a
// sleep of the machine while the monotonic clock stands still. Here the
// boot-time clock is moved past the silence limit and the monotonic one is
// not: the session shows that silence, and a hello of its peer (node peer
// event 5, as the node raises it) finds it gone and replaced. The same hello
// before the move ends nothing, whatever the peer sends: a recording could
// be played.
TEST_F(two_cores, ASessionSilentOnTheBootTimeClockIsGoneAtItsPeersHelloThoughTheMonotonicClockStoodStill)
{
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    const netstream_callback_context context{core->table, core->handle};
    netstream_core_release(core);
    netstream_peer_identity identity{};
    identity.endpoint_id = peer_id_;
    const auto hello_again = [&] {
        return netstream_on_node_peer(&peer_id_, netstream_peer_hello_again, 0, &identity, sizeof identity, &context);
    };
    struct boot_clock_back {
        ~boot_clock_back() { nettime_boot_advance_for_test(0); }
    } back;

    uint64_t silence = 0;
    ASSERT_EQ(netstream_session_silence_ms(&peer_id_, &silence), netresult_ok);
    ASSERT_LT(silence, NETSTREAM_SESSION_SILENT_MS);
    EXPECT_EQ(hello_again(), 0) << "a hello alone ended a session heard a moment ago";
    EXPECT_EQ(netstream_session_silence_ms(&peer_id_, &silence), netresult_ok) << "the session went";

    const uint64_t mono = nettime_mono_ms();
    nettime_boot_advance_for_test(NETSTREAM_SESSION_SILENT_MS + 5000);
    ASSERT_EQ(netstream_session_silence_ms(&peer_id_, &silence), netresult_ok);
    const uint64_t mono_moved = nettime_mono_ms() - mono;
    EXPECT_GT(silence, NETSTREAM_SESSION_SILENT_MS + mono_moved) << "the session's silence is not on the boot-time clock";
    EXPECT_LT(mono_moved, NETSTREAM_SESSION_SILENT_MS);

    EXPECT_EQ(hello_again(), 1) << "the hello of a peer silent past the limit did not find its session gone";
    ASSERT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1));
    for (const corefix::Report& r : local_.reports())
        if (r.table == netstream_listen_peer && r.code == netstream_peer_gone)
            EXPECT_EQ(r.peer.replaced, 1) << "the peer meets this node again: its gone report says so";
}
