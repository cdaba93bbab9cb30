// labels: network threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <thread>
#include <vector>

#include "node_fixture.h"

using namespace node_fixture;

namespace {

// googletest takes ownership of the environment and runs its set-up before the first test.
// Registering it from this initializer gets that done before main starts the tests.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);




// The handle is written by the lambda and read once in_ns is back, so in_ns has to finish the call
// before it returns. A handle of 0 means that no node was created.
uint64_t create_in(const netrig::Rig& rig, int i, const netstream_node_config& c)
{
    uint64_t handle = 0;
    in_ns(rig, i, [&] { handle = netstream_node_create(&c); });
    return handle;
}

// A group-mode node on node i's veth0 (one transport), stopped at the end.
struct VethNode {
    // Stays 0 when creation fails; transport is then null too, so a test that asserts on either
    // one stops before it uses the node.
    uint64_t handle = 0;
    netstream_transport* transport = nullptr;
    VethNode(const netrig::Rig& rig, int i, Owner* owner, uint32_t flags)
    {
        // The node is created inside the namespace that holds its veth0; the transport is looked
        // up afterwards, from outside, by veth0's address.
        in_ns(rig, i, [&] {
            netstream_node_config c = veth_config(owner, rig.node(i), flags);
            handle = netstream_node_create(&c);
        });
        if (handle)
            transport = transport_at(handle, rig.node(i).address_be);
    }
    ~VethNode()
    {
        // A zero handle is skipped because stopping handle 0 answers netresult_bad_argument and
        // would fail the expectation. The tests declare their Owner before this guard, so the
        // owner is still alive while the node stops and reports its interfaces closed.
        if (handle) {
            EXPECT_EQ(netstream_node_stop(handle), netresult_ok);
        }
    }
};

uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The port passed to netaddr4_make is a filler, as only the address part is kept.
    return netaddr4_make(a, b, c, d, 0).address;
}

