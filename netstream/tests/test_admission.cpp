// labels: network threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "net/handshake.h"
#include "net/node_threads.h"
#include "platform/udp.h"
#include "runtime/netqueue.h"

using namespace admission_fixture;
using node_fixture::in_ns;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

bool keyed(Owner& owner)
{
    return owner.count(Event::peer, netstream_peer_keyed) > 0;
}

TEST(Admission, TwoGroupNodesFindEachOtherAndAgreeOnOneSessionKey)
{
    NODE_RIG(rig, 2);
    // Key capabilities of the two sides and the key mode they must agree on.
    // With the periodic drain of the record mailboxes an hour apart, the
    // announces, hellos and key records are taken as they arrive (each step
    // of the admission used to wait for the drain).
    struct Case {
        uint8_t cap_a;
        uint8_t cap_b;
        uint64_t mode;
        uint32_t drain_ms;
    } cases[] = {{0x3, 0x3, 2, 0}, {0x3, 0x1, 1, 0}, {0x1, 0x3, 1, 0}, {0x3, 0x3, 2, 3600000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capabilities " << int(c.cap_a) << "/" << int(c.cap_b) << ", drain "
                                        << c.drain_ms);
        Owner a_owner;
        Owner b_owner;
        netstream_node_timing timing = fast_timing();
        if (c.drain_ms)
            timing.drain_ms = c.drain_ms;
        RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing, c.cap_a);
        RigNode b(rig, 1, &b_owner, GROUP_FLAGS, timing, c.cap_b);
        ASSERT_NE(a.transport, nullptr);
        ASSERT_NE(b.transport, nullptr);
        ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }))
            << "a keyed " << keyed(a_owner) << ", b keyed " << keyed(b_owner);

        // 10.77.0.2 compares greater than 10.77.0.1: b draws the key.
        ASSERT_GT(std::memcmp(b.transport->bound_endpoint_id.raw, a.transport->bound_endpoint_id.raw, 32), 0);
        expect_one_session(a_owner, b_owner, false, c.mode);

        // Each side names the other by the endpoint id the other bound, its
        // instance id and the address its records came from.
        auto sa = first_session(a_owner);
        auto sb = first_session(b_owner);
        ASSERT_TRUE(sa && sb);
        EXPECT_EQ(netxid_compare(sa->identity.endpoint_id.raw, b.transport->bound_endpoint_id.raw), 0);
        EXPECT_EQ(netxid_compare(sb->identity.endpoint_id.raw, a.transport->bound_endpoint_id.raw), 0);
        EXPECT_EQ(netxid_compare(sa->identity.instance_id.raw, b.transport->config.instance_id.raw), 0);
        EXPECT_EQ(sa->identity.address, b.unicast().address);
        EXPECT_EQ(sa->identity.port, b.unicast().port);
        EXPECT_EQ(sb->identity.address, a.unicast().address);

        // Event 1 came before event 2 on both sides, for one peer each.
        for (Owner* o : {&a_owner, &b_owner}) {
            auto events = o->events();
            size_t added = 0;
            size_t keyed_at = 0;
            for (size_t k = 0; k < events.size(); ++k) {
                if (events[k].kind != Event::peer)
                    continue;
                if (events[k].code == netstream_peer_added && !added)
                    added = k + 1;
                if (events[k].code == netstream_peer_keyed && !keyed_at)
                    keyed_at = k + 1;
            }
            EXPECT_GT(added, 0u);
            EXPECT_GT(keyed_at, added);
            EXPECT_EQ(o->count(Event::peer, netstream_peer_failed), 0u);
        }
        EXPECT_EQ(peer_count(a.transport), 1u);
        EXPECT_EQ(peer_count(b.transport), 1u);
        // Only the side that waits for the key decrypts a key record.
        EXPECT_EQ(b.transport->handshake.rsa_private.load(), 0u);
        EXPECT_GE(a.transport->handshake.rsa_private.load(), 1u);
    }
}