TEST(NodeConfig, ConfigurationsThatCannotMakeANodeAreRefused)
{
    struct Case {
        const char* what;
        uint32_t flags;
        uint16_t base;
        uint16_t unicast;
        int32_t adapter_index;
        bool valid;
    };
    // Several rows sit on either side of an edge: port 1024 is the lowest accepted and 1023 is
    // refused, and -1 stands for no adapter index while -2 is an error. A group base of 65530 is
    // itself a valid port number, but the ports counted up from it would pass 65535.
    const Case cases[] = {
        {"group mode", GROUP_FLAGS, 60149, 0, -1, true},
        {"connect mode, port 1024", CONNECT_FLAGS, 0, 1024, -1, true},
        {"group mode, base 1024", GROUP_FLAGS, 1024, 0, -1, true},
        {"both modes", GROUP_FLAGS | NETSTREAM_NODE_CONNECT, 60149, 0, -1, false},
        {"neither mode", NETSTREAM_NODE_ADMIT_HELLO, 60149, 0, -1, false},
        {"no admission", NETSTREAM_NODE_GROUP, 60149, 0, -1, false},
        {"group base 1023", GROUP_FLAGS, 1023, 0, -1, false},
        {"group ports beyond 65535", GROUP_FLAGS, 65530, 0, -1, false},
        {"unicast port 1023", CONNECT_FLAGS, 0, 1023, -1, false},
        {"adapter index -2", GROUP_FLAGS, 60149, 0, -2, false},
        {"unknown flag", GROUP_FLAGS | 0x40, 60149, 0, -1, false},
    };
    for (const Case& c : cases) {
        netstream_node_config cfg = config(nullptr, c.flags);
        cfg.group_base_port = c.base;
        cfg.unicast_port = c.unicast;
        cfg.adapter_index = c.adapter_index;
        // The check and the creation must agree: a configuration that the check refuses must also
        // give handle 0. Valid rows are only checked, not created, so this test needs no network
        // namespace.
        EXPECT_EQ(netstream_node_config_check(&cfg) == netresult_ok, c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(netstream_node_create(&cfg), 0u) << c.what; // refused before anything opens
        }
    }
    EXPECT_EQ(netstream_node_config_check(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_node_create(nullptr), 0u);
}

TEST(NodeConfig, RequiredFlagsAndAdapterSelection)
{
    netstream_node_config c = config(nullptr, GROUP_FLAGS);
    // Group mode adds 64 to the base value 13. Setting an adapter index adds 32 instead, giving 13
    // | 32 = 45 in connect mode.
    EXPECT_EQ(netstream_node_required_flags(&c), 13u | 64u);
    c.flags = CONNECT_FLAGS;
    EXPECT_EQ(netstream_node_required_flags(&c), 13u);
    c.adapter_index = 2;
    EXPECT_EQ(netstream_node_required_flags(&c), 45u);
    // The index goes back to -1 so that the next two results depend on the adapter records alone:
    // an identifier by itself leaves 13, and the loopback flag on that record brings the 32 back.
    c.adapter_index = -1;
    std::strcpy(c.adapters[3].id, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(netstream_node_required_flags(&c), 13u);
    c.adapters[3].flags = NETHOST_ADAPTER_LOOPBACK;
    EXPECT_EQ(netstream_node_required_flags(&c), 45u);

    struct Case {
        const char* what;
        int32_t adapter_index;
        const char* configured; // identifier of a configured record, or nullptr
        int32_t position;
        const char* id;
        bool selected;
    };
    // Identifiers match by prefix in one direction. A short "AAAA" is accepted against a
    // configured "AAAABBBB", but "AAAABBBB" is not accepted against a configured "AAAA". With an
    // index set, the position decides.
    const Case cases[] = {
        {"no index, no identifiers: every adapter", -1, nullptr, 5, "AAAA", true},
        {"index 2 selects position 2", 2, nullptr, 2, "AAAA", true},
        {"index 2 rejects position 1", 2, nullptr, 1, "AAAA", false},
        {"identifier equal", -1, "AAAABBBB", 0, "AAAABBBB", true},
        {"identifier is the start of the configured one", -1, "AAAABBBB", 0, "AAAA", true},
        {"identifier differs", -1, "AAAABBBB", 0, "AAAC", false},
        {"identifier longer than the configured one", -1, "AAAA", 0, "AAAABBBB", false},
        {"empty identifier", -1, "AAAA", 0, "", false},
    };
    for (const Case& k : cases) {
        netstream_node_config s = config(nullptr, GROUP_FLAGS);
        s.adapter_index = k.adapter_index;
        // The identifier goes into record 7 while the adapter is at position 0, so a match shows
        // that the records are searched and that the slot need not equal the position.
        if (k.configured)
            std::strcpy(s.adapters[7].id, k.configured);
        EXPECT_EQ(netstream_adapter_selected(&s, k.position, k.id), k.selected) << k.what;
    }
    EXPECT_FALSE(netstream_adapter_selected(nullptr, 0, "A"));
    EXPECT_FALSE(netstream_adapter_selected(&c, 0, nullptr));
}

TEST(Node, ListedInterfacesGetOneTransportEach)
{
    NODE_RIG(rig, 1);
    struct Case {
        const char* what;
        uint32_t flags;
        int32_t adapter_index;
        size_t transports; // 0: no node
    };
    // The namespace has lo and veth0; connect mode adds the any-interface
    // transport; an adapter index restricts the node to loopbacks.
    const Case cases[] = {
        {"group mode: lo and veth0", GROUP_FLAGS, -1, 2},
        {"connect mode: lo, veth0 and any", CONNECT_FLAGS, -1, 3},
        {"adapter index 0: lo", GROUP_FLAGS, 0, 1},
        {"adapter index 2: the list is shorter", GROUP_FLAGS, 2, 0},
    };
    for (const Case& c : cases) {
        Owner owner;
        netstream_node_config cfg = config(&owner, c.flags);
        cfg.adapter_index = c.adapter_index;
        uint64_t node = create_in(rig, 0, cfg);
        // lo and veth0 take positions 0 and 1, so index 2 selects nothing. Creation then fails
        // outright instead of giving a node without transports, and no interface may have been
        // reported as opened.
        if (c.transports == 0) {
            EXPECT_EQ(node, 0u) << c.what;
            EXPECT_EQ(owner.count(Event::interface, netstream_iface_opened), 0u) << c.what;
            continue;
        }
        ASSERT_NE(node, 0u) << c.what;
        EXPECT_EQ(transports_of(node).size(), c.transports) << c.what;
        EXPECT_EQ(owner.count(Event::interface, netstream_iface_opened), c.transports) << c.what;
        // Index 0 leaves lo alone, so veth0's address would not be found and the loopback address
        // is looked up instead.
        if (c.adapter_index == 0)
            EXPECT_NE(transport_at(node, htonl(INADDR_LOOPBACK)), nullptr) << c.what;
        else
            EXPECT_NE(transport_at(node, rig.node(0).address_be), nullptr) << c.what;
        netstream_node* n = node_of(node);
        ASSERT_NE(n, nullptr);
        // A non-null answer holds the transports table for reading and has to be paired with the
        // release below. A null answer takes no hold, which is why the release sits inside the if.
        netstream_transport* any = netstream_transport_any(n);
        EXPECT_EQ(any != nullptr, (c.flags & NETSTREAM_NODE_CONNECT) != 0) << c.what;
        if (any) {
            // Address 0 is the any address, but the transport still has to record a real port, so
            // that one may not be 0.
            EXPECT_EQ(any->adapter.address, 0u);
            EXPECT_NE(any->adapter.port, 0);
            EXPECT_EQ(any->anonymous_hello_length, NETPROTO_HELLO_SIZE);
            nettable_release_reader(n->transports);
        }
        // Each interface reported as opened is reported as closed by the stop. The handle is dead
        // afterwards, and a second stop is refused.
        EXPECT_EQ(netstream_node_stop(node), netresult_ok) << c.what;
        EXPECT_EQ(owner.count(Event::interface, netstream_iface_closed), c.transports) << c.what;
        EXPECT_EQ(netstream_node_stop(node), netresult_refused) << "stopped once";
    }
}

// Takes two peers of one transport from insertion to closing. Every successful insert or find
// leaves a reader hold, and each one is matched by one netstream_peer_release on the transport,
// while a null answer needs none. A step added here has to keep that balance.
TEST(Node, PeersAreAddedFoundMarkedAndClosed)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    // Creating the node has already recorded interface events. The loop below expects every
    // recorded event to carry a peer identity, so those have to go first.
    owner.clear();

    // A peer that waits for our key record: event 1 only.
    netstream_peer_candidate waiter = candidate(addr(10, 77, 0, 2), 5001, 1, true);
    nettable_item* it = netstream_peer_insert(t, &waiter);
    ASSERT_NE(it, nullptr);
    netstream_peer* p = netstream_peer_of(it);
    EXPECT_EQ(p->flags.load(), 0u);
    EXPECT_EQ(p->waits_for_key, 1u);
    EXPECT_EQ(p->queue.load(), nullptr) << "a queue only once a datagram has to wait";
    EXPECT_GE(p->expiry_ms, p->inserted_ms + NETSTREAM_PEER_EXPIRY_MS);
    EXPECT_GE(p->connect_deadline_ms, p->inserted_ms + NETSTREAM_CONNECT_DEADLINE_MS);
    netstream_peer_release(t);
    ASSERT_EQ(owner.count(Event::peer, netstream_peer_added), 1u);
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_keyed), 0u);
    for (const Event& e : owner.events()) {
        ASSERT_EQ(e.record.size(), sizeof(netstream_peer_identity));
        netstream_peer_identity id;
        // The record arrives as plain bytes, so it is copied into a struct rather than read
        // through a cast pointer, which could be misaligned.
        std::memcpy(&id, e.record.data(), sizeof id);
        EXPECT_EQ(netxid_compare(id.endpoint_id.raw, waiter.endpoint_id.raw), 0);
        EXPECT_EQ(netxid_compare(id.instance_id.raw, waiter.instance_id.raw), 0);
        EXPECT_EQ(id.address, waiter.source.address);
        EXPECT_EQ(id.port, waiter.source.port);
        EXPECT_EQ(e.argument, 1u);
        // The event itself carries this transport's own bound endpoint id; the peer's id is found
        // in the record.
        EXPECT_EQ(netxid_compare(e.endpoint_id.raw, t->bound_endpoint_id.raw), 0);
    }

    // A peer for which we drew the key: events 1 and 2, keyed at once.
    owner.clear();
    netstream_peer_candidate keyed = candidate(addr(10, 77, 0, 3), 5002, 2, false);
    it = netstream_peer_insert(t, &keyed);
    ASSERT_NE(it, nullptr);
    // Because the key was drawn here, the peer has its KEYED flag when the insert returns, and the
    // session record of the second event carries the same 16 key bytes as the candidate.
    EXPECT_EQ(netstream_peer_of(it)->flags.load() & NETSTREAM_PEER_KEYED, NETSTREAM_PEER_KEYED);
    netstream_peer_release(t);
    auto events = owner.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, netstream_peer_added);
    EXPECT_EQ(events[1].code, netstream_peer_keyed);
    ASSERT_EQ(events[1].record.size(), sizeof(netstream_session_record));
    netstream_session_record session;
    std::memcpy(&session, events[1].record.data(), sizeof session);
    EXPECT_EQ(session.key.key_mode, 1u);
    EXPECT_EQ(std::memcmp(session.key.key, keyed.key.key, 16), 0);
    EXPECT_EQ(events[1].argument, 0u);

    // Inserting the same address again answers the peer already there.
    it = netstream_peer_insert(t, &keyed);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(netxid_compare(netstream_peer_of(it)->endpoint_id.raw, keyed.endpoint_id.raw), 0);
    netstream_peer_release(t);
    // Still one added event since the last clear: the repeated insert reported nothing.
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_added), 1u);

    // Found by address and by endpoint id; the node finds its transport.
    it = netstream_peer_find(t, &waiter.source);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(netxid_compare(netstream_peer_of(it)->endpoint_id.raw, waiter.endpoint_id.raw), 0);
    netstream_peer_release(t);
    it = netstream_peer_find_by_id(t, &keyed.endpoint_id);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(netstream_peer_of(it)->source.address, keyed.source.address);
    netstream_peer_release(t);
    netaddr4 nobody{addr(10, 77, 0, 9), htons(1)};
    EXPECT_EQ(netstream_peer_find(t, &nobody), nullptr);
    // A hit holds the node's transports table until it is released; the miss for `nobody` leaves
    // nothing to release.
    netstream_node* n = node_of(node.handle);
    EXPECT_EQ(netstream_transport_by_peer(n, &waiter.source), t);
    nettable_release_reader(n->transports);
    EXPECT_EQ(netstream_transport_by_peer(n, &nobody), nullptr);
    uint32_t peers = 0, strangers = 0;
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(peers, 2u);
    // Having a key does not end being a stranger: both peers count as strangers until one is
    // marked established, which lowers the count to 1 below.
    EXPECT_EQ(strangers, 2u);

    // The peer's queue, made on first use: datagrams posted to it reach the
    // data callback.
    it = netstream_peer_find(t, &waiter.source);
    ASSERT_NE(it, nullptr);
    uint8_t payload[40] = {1, 2, 3};
    netspan piece{sizeof payload, payload};
    ASSERT_EQ(netqueue_post(netstream_peer_queue(t, netstream_peer_of(it)), &waiter.endpoint_id, waiter.source.address,
                            waiter.source.port, &piece, 1),
              netresult_ok);
    netstream_peer_release(t);
    // The post only queues the datagram, so the test waits for the data callback instead of
    // looking for its event at once.
    EXPECT_TRUE(owner.wait_for(Event::data, 0, 1));

    // Established, then closed: no failure event for an established peer.
    EXPECT_EQ(netstream_node_peer_established(node.handle, &keyed.endpoint_id), netresult_ok);
    netxid unknown{};
    unknown.raw[0] = 0x99;
    // No peer has this id. The answer is netresult_no, a positive status, so a caller that tests
    // for failure will not see one.
    EXPECT_EQ(netstream_node_peer_established(node.handle, &unknown), netresult_no);
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(strangers, 1u);
    owner.clear();
    it = netstream_peer_find(t, &keyed.source);
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(netstream_peer_of(it)->flags.load() & NETSTREAM_PEER_ESTABLISHED);
    netstream_peer_close(t, it);
    // Closing clears the ESTABLISHED flag at once, but the item stays readable until this reader
    // hold is released.
    EXPECT_FALSE(netstream_peer_of(it)->flags.load() & NETSTREAM_PEER_ESTABLISHED);
    netstream_peer_close(t, it); // a second close changes nothing
    netstream_peer_release(t);
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_failed), 0u);
    EXPECT_EQ(netstream_peer_find(t, &keyed.source), nullptr);

    // A stranger that closes is reported with its address record, and its
    // address is free for a new peer at once, while the old item is held.
    nettable_item* old = netstream_peer_find(t, &waiter.source);
    ASSERT_NE(old, nullptr);
    netstream_peer_close(t, old);
    ASSERT_EQ(owner.count(Event::peer, netstream_peer_failed), 1u);
    for (const Event& e : owner.events()) {
        if (e.code != netstream_peer_failed)
            continue;
        uint8_t record[6];
        netaddr4_record(&waiter.source, record);
        ASSERT_EQ(e.record.size(), 6u);
        EXPECT_EQ(std::memcmp(e.record.data(), record, 6), 0);
    }
    nettable_item* again = netstream_peer_insert(t, &waiter);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, old);
    netstream_peer_release(t);
    netstream_peer_release(t);
}