TEST(Admission, ANodeThatStartsAfterTheOtherAnnouncedHearsOfItAtOnce)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    // Announces, on the group ports and direct, an hour apart: each node
    // announces once, as it starts, within the test.
    netstream_node_timing timing = fast_timing();
    timing.announce_ms = 3600000;
    timing.direct_announce_ms = 3600000;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing);
    ASSERT_NE(a.transport, nullptr);
    // a's first announce, to the eight group ports, has gone out before b
    // exists: b never hears it (a lone node sends nothing else).
    ASSERT_TRUE(wait_until([&] { return a.transport->sent_count.load() >= 8; }));
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS, timing);
    ASSERT_NE(b.transport, nullptr);
    // a hears b's first announce; its hello alone names a node b does not
    // know, so b learns of a from the announce a answers with.
    EXPECT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }))
        << "a keyed " << keyed(a_owner) << ", b keyed " << keyed(b_owner) << "; b knows "
        << nettable_count(b.transport->announced) << " announced node(s)";
    expect_one_session(a_owner, b_owner, false, 2);
}

TEST(Admission, DatagramsOfAnAdmittedPeerReachItsHookInOrderOthersDoNot)
{
    NODE_RIG(rig, 3);
    Owner a_owner;
    Owner b_owner;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_TRUE(a.transport && b.transport);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    EXPECT_EQ(netstream_node_peer_established(a.handle, &first_session(a_owner)->identity.endpoint_id), netresult_ok);
    EXPECT_EQ(netstream_node_peer_established(b.handle, &first_session(b_owner)->identity.endpoint_id), netresult_ok);

    // 40 numbered datagrams from a's transport to b's unicast port, and a
    // few from a stranger in the third namespace.
    b_owner.clear();
    netaddr4 to = b.unicast();
    for (uint8_t k = 0; k < 40; ++k) {
        uint8_t datagram[100];
        std::memset(datagram, k, sizeof datagram);
        ASSERT_EQ(netstream_transport_post(a.transport, to.address, to.port, datagram, sizeof datagram), netresult_ok);
    }
    uint64_t dropped_before = b.transport->handshake.strangers_dropped.load();
    in_ns(rig, 2, [&] {
        int fd = netplatform_udp_open(rig.node(2).address_be, 0, 0);
        ASSERT_GE(fd, 0);
        uint8_t junk[100] = {7};
        size_t sent = 0;
        for (int k = 0; k < 5; ++k)
            netplatform_udp_send(fd, junk, sizeof junk, to.address, to.port, &sent);
        netplatform_udp_close(fd);
    });
    ASSERT_TRUE(b_owner.wait_for(Event::data, 0, 40));
    ASSERT_TRUE(wait_until([&] { return b.transport->handshake.strangers_dropped.load() >= dropped_before + 5; }));

    std::vector<uint8_t> order;
    for (const Event& e : b_owner.events()) {
        if (e.kind != Event::data)
            continue;
        // Sender: a's endpoint id; type: a's address; payload: the 32-byte
        // datagram header, then the datagram.
        EXPECT_EQ(netxid_compare(e.endpoint_id.raw, a.transport->bound_endpoint_id.raw), 0);
        EXPECT_EQ(e.argument, a.unicast().address);
        ASSERT_EQ(e.record.size(), sizeof(netudp_datagram) + 100);
        netudp_datagram header;
        std::memcpy(&header, e.record.data(), sizeof header);
        EXPECT_EQ(header.address, a.unicast().address);
        EXPECT_EQ(header.port, a.unicast().port);
        EXPECT_EQ(header.length, 100u);
        order.push_back(e.record[sizeof header]);
    }
    ASSERT_EQ(order.size(), 40u) << "no datagram of the stranger reaches the hook";
    for (size_t k = 0; k < order.size(); ++k)
        EXPECT_EQ(order[k], k) << "one peer's datagrams keep their order";
}