TEST(Node, TheOwnerCanRefuseAPeer)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    ASSERT_NE(node.transport, nullptr);
    struct Case {
        const char* what;
        int32_t refused_event;
        bool keyed_here;
    };
    for (Case c : {Case{"refused when added", netstream_peer_added, false},
                   Case{"refused when keyed", netstream_peer_keyed, true}}) {
        owner.refuse_peer_event = c.refused_event;
        // The keyed event is raised on insert only for a key drawn on this side, so the second
        // case has to pass false as the last argument to reach it.
        netstream_peer_candidate k = candidate(addr(10, 77, 0, 4), 6000, 4, !c.keyed_here);
        EXPECT_EQ(netstream_peer_insert(node.transport, &k), nullptr) << c.what;
        EXPECT_EQ(netstream_peer_find(node.transport, &k.source), nullptr) << c.what;
    }
    // With refusal switched off the same address is accepted, so the two refused attempts left
    // nothing behind that blocks it.
    owner.refuse_peer_event = -1;
    netstream_peer_candidate k = candidate(addr(10, 77, 0, 4), 6000, 4, false);
    ASSERT_NE(netstream_peer_insert(node.transport, &k), nullptr);
    netstream_peer_release(node.transport);
}

TEST(Node, AnEstablishedPeerMarksItsAnnouncedNodeAndTakesItAlongWhenItGoes)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    netstream_peer_candidate k = candidate(addr(10, 77, 0, 5), 7000, 5, true);
    // The announcement comes from the peer's address but from port 7001 instead of 7000. The entry
    // is stored and found by node group id, so the differing port does not get in the way.
    netaddr4 announcer{k.first_seen.address, htons(7001)};
    nettable_item* a = netstream_announced_insert(t, &k.node_group_id, &announcer);
    ASSERT_NE(a, nullptr);
    netstream_announced_node* an = netstream_announced_of(a);
    EXPECT_EQ(an->flags.load(), 0u);
    EXPECT_EQ(an->address.port, announcer.port);
    // Both deadlines start from the same clock reading, so their difference is exact however long
    // the insert takes.
    EXPECT_EQ(an->expiry_ms - an->direct_announce_ms, NETSTREAM_PEER_EXPIRY_MS - NETSTREAM_DIRECT_ANNOUNCE_MS);
    nettable_release_reader(t->announced);

    ASSERT_NE(netstream_peer_insert(t, &k), nullptr);
    netstream_peer_release(t);
    ASSERT_EQ(netstream_node_peer_established(node.handle, &k.endpoint_id), netresult_ok);
    a = netstream_announced_find(t, &k.node_group_id);
    ASSERT_NE(a, nullptr);
    // The call above was given an endpoint id, yet the entry stored under the node group id
    // changed too: the peer is what ties the two ids together.
    EXPECT_EQ(netstream_announced_of(a)->flags.load(), NETSTREAM_ANNOUNCED_ESTABLISHED);
    nettable_release_reader(t->announced);

    nettable_item* it = netstream_peer_find(t, &k.source);
    ASSERT_NE(it, nullptr);
    netstream_peer_close(t, it);
    netstream_peer_release(t);
    // The entry may go some time after the close, so the table is polled. Each poll that still
    // finds it releases its hold before the next try, and the pointer is then only compared with
    // null.
    EXPECT_TRUE(wait_until([&] {
        nettable_item* gone = netstream_announced_find(t, &k.node_group_id);
        if (gone)
            nettable_release_reader(t->announced);
        return gone == nullptr;
    })) << "a peer's node leaves the announced table with the peer";
}