TEST(Admission, AConnectModeNodeReachesAGivenAddress)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    const netstream_node_timing timing = fast_timing();
    RigNode a(rig, 0, &a_owner, CONNECT_FLAGS, timing);
    RigNode b(rig, 1, &b_owner, CONNECT_FLAGS, timing);
    ASSERT_TRUE(a.transport && b.transport);
    netaddr4 target = b.unicast();
    const uint64_t connect_at = nettime_mono_ms();
    ASSERT_EQ(netstream_node_connect_address(a.handle, &target), netresult_ok);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    const uint64_t keyed_at = nettime_mono_ms();

    // The node that answers the hello draws the key, whatever the addresses.
    expect_one_session(a_owner, b_owner, false, 2);
    auto sa = first_session(a_owner);
    EXPECT_EQ(sa->identity.address, target.address);
    EXPECT_EQ(sa->identity.port, target.port);
    ASSERT_TRUE(wait_until([&] {
        return node_fixture::node_of(a.handle)->connect_state.load() == netstream_connect_connected;
    }));
    // b's transport now sends to a through its first peer address.
    auto sb = first_session(b_owner);
    netaddr4 a_seen{sb->identity.address, sb->identity.port};
    EXPECT_EQ(b.transport->first_peer.load(), netstream_addr_pack(&a_seen));

    // a marks its peer established, b does not: b's key exchange with a
    // ends at its deadline with event 3; a keeps b. b's deadline is a
    // minute after it took a's hello, some time between the connect and the
    // keyed events: b's connect steps at times on either side of it show
    // where it ends, however long the admission took.
    EXPECT_EQ(netstream_node_peer_established(a.handle, &sa->identity.endpoint_id), netresult_ok);
    netstream_node* b_node = node_fixture::node_of(b.handle);
    uint64_t no_connect = 0;
    ASSERT_EQ(netstream_connect_step(b_node, connect_at + timing.connect_deadline_ms - 1, &no_connect), netresult_ok);
    EXPECT_EQ(b_owner.count(Event::peer, netstream_peer_failed), 0u) << "b gave up before its deadline";
    EXPECT_EQ(peer_count(b.transport), 1u);
    ASSERT_EQ(netstream_connect_step(b_node, keyed_at + timing.connect_deadline_ms, &no_connect), netresult_ok);
    ASSERT_TRUE(b_owner.wait_for(Event::peer, netstream_peer_failed, 1));
    EXPECT_EQ(first_failure(b_owner), record_of(a_seen));
    EXPECT_EQ(a_owner.count(Event::peer, netstream_peer_failed), 0u);
    EXPECT_EQ(peer_count(a.transport), 1u);
}

TEST(Admission, AConnectToAnAddressWhereNobodyAnswersFailsAtItsDeadline)
{
    NODE_RIG(rig, 2);
    Owner owner;
    netstream_node_timing timing = fast_timing();
    timing.connect_deadline_ms = 600;
    RigNode a(rig, 0, &owner, CONNECT_FLAGS, timing);
    ASSERT_NE(a.transport, nullptr);
    netaddr4 nobody{rig.node(1).address_be, htons(40000)};
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(netstream_node_connect_address(a.handle, &nobody), netresult_ok);
    ASSERT_TRUE(owner.wait_for(Event::peer, netstream_peer_failed, 1));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 550) << "not before the deadline";
    // At the configured deadline, not the default one: a machine ten times
    // slower still fails it well before.
    EXPECT_LT(elapsed, 10 * timing.connect_deadline_ms);
    EXPECT_LT(10 * timing.connect_deadline_ms, netstream_node_timing_resolve(nullptr).connect_deadline_ms);
    EXPECT_EQ(first_failure(owner), record_of(nobody));
    EXPECT_EQ(node_fixture::node_of(a.handle)->connect_state.load(), netstream_connect_idle);
    EXPECT_GT(a.transport->sent_count.load(), 3u) << "hellos went out until the deadline";
    // The node takes a new connect at once.
    EXPECT_EQ(netstream_node_connect_address(a.handle, &nobody), netresult_ok);
}

TEST(Admission, AStrangerThatWentAwayExpires)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    netstream_node_timing timing = fast_timing();
    timing.expiry_ms = 1000;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS, timing);
    ASSERT_TRUE(a.transport && b.transport);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    netaddr4 b_address = b.unicast();
    auto keyed_at = std::chrono::steady_clock::now();
    b.stop();

    ASSERT_TRUE(a_owner.wait_for(Event::peer, netstream_peer_failed, 1));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - keyed_at).count();
    // By the configured expiry, not the default one: a machine ten times
    // slower still sees it well before.
    EXPECT_LT(elapsed, 10 * timing.expiry_ms);
    EXPECT_LT(10 * timing.expiry_ms, netstream_node_timing_resolve(nullptr).expiry_ms);
    EXPECT_EQ(first_failure(a_owner), record_of(b_address));
    EXPECT_TRUE(wait_until([&] { return peer_count(a.transport) == 0; }));
    EXPECT_TRUE(wait_until([&] { return nettable_count(a.transport->announced) == 0; }))
        << "its announced node goes too";
}

TEST(Admission, AnEstablishedPeerNeverExpires)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    netstream_node_timing timing = fast_timing();
    timing.expiry_ms = 300;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS, timing);
    ASSERT_TRUE(a.transport && b.transport);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner); }));
    ASSERT_EQ(netstream_node_peer_established(a.handle, &first_session(a_owner)->identity.endpoint_id), netresult_ok);
    // Failures before this point are attempts a loaded machine let run out
    // before the one that keyed: only a failure of the established peer
    // counts.
    const size_t failures = a_owner.count(Event::peer, netstream_peer_failed);
    b.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(a_owner.count(Event::peer, netstream_peer_failed), failures);
    EXPECT_EQ(peer_count(a.transport), 1u);
}

// An established peer sends no hellos while it holds this node
// established: one that comes says it lost the session, unless it is a
// recording. The node asks its owner (event 5). While the owner keeps the
// session the peer stays; once the owner says it is gone, the hello admits
// the peer afresh at once with a new session key, and the peer's node stays
// announced, so that the rest of the handshake waits for no announce.
TEST(Admission, AHelloOfAnEstablishedPeerAdmitsItAfreshOnlyOnceItsSessionIsGone)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_TRUE(a.transport && b.transport);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    const netstream_session_record first = *first_session(a_owner);
    ASSERT_EQ(netstream_node_peer_established(a.handle, &first.identity.endpoint_id), netresult_ok);
    ASSERT_EQ(netstream_node_peer_established(b.handle, &first_session(b_owner)->identity.endpoint_id), netresult_ok);
    const size_t a_sessions = a_owner.count(Event::peer, netstream_peer_keyed);
    const size_t b_sessions = b_owner.count(Event::peer, netstream_peer_keyed);
    const uint64_t unknown = a.transport->handshake.unknown_groups.load();

    // b lets go of a, as of a peer gone silent: it greets a again.
    const netaddr4 a_address = a.unicast();
    nettable_item* item = netstream_peer_find(b.transport, &a_address);
    ASSERT_NE(item, nullptr);
    netstream_peer_close(b.transport, item);
    netstream_peer_release(b.transport);
    ASSERT_TRUE(wait_until([&] { return a_owner.count(Event::peer, netstream_peer_hello_again) >= 2; }))
        << "a never asked after its established peer";
    EXPECT_EQ(a_owner.count(Event::peer, netstream_peer_keyed), a_sessions) << "a kept session was replaced";
    EXPECT_EQ(a.transport->handshake.sessions_replaced.load(), 0u);
    EXPECT_EQ(peer_count(a.transport), 1u);

    // The owner has no session for it any more.
    a_owner.refuse_peer_event = netstream_peer_hello_again;
    ASSERT_TRUE(wait_until([&] {
        return a_owner.count(Event::peer, netstream_peer_keyed) > a_sessions &&
               b_owner.count(Event::peer, netstream_peer_keyed) > b_sessions;
    })) << "no new session: " << a.transport->handshake.sessions_replaced.load() << " replaced";
    EXPECT_EQ(a.transport->handshake.sessions_replaced.load(), 1u);
    EXPECT_EQ(a.transport->handshake.unknown_groups.load(), unknown) << "a dropped records of b's node";
    netstream_session_record again{};
    for (const Event& e : a_owner.events())
        if (e.kind == Event::peer && e.code == netstream_peer_keyed && e.record.size() == sizeof again)
            std::memcpy(&again, e.record.data(), sizeof again);
    EXPECT_EQ(netxid_compare(again.identity.endpoint_id.raw, first.identity.endpoint_id.raw), 0);
    EXPECT_NE(std::memcmp(again.key.key, first.key.key, first.key.key_length), 0) << "the same session key again";
    EXPECT_EQ(peer_count(a.transport), 1u);
}