TEST(Node, ConnectAddressChoosesATransportAndRefusesASecondConnect)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, CONNECT_FLAGS);
    ASSERT_NE(node.handle, 0u);
    netstream_node* n = node_of(node.handle);
    ASSERT_NE(n, nullptr);
    netstream_transport* veth = node.transport;
    ASSERT_NE(veth, nullptr);
    // The pointer is read again near the end, after its hold on the transports table has been
    // released, which relies on the node running until the guard goes out of scope.
    netstream_transport* any = netstream_transport_any(n);
    ASSERT_NE(any, nullptr);
    nettable_release_reader(n->transports);
    owner.clear();

    netaddr4 target{addr(10, 77, 0, 2), htons(5000)};
    EXPECT_EQ(netstream_node_connect_address(node.handle, &target), netresult_ok);
    // The connect state and the packed target are kept on the node, not on a transport. The
    // transport chosen by subnet gets the same packed address as its first peer.
    EXPECT_EQ(n->connect_state.load(), netstream_connect_requested);
    EXPECT_EQ(n->connect_target.load(), netstream_addr_pack(&target));
    EXPECT_EQ(veth->first_peer.load(), netstream_addr_pack(&target)) << "the target's subnet is veth0's";

    netaddr4 other{addr(10, 77, 0, 3), htons(5000)};
    // A connect is already pending, so this one is turned down, and the failure event carries the
    // address of `other` rather than the pending target.
    EXPECT_EQ(netstream_node_connect_address(node.handle, &other), netresult_already);
    ASSERT_EQ(owner.count(Event::peer, netstream_peer_failed), 1u);
    uint8_t record[6];
    netaddr4_record(&other, record);
    EXPECT_EQ(std::memcmp(owner.events().back().record.data(), record, 6), 0);

    // Closing the peer at the target idles the connect state and marks the
    // peer closing; the next connect to it closes the peer at once.
    netstream_peer_candidate k = candidate(target.address, ntohs(target.port), 6, true);
    ASSERT_NE(netstream_peer_insert(veth, &k), nullptr);
    netstream_peer_release(veth);
    EXPECT_EQ(netstream_node_close_peer(node.handle, &target), netresult_ok);
    EXPECT_EQ(n->connect_state.load(), netstream_connect_idle);
    nettable_item* it = netstream_peer_find(veth, &target);
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(netstream_peer_of(it)->flags.load() & NETSTREAM_PEER_CLOSING);
    netstream_peer_release(veth);
    // The failure reported for `other` has to be cleared first, or the count of 1 below would
    // include it.
    owner.clear();
    EXPECT_EQ(netstream_node_connect_address(node.handle, &target), netresult_ok);
    EXPECT_EQ(netstream_peer_find(veth, &target), nullptr);
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_failed), 1u);

    // An address on no local subnet goes through the any-interface transport.
    EXPECT_EQ(netstream_node_close_peer(node.handle, &target), netresult_ok);
    // This address comes from a range reserved for documentation and lies outside veth0's subnet,
    // so the choice falls back to `any`.
    netaddr4 far{addr(192, 0, 2, 1), htons(5000)};
    EXPECT_EQ(netstream_node_connect_address(node.handle, &far), netresult_ok);
    EXPECT_EQ(any->first_peer.load(), netstream_addr_pack(&far));
    // The lookup answers with a hold on the transports table, which the release after the
    // comparison gives back.
    netstream_transport* chosen = netstream_node_transport_for(n, &far);
    EXPECT_EQ(chosen, any);
    nettable_release_reader(n->transports);
}