TEST(Admission, TheKeyerGivesUpAfterSixteenKeyRecordSends)
{
    NODE_RIG(rig, 2);
    Owner a_owner;
    Owner b_owner;
    // a refuses every peer, so b's key records never find a peer there; a
    // still answers b's announces with hellos, which ask b to resend.
    a_owner.refuse_peer_event = netstream_peer_query;
    netstream_node_timing timing = fast_timing();
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS, timing);
    ASSERT_TRUE(a.transport && b.transport);
    ASSERT_TRUE(b_owner.wait_for(Event::peer, netstream_peer_keyed, 1));
    auto keyed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(b_owner.wait_for(Event::peer, netstream_peer_failed, 1));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - keyed_at).count();
    // 16 sends at least a resend interval apart, then the hold.
    EXPECT_GE(elapsed, 15 * timing.key_resend_ms + timing.key_hold_ms - 50);
    uint64_t received = a.transport->handshake.key_records_refused.load();
    EXPECT_GE(received, 16u);
    EXPECT_LE(received, 17u) << "no more than 16 sends before the close (one may be in flight)";
    EXPECT_EQ(a_owner.count(Event::peer, netstream_peer_added), 0u);
}

TEST(Admission, EqualEndpointIdsBothWaitAndNobodyKeys)
{
    netxid x{};
    netxid y{};
    x.raw[0] = 10;
    y.raw[0] = 10;
    EXPECT_FALSE(netstream_is_keyer(&x, &y));
    EXPECT_FALSE(netstream_is_keyer(&y, &x));
    y.raw[3] = 1; // a greater last address byte
    EXPECT_TRUE(netstream_is_keyer(&y, &x));
    EXPECT_FALSE(netstream_is_keyer(&x, &y));
    x.raw[0] = 11; // the first differing byte decides
    EXPECT_TRUE(netstream_is_keyer(&x, &y));
    EXPECT_FALSE(netstream_is_keyer(nullptr, &y));
    EXPECT_FALSE(netstream_is_keyer(&x, nullptr));
}

TEST(Admission, TheInterfaceMonitorNoticesAnAddressAddedAndRemoved)
{
    NODE_RIG(rig, 1);
    Owner owner;
    uint64_t handle = 0;
    in_ns(rig, 0, [&] {
        netstream_node_config c = node_fixture::config(&owner, CONNECT_FLAGS, 1);
        c.timing = fast_timing();
        handle = netstream_node_create(&c);
    });
    ASSERT_NE(handle, 0u);
    size_t transports = node_fixture::transports_of(handle).size();
    // The first check sets the count that later ones are compared with.
    ASSERT_TRUE(wait_until([&] { return node_fixture::node_of(handle)->iface_checks.load() > 0; }));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "add", "vmon0", "type", "veth", "peer", "name", "vmon1"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "addr", "add", "10.99.0.1/24", "dev", "vmon0"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "set", "vmon1", "up"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "set", "vmon0", "up"}));
    EXPECT_TRUE(owner.wait_for(Event::interface, netstream_iface_more, 1));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "addr", "del", "10.99.0.1/24", "dev", "vmon0"}));
    EXPECT_TRUE(owner.wait_for(Event::interface, netstream_iface_fewer, 1));
    EXPECT_EQ(owner.count(Event::interface, netstream_iface_error), 0u);
    // The transports stay as they are: the owner decides.
    EXPECT_EQ(node_fixture::transports_of(handle).size(), transports);
    rig.exec_in(0, {"ip", "link", "del", "vmon0"});
    EXPECT_EQ(netstream_node_stop(handle), netresult_ok);
}

TEST(Admission, TheMaintenanceTaskRemovesATransportWhoseGroupIdIsClaimed)
{
    NODE_RIG(rig, 1);
    Owner owner;
    RigNode a(rig, 0, &owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    netxid other{};
    other.raw[0] = 0x42;
    netspan stranger{NETXID_SIZE, other.raw};
    ASSERT_EQ(netqueue_post(a.transport->unhandled, nullptr, 0, 0, &stranger, 1), netresult_ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner.count(Event::interface, netstream_iface_closed), 0u) << "an id no transport holds changes nothing";
    netspan own{NETXID_SIZE, a.transport->node_group_id.raw};
    ASSERT_EQ(netqueue_post(a.transport->unhandled, nullptr, 0, 0, &own, 1), netresult_ok);
    EXPECT_TRUE(owner.wait_for(Event::interface, netstream_iface_closed, 1));
    EXPECT_TRUE(wait_until([&] { return node_fixture::transports_of(a.handle).empty(); }));
    a.transport = nullptr;
}

TEST(Admission, BadInputAnswersAStatus)
{
    NODE_RIG(rig, 1);
    Owner owner;
    RigNode a(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = a.transport;
    ASSERT_NE(t, nullptr);
    uint8_t body[NETPROTO_HELLO_SIZE] = {};
    netaddr4 source{rig.node(0).address_be, htons(5000)};
    netcrypto_hello_view view{};
    netcrypto_receiver rx{};

    EXPECT_EQ(netstream_transport_receiver(nullptr, &rx), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_receiver(t, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_announce(nullptr, &source, body, 32), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_announce(t, nullptr, body, 32), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_announce(t, &source, nullptr, 32), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_announce(t, &source, body, 0), netresult_refused);
    EXPECT_EQ(netstream_send_announce(nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello_bound(nullptr, &source, &source, body, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello_bound(t, nullptr, &source, body, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello_bound(t, &source, nullptr, body, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello_bound(t, &source, &source, nullptr, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello_bound(t, &source, &source, body, 0), netresult_refused);
    EXPECT_EQ(netcrypto_verify_hello(nullptr, &source, body, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello(t, nullptr, body, sizeof body), netresult_bad_argument);
    EXPECT_EQ(netcrypto_verify_hello(t, &source, body, 557), netresult_refused);
    EXPECT_EQ(netcrypto_admit_peer_bound(t, nullptr, &source, &source), netresult_bad_argument);
    EXPECT_EQ(netcrypto_admit_peer_bound(t, &view, &source, &source), netresult_bad_argument) << "no public key";
    EXPECT_EQ(netcrypto_admit_peer(nullptr, &view, &source), netresult_bad_argument);
    EXPECT_EQ(netcrypto_admit_peer(t, &view, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_build_key_record_bound(t, nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_build_key_record(nullptr, node_fixture::shared_key(), nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_key_record_bound(nullptr, &source, body, 288), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_key_record_bound(t, nullptr, body, 288), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_key_record_bound(t, &source, nullptr, 288), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_key_record_bound(t, &source, body, 287), netresult_refused);
    EXPECT_EQ(netcrypto_accept_key_record_bound(t, &source, body, 288), netresult_no) << "no peer there";
    EXPECT_EQ(netcrypto_accept_key_record(nullptr, &source, body, 288), netresult_bad_argument);
    EXPECT_EQ(netcrypto_accept_key_record(t, &source, body, 0), netresult_refused);
    EXPECT_EQ(netcrypto_accept_key_record(t, &source, body, 288), netresult_refused) << "not connecting to it";
    netstream_resend_key_records(nullptr);

    EXPECT_EQ(netstream_drain_short_records(nullptr), 0u);
    EXPECT_EQ(netstream_drain_long_records(nullptr), 0u);
    netstream_expiry_pass(nullptr, 0);
    EXPECT_EQ(netstream_send_hellos(nullptr), 0u);
    EXPECT_EQ(netstream_announce_interval(nullptr), 500u);
    EXPECT_EQ(netstream_hello_interval(nullptr), 100u);
    void* none[2] = {nullptr, nullptr};
    EXPECT_EQ(netstream_handshake_thread(none), 1u);

    uint64_t deadline = 0;
    int32_t previous = -1;
    EXPECT_EQ(netstream_connect_step(nullptr, 0, &deadline), netresult_bad_argument);
    EXPECT_EQ(netstream_connect_step(node_fixture::node_of(a.handle), 0, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_iface_check(nullptr, &previous), netresult_bad_argument);
    EXPECT_EQ(netstream_iface_check(node_fixture::node_of(a.handle), nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_maintenance_pass(nullptr), 0u);
    EXPECT_EQ(netstream_node_threads_start(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_connect_thread(none), 0u);
    EXPECT_EQ(netstream_iface_monitor_thread(none), 0u);
    EXPECT_EQ(netstream_maintenance_timer(nullptr, 0, nullptr, nullptr, none), netresult_no);
    EXPECT_EQ(netstream_maintenance_timer(nullptr, 0, nullptr, nullptr, nullptr), netresult_no);

    netstream_node_timing defaults = netstream_node_timing_resolve(nullptr);
    EXPECT_EQ(defaults.round_ms, 100u);
    EXPECT_EQ(defaults.expiry_ms, 60000u);
    EXPECT_EQ(defaults.connect_deadline_ms, 10000u);
    EXPECT_EQ(defaults.monitor_ms, 3000u);
    EXPECT_EQ(defaults.announce_ms, 0u);
}

} // namespace