TEST(Node, ConnectAndClosePeerNeedConnectModeWithKeyRecords)
{
    NODE_RIG(rig, 1);
    Owner owner;
    netaddr4 target{addr(10, 77, 0, 2), htons(5000)};
    {
        // The inner scope stops this node before the next one is created on the same interface.
        VethNode group(rig, 0, &owner, GROUP_FLAGS);
        ASSERT_NE(group.handle, 0u);
        EXPECT_EQ(netstream_node_connect_address(group.handle, &target), netresult_busy);
        EXPECT_EQ(netstream_node_close_peer(group.handle, &target), netresult_busy);
    }
    {
        VethNode hellos_only(rig, 0, &owner, NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_HELLO);
        ASSERT_NE(hellos_only.handle, 0u);
        EXPECT_EQ(transports_of(hellos_only.handle).size(), 1u) << "no any-interface transport without key records";
        EXPECT_EQ(netstream_node_connect_address(hellos_only.handle, &target), netresult_busy);
    }
    // Here handle 0 is refused just like an unknown handle, whereas netstream_node_stop answers
    // netresult_bad_argument for 0.
    EXPECT_EQ(netstream_node_connect_address(0, &target), netresult_refused);
    EXPECT_EQ(netstream_node_connect_address(0xFFFFFF, &target), netresult_refused);
    EXPECT_EQ(netstream_node_close_peer(0xFFFFFF, &target), netresult_refused);
    netxid id{};
    EXPECT_EQ(netstream_node_peer_established(0xFFFFFF, &id), netresult_refused);
}

// Inserts strangers at (address, first_port + k) for k < count.
void flood(netstream_transport* t, uint32_t address, uint16_t first_port, int count, uint8_t id = 0x20)
{
    // Each step changes the port only. Address and port together make a distinct peer, so the
    // strangers can share one id. A failed ASSERT returns from this helper alone, and the calling
    // test goes on after it.
    for (int k = 0; k < count; ++k) {
        netstream_peer_candidate c = candidate(address, static_cast<uint16_t>(first_port + k), id, true);
        nettable_item* it = netstream_peer_insert(t, &c);
        ASSERT_NE(it, nullptr) << "stranger " << k;
        netstream_peer_release(t);
    }
}

TEST(NodeBounds, StrangersFromOneAddressPushOutOnlyEachOther)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    // Inserted before the flood, this is the oldest stranger of all. Pushing out by age across
    // every address would take it first, so its survival shows that the limit is applied per
    // address.
    netstream_peer_candidate legit = candidate(addr(10, 77, 0, 2), 4000, 1, true);
    ASSERT_NE(netstream_peer_insert(t, &legit), nullptr);
    netstream_peer_release(t);
    owner.clear();

    const uint32_t flooder = addr(10, 77, 0, 66);
    flood(t, flooder, 10000, 40);
    uint32_t peers = 0, strangers = 0;
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(peers, NETSTREAM_STRANGERS_PER_ADDRESS + 1);
    // Each insert past the limit drops one older stranger and reports it as failed. With a limit
    // of L, inserts L + 1 to 40 each push one out, giving 40 - L events.
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_failed), 40u - NETSTREAM_STRANGERS_PER_ADDRESS);
    // The newest of the flood stay, the oldest went; the other address's peer stays.
    for (int k = 0; k < 40; ++k) {
        netaddr4 a{flooder, htons(static_cast<uint16_t>(10000 + k))};
        nettable_item* it = netstream_peer_find(t, &a);
        // With the same limit L, the ports that survive run from 10040 - L to 10039.
        EXPECT_EQ(it != nullptr, k >= 40 - static_cast<int>(NETSTREAM_STRANGERS_PER_ADDRESS)) << "port " << 10000 + k;
        if (it)
            netstream_peer_release(t);
    }
    nettable_item* it = netstream_peer_find(t, &legit.source);
    EXPECT_NE(it, nullptr);
    if (it)
        netstream_peer_release(t);
}

TEST(NodeBounds, AFloodOfSourcesStaysBoundedAndNewPeersAreStillAdmitted)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);

    // Two established peers, then strangers from 400 addresses.
    netstream_peer_candidate friends[2] = {candidate(addr(10, 77, 0, 2), 4000, 1, false),
                                           candidate(addr(10, 77, 0, 3), 4000, 2, false)};
    for (auto& f : friends) {
        ASSERT_NE(netstream_peer_insert(t, &f), nullptr);
        netstream_peer_release(t);
        // Being established takes these two out of the stranger count and out of reach of the
        // push-out.
        ASSERT_EQ(netstream_node_peer_established(node.handle, &f.endpoint_id), netresult_ok);
    }
    // Each address sends one stranger, so the per-address limit stays out of play and the limit on
    // strangers as a whole is what acts. The split by 250 keeps the last octet in range: k = 399
    // gives third octet 1 and last octet 149.
    for (int k = 0; k < 400; ++k)
        flood(t, addr(10, 78, static_cast<uint8_t>(k / 250), static_cast<uint8_t>(k % 250)), 9000, 1);
    uint32_t peers = 0, strangers = 0;
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(strangers, NETSTREAM_STRANGER_MAX);
    EXPECT_EQ(peers, NETSTREAM_STRANGER_MAX + 2);

    // A newcomer is admitted in the middle of the flood, and the
    // established peers were never pushed out.
    netstream_peer_candidate newcomer = candidate(addr(10, 77, 0, 4), 4000, 3, true);
    // At the limit, admitting this stranger pushes another one out, so the count below is still
    // NETSTREAM_STRANGER_MAX.
    nettable_item* it = netstream_peer_insert(t, &newcomer);
    ASSERT_NE(it, nullptr);
    netstream_peer_release(t);
    for (auto& f : friends) {
        it = netstream_peer_find(t, &f.source);
        EXPECT_NE(it, nullptr);
        if (it)
            netstream_peer_release(t);
    }
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(strangers, NETSTREAM_STRANGER_MAX);
}

TEST(NodeBounds, ATableFullOfEstablishedPeersRefusesTheNext)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    // A different address for each peer keeps the per-address limit out of the way; k = 200 moves
    // on to third octet 1 and last octet 0.
    for (uint32_t k = 0; k < NETSTREAM_PEER_MAX; ++k) {
        netstream_peer_candidate c =
            candidate(addr(10, 79, static_cast<uint8_t>(k / 200), static_cast<uint8_t>(k % 200)), 3000, 7, true);
        nettable_item* it = netstream_peer_insert(t, &c);
        ASSERT_NE(it, nullptr) << "peer " << k;
        // The flag is set on the item itself because these peers share one id, so marking by
        // endpoint id could not pick out a given one. It is set before the next insert, so
        // strangers do not pile up and get pushed out.
        netstream_peer_of(it)->flags.fetch_or(NETSTREAM_PEER_ESTABLISHED);
        netstream_peer_release(t);
    }
    netstream_peer_candidate one_more = candidate(addr(10, 77, 0, 2), 3000, 8, true);
    // A full table makes room by pushing out a stranger. There is none here, so the newcomer is
    // refused with null and no hold is left to release.
    EXPECT_EQ(netstream_peer_insert(t, &one_more), nullptr);
    uint32_t peers = 0, strangers = 0;
    ASSERT_EQ(netstream_peer_counts(t, &peers, &strangers), netresult_ok);
    EXPECT_EQ(peers, NETSTREAM_PEER_MAX);
    EXPECT_EQ(strangers, 0u);
}

TEST(Node, BadInputAnswersAStatus)
{
    NODE_RIG(rig, 1);
    Owner owner;
    VethNode node(rig, 0, &owner, CONNECT_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    netaddr4 zero{0, 0};
    // The zero source is what makes the insert of this candidate fail; its ids are reused below as
    // arguments for calls that get a null transport.
    netstream_peer_candidate c = candidate(0, 0, 1, true);

    EXPECT_EQ(netstream_node_connect_address(node.handle, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_node_connect_address(node.handle, &zero), netresult_bad_argument);
    EXPECT_EQ(netstream_node_close_peer(node.handle, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_node_peer_established(node.handle, nullptr), netresult_bad_argument);
    // Handle 0 counts as a bad argument for the stop, while a nonzero handle that belongs to no
    // node is refused.
    EXPECT_EQ(netstream_node_stop(0), netresult_bad_argument);
    EXPECT_EQ(netstream_node_stop(0xFFFFFF), netresult_refused);
    EXPECT_EQ(netstream_node_impair(0xFFFFFF, nullptr), netresult_refused);
    // One millisecond over the maximum is enough for a refusal. A null configuration, in contrast,
    // is accepted for a running node.
    netimpair_config bad{};
    bad.delay_ms = NETIMPAIR_MAX_DELAY_MS + 1;
    EXPECT_EQ(netstream_node_impair(node.handle, &bad), netresult_bad_argument);
    EXPECT_EQ(netstream_node_impair(node.handle, nullptr), netresult_ok);

    EXPECT_EQ(netstream_peer_insert(nullptr, &c), nullptr);
    EXPECT_EQ(netstream_peer_insert(t, nullptr), nullptr);
    EXPECT_EQ(netstream_peer_insert(t, &c), nullptr) << "source 0.0.0.0:0";
    EXPECT_EQ(netstream_peer_find(nullptr, &zero), nullptr);
    EXPECT_EQ(netstream_peer_find(t, nullptr), nullptr);
    EXPECT_EQ(netstream_peer_find_by_id(t, nullptr), nullptr);
    EXPECT_EQ(netstream_peer_find_by_id(nullptr, &c.endpoint_id), nullptr);
    // These calls return nothing, so the check is simply that null transports and items are
    // tolerated and control comes back.
    netstream_peer_close(nullptr, nullptr);
    netstream_peer_close(t, nullptr);
    netstream_peer_release(nullptr);
    EXPECT_EQ(netstream_install_session(nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_peer_identity_of(nullptr, nullptr), netresult_bad_argument);
    uint32_t n = 0;
    EXPECT_EQ(netstream_peer_counts(t, nullptr, &n), netresult_bad_argument);
    EXPECT_EQ(netstream_peer_counts(nullptr, &n, &n), netresult_bad_argument);
    EXPECT_EQ(netstream_peer_of(nullptr), nullptr);
    EXPECT_EQ(netstream_announced_of(nullptr), nullptr);
    EXPECT_EQ(netstream_peer_key(nullptr, &zero), nullptr);
    netxid empty{};
    EXPECT_EQ(netstream_announced_insert(t, &empty, &zero), nullptr);
    EXPECT_EQ(netstream_announced_insert(t, nullptr, &zero), nullptr);
    EXPECT_EQ(netstream_announced_insert(nullptr, &c.node_group_id, &zero), nullptr);
    EXPECT_EQ(netstream_announced_find(t, nullptr), nullptr);
    EXPECT_EQ(netstream_peer_tables_create(nullptr), netresult_bad_argument);
    netstream_peer_tables_destroy(nullptr);
    uint64_t count = 1;
    EXPECT_EQ(netstream_peer_queue_forward(nullptr, &count, nullptr), 0);

    netstream_node* nd = node_of(node.handle);
    // These lookups find nothing, so no hold on the transports table is left to release.
    EXPECT_EQ(netstream_node_transport_for(nd, nullptr), nullptr);
    EXPECT_EQ(netstream_node_transport_for(nullptr, &zero), nullptr);
    EXPECT_EQ(netstream_transport_any(nullptr), nullptr);
    EXPECT_EQ(netstream_transport_by_peer(nd, nullptr), nullptr);
    EXPECT_EQ(netstream_transport_by_peer(nullptr, &zero), nullptr);
    netstream_node_destroy(nullptr, nullptr, 0);
}

} // namespace
