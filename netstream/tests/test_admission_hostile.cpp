// labels: network threaded
// Two nodes admit each other while a third namespace throws forged,
// replayed, cut, oversized and random records at every port they have.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "core_fixture.h"
#include "net/identity_pins.h"
#include "netcrypto/keyrecord.h"
#include "netcrypto/crypto.h"
#include "platform/udp.h"
#include "runtime/netmailbox.h"
#include "runtime/netqueue.h"

using namespace admission_fixture;
using node_fixture::in_ns;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

using Bytes = std::vector<uint8_t>;

bool keyed(Owner& owner)
{
    return owner.count(Event::peer, netstream_peer_keyed) > 0;
}

// The attacker's view of the deployment: it knows the network key (the
// forged records must get past the cheap checks to test the dear ones),
// but has no node of its own.
struct Forger {
    netstream_node_config config = node_fixture::config(nullptr, GROUP_FLAGS, 9);
    netaddr4 self{};      // the attacker's socket
    netxid ngid{};        // its node group id

    explicit Forger(const netaddr4& from) : self(from) { netcrypto_node_group_id(&self, &ngid); }

    netcrypto_sender sender(bool right_network_key, netcrypto_variant_e variant) const
    {
        netcrypto_sender s{};
        std::memcpy(s.node_group_id, variant == netcrypto_bound ? ngid.raw : netxid{}.raw, 32);
        netxid network_key = config.network_key;
        if (!right_network_key)
            network_key.raw[0] ^= 0xFF;
        netaddr4 endpoint = variant == netcrypto_bound ? self : netaddr4_anonymous();
        netxid id{};
        netxid keyed_id{};
        netcrypto_endpoint_id(&endpoint, config.instance_id.raw, network_key.raw, &id, &keyed_id);
        std::memcpy(s.keyed_endpoint_id, keyed_id.raw, 32);
        std::memcpy(s.instance_id, config.instance_id.raw, 32);
        s.key_capability = 0x3;
        return s;
    }

    Bytes hello(bool right_network_key, netcrypto_variant_e variant) const
    {
        Bytes h(NETPROTO_HELLO_SIZE);
        size_t length = 0;
        netcrypto_sender s = sender(right_network_key, variant);
        EXPECT_EQ(netcrypto_hello_build(node_fixture::shared_key(), &s, h.data(), h.size(), &length), netresult_ok);
        return h;
    }

    // A well-made bound hello claiming that instance id, signed with key.
    Bytes hello_as(const netxid& instance, EVP_PKEY* key)
    {
        config.instance_id = instance;
        Bytes h(NETPROTO_HELLO_SIZE);
        size_t length = 0;
        netcrypto_sender s = sender(true, netcrypto_bound);
        EXPECT_EQ(netcrypto_hello_build(key, &s, h.data(), h.size(), &length), netresult_ok);
        return h;
    }

    // A hello laid out as usual but signed with a key of another size.
    Bytes hello_with_key_of(int bits, netcrypto_variant_e variant) const
    {
        EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
        EXPECT_NE(key, nullptr);
        Bytes h(NETPROTO_HELLO_SIZE);
        if (!key)
            return h;
        netcrypto_sender s = sender(true, variant);
        netcrypto_identity id{};
        id.version = NETPROTO_HELLO_VERSION;
        std::memcpy(id.keyed_endpoint_id, s.keyed_endpoint_id, 32);
        std::memcpy(id.instance_id, s.instance_id, 32);
        id.flags = 0x3;
        uint8_t block[NETCRYPTO_IDENTITY_SIZE];
        netcrypto_identity_encode(&id, block);
        Bytes signature(1024);
        size_t sig_length = 0;
        EXPECT_EQ(netcrypto_rsa_sign_block(key, signature.data(), signature.size(), &sig_length, block, sizeof block),
                  netresult_ok);
        Bytes der(2048);
        size_t der_length = 0;
        EXPECT_EQ(netcrypto_rsa_public_der(key, der.data(), der.size(), &der_length), netresult_ok);
        std::memcpy(h.data(), s.node_group_id, 32);
        std::memcpy(h.data() + 32, signature.data(), std::min<size_t>(sig_length, 256));
        std::memcpy(h.data() + 288, der.data(), std::min<size_t>(der_length, 270));
        EVP_PKEY_free(key);
        return h;
    }

    // A well-made key record from the node whose transport is `from` to the
    // node whose transport is `to`: it checks everywhere but at the address
    // it really came from.
    static Bytes key_record(const netstream_transport* from, const netstream_transport* to,
                            netcrypto_variant_e variant)
    {
        netcrypto_sender s{};
        std::memcpy(s.node_group_id, from->node_group_id.raw, 32);
        const netxid& keyed_id =
            variant == netcrypto_bound ? from->bound_keyed_endpoint_id : from->anonymous_keyed_endpoint_id;
        std::memcpy(s.keyed_endpoint_id, keyed_id.raw, 32);
        std::memcpy(s.instance_id, from->config.instance_id.raw, 32);
        s.key_capability = 0x3;
        netstream_key_block key{};
        netcrypto_key_block_draw(&key, 2);
        Bytes r(NETPROTO_KEY_RECORD_SIZE);
        size_t length = 0;
        EXPECT_EQ(netcrypto_key_record_build(node_fixture::shared_key(), &s, to->node_group_id.raw, &key, r.data(),
                                             r.size(), &length),
                  netresult_ok);
        return r;
    }
};

// Sends from sockets in the attacker's namespace.
struct Thrower {
    int fd = -1;       // bound to the forger's address and port
    int spare = -1;    // another port of the same address
    std::mt19937 random{20240611};

    // Opens fd (and spare, when asked) on ports of node i's address, in its
    // namespace; fd's address and port.
    netaddr4 open_at(const netrig::Rig& rig, int i, unsigned flags, bool with_spare = false)
    {
        netaddr4 at{};
        in_ns(rig, i, [&] {
            fd = netplatform_udp_open(rig.node(i).address_be, 0, flags);
            if (with_spare)
                spare = netplatform_udp_open(rig.node(i).address_be, 0, flags);
            netplatform_udp_local(fd, &at.address, &at.port);
        });
        return at;
    }
    void send(const Bytes& b, const netaddr4& to) const
    {
        size_t sent = 0;
        netplatform_udp_send(fd, b.data(), b.size(), to.address, to.port, &sent);
    }
    void send_spare(const Bytes& b, const netaddr4& to) const
    {
        size_t sent = 0;
        netplatform_udp_send(spare, b.data(), b.size(), to.address, to.port, &sent);
    }
    Bytes noise(size_t length)
    {
        Bytes b(length);
        for (uint8_t& x : b)
            x = static_cast<uint8_t>(random());
        return b;
    }
    Bytes cut(const Bytes& b, size_t length) const { return Bytes(b.begin(), b.begin() + std::min(length, b.size())); }
};

// Every destination a node offers a stranger.
std::vector<netaddr4> ports_of(const RigNode& n)
{
    std::vector<netaddr4> out{n.unicast()};
    if (n.transport->broadcast)
        out.push_back(n.broadcast());
    for (unsigned j = 0; j < NETSTREAM_GROUP_PORTS; ++j) {
        out.push_back({n.transport->adapter.address, htons(static_cast<uint16_t>(NETSTREAM_GROUP_BASE_PORT + j))});
        out.push_back({netrig::Rig::broadcast_be(), htons(static_cast<uint16_t>(NETSTREAM_GROUP_BASE_PORT + j))});
    }
    return out;
}

// The noise every port gets: cut records, oversized and random datagrams.
void throw_noise(Thrower& th, const std::vector<netaddr4>& ports, const Bytes& hello, const Bytes& record,
                 const netxid& named)
{
    for (const netaddr4& p : ports) {
        for (size_t length : {1, 31, 32, 33, 100, 287, 289, 557, 559})
            th.send(th.cut(length <= 288 ? record : hello, length), p);
        for (size_t length : {1441, 1500, 4000})
            th.send(th.noise(length), p);
        for (int k = 0; k < 20; ++k) {
            Bytes b = th.noise(1 + th.random() % NETPROTO_MAX_DATAGRAM);
            if (k % 2 == 0 && b.size() >= 32)
                std::memcpy(b.data(), named.raw, 32); // reaches the record checks
            th.send(b, p);
        }
        th.send(th.noise(32), p);
    }
}

uint64_t oversized(const netstream_transport* t)
{
    uint64_t n = t->broadcast ? t->broadcast->oversized_dropped.load() : 0;
    for (netstream_udp_socket* s : t->unicast)
        n += s->oversized_dropped.load();
    return n;
}

// True once n took the announce of the node group id ngid.
bool announced_at(const RigNode& n, const netxid& ngid)
{
    nettable_item* it = netstream_announced_find(n.transport, &ngid);
    if (it)
        nettable_release_reader(n.transport->announced);
    return it != nullptr;
}

void expect_no_stranger_admitted(Owner& owner, const netaddr4& legit)
{
    for (const Event& e : owner.events()) {
        if (e.kind != Event::peer || (e.code != netstream_peer_added && e.code != netstream_peer_keyed))
            continue;
        netstream_peer_identity id;
        ASSERT_GE(e.record.size(), sizeof id);
        std::memcpy(&id, e.record.data(), sizeof id);
        EXPECT_EQ(id.address, legit.address) << "only the real peer is admitted";
    }
}

TEST(AdmissionHostile, GroupNodesAdmitEachOtherThroughForgedReplayedAndRandomRecords)
{
    NODE_RIG(rig, 3);
    Owner a_owner;
    Owner b_owner;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);

    Thrower th;
    const netaddr4 forger_address = th.open_at(rig, 2, NETUDP_OPEN_BROADCAST, true);
    ASSERT_GE(th.fd, 0);
    ASSERT_GE(th.spare, 0);
    Forger forger(forger_address);

    // The forger gets itself announced at a: its id is only a hash.
    th.send(Bytes(forger.ngid.raw, forger.ngid.raw + 32), a.broadcast());
    ASSERT_TRUE(wait_until([&] { return announced_at(a, forger.ngid); }));

    // Forged hellos, one of each kind, paced so that no rate limit hides one.
    Bytes wrong_network_key = forger.hello(false, netcrypto_bound);
    Bytes bad_signature = forger.hello(true, netcrypto_bound);
    bad_signature[100] ^= 0x01;
    Bytes small_key = forger.hello_with_key_of(1024, netcrypto_bound);
    Bytes large_key = forger.hello_with_key_of(3072, netcrypto_bound);
    uint64_t refused_before = a.transport->handshake.hellos_refused.load();
    for (const Bytes* h : {&wrong_network_key, &bad_signature, &small_key, &large_key}) {
        th.send(*h, a.broadcast());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(wait_until([&] { return a.transport->handshake.hellos_refused.load() >= refused_before + 4; }))
        << a.transport->handshake.hellos_refused.load() - refused_before << " of 4 forged hellos refused";

    // Now the second node starts, and the flood with it.
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_NE(b.transport, nullptr);
    th.send(Bytes(forger.ngid.raw, forger.ngid.raw + 32), b.broadcast());
    Bytes replayed_b_to_a = Forger::key_record(b.transport, a.transport, netcrypto_bound);
    Bytes replayed_a_to_b = Forger::key_record(a.transport, b.transport, netcrypto_bound);
    Bytes b_hello(b.transport->bound_hello, b.transport->bound_hello + NETPROTO_HELLO_SIZE);
    Bytes a_hello(a.transport->bound_hello, a.transport->bound_hello + NETPROTO_HELLO_SIZE);
    // At least 1200 ms of flood, and on until both nodes' limits have
    // bitten: on a slow or loaded machine fewer rounds fit into the 1200 ms
    // (with a deadline, so that limits that never bite fail).
    auto start = std::chrono::steady_clock::now();
    auto flooding = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < std::chrono::milliseconds(1200) ||
               ((a.transport->handshake.rate_limited.load() == 0 || b.transport->handshake.rate_limited.load() == 0) &&
                spent < std::chrono::seconds(10));
    };
    while (flooding()) {
        // The replayed key records go first in each round: the flood takes
        // every arrival token of the forger's address, and a round's pause
        // gives each node about one back.
        th.send(replayed_b_to_a, a.broadcast()); // a real key record from the wrong source
        th.send(replayed_a_to_b, b.broadcast());
        for (const RigNode* n : {&a, &b}) {
            const Bytes& replayed_record = n == &a ? replayed_b_to_a : replayed_a_to_b;
            const Bytes& other_hello = n == &a ? b_hello : a_hello;
            for (const Bytes* h : {&wrong_network_key, &bad_signature, &small_key, &large_key})
                th.send(*h, n->broadcast());
            th.send(other_hello, n->broadcast());          // a real hello from the wrong source
            th.send_spare(bad_signature, n->broadcast());  // the forger's id from another port
            throw_noise(th, ports_of(*n), other_hello, replayed_record, forger.ngid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }))
        << "a keyed " << keyed(a_owner) << ", b keyed " << keyed(b_owner);
    // A replayed key record reaches the record checks only with an arrival
    // token of the forger's address left, and the flood spends them all: on
    // a loaded machine the receive threads of the other ports took every
    // token the pauses gave back. Sent alone, well under the address's rate,
    // each record is checked and refused.
    for (const RigNode* n : {&a, &b}) {
        const Bytes& replayed = n == &a ? replayed_b_to_a : replayed_a_to_b;
        const std::atomic<uint64_t>& refused = n->transport->handshake.key_records_refused;
        EXPECT_TRUE(wait_until([&] {
            if (refused.load() == 0) {
                th.send(replayed, n->broadcast());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return refused.load() > 0;
        })) << (n == &a ? "a" : "b") << " never refused a replayed key record";
    }
    expect_one_session(a_owner, b_owner, false, 2);
    expect_no_stranger_admitted(a_owner, b.unicast());
    expect_no_stranger_admitted(b_owner, a.unicast());
    EXPECT_EQ(peer_count(a.transport), 1u);
    EXPECT_EQ(peer_count(b.transport), 1u);

    for (const RigNode* n : {&a, &b}) {
        const netstream_handshake_counters& c = n->transport->handshake;
        SCOPED_TRACE(n == &a ? "node a" : "node b");
        EXPECT_GE(c.hellos_refused.load(), 4u);
        EXPECT_GE(c.key_records_refused.load(), 1u);
        EXPECT_GE(c.announces_refused.load(), 1u);
        EXPECT_GE(c.unknown_groups.load(), 1u);
        EXPECT_GE(c.malformed.load(), 1u);
        EXPECT_GE(c.strangers_dropped.load(), 1u);
        EXPECT_GE(c.rate_limited.load(), 1u) << "the flood from one address ran into its limits";
        EXPECT_GE(oversized(n->transport), 1u);
        // The forgeries cost at most the checks the limits allow.
        EXPECT_LE(c.rsa_public.load(), 64u);
    }
    // The keyer decrypts nothing; the other side only the keyer's records.
    EXPECT_EQ(b.transport->handshake.rsa_private.load(), 0u);
    EXPECT_LE(a.transport->handshake.rsa_private.load(), 4u);
    netplatform_udp_close(th.fd);
    netplatform_udp_close(th.spare);
}

// An announce costs nothing to forge; what a node sends back to its source
// is bounded by the per-source reply limit however often it comes.
TEST(AdmissionHostile, RepeatedAnnouncesBuyAFewHellosASecond)
{
    NODE_RIG(rig, 3);
    Owner a_owner;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    Thrower th;
    const netaddr4 forger_address = th.open_at(rig, 2, NETUDP_OPEN_BROADCAST);
    ASSERT_GE(th.fd, 0);
    Forger forger(forger_address);
    const Bytes announce(forger.ngid.raw, forger.ngid.raw + 32);

    // 100 announces a second for two seconds, then one more second of quiet.
    size_t hellos = 0;
    auto collect = [&] {
        uint8_t buffer[2048];
        size_t got = 0;
        uint32_t from = 0;
        uint16_t port = 0;
        while (netplatform_udp_recv(th.fd, buffer, sizeof buffer, &got, &from, &port) == netplatform_io_ok)
            hellos += got == NETPROTO_HELLO_SIZE && from == a.transport->adapter.address;
    };
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        th.send(announce, a.broadcast());
        collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const netstream_rate_limits& limit = NETSTREAM_LIMIT_REPLIES;
    EXPECT_GE(hellos, 1u) << "an announced node is still answered";
    EXPECT_LE(hellos, limit.source_burst + 3 * limit.source_rate) << "200 announces, three seconds";
    EXPECT_GE(a.transport->handshake.rate_limited.load(), 1u);
    netplatform_udp_close(th.fd);
}

TEST(AdmissionHostile, AConnectGoesThroughForgedAndReplayedRecords)
{
    NODE_RIG(rig, 3);
    Owner a_owner;
    Owner b_owner;
    RigNode a(rig, 0, &a_owner, CONNECT_FLAGS);
    RigNode b(rig, 1, &b_owner, CONNECT_FLAGS);
    ASSERT_TRUE(a.transport && b.transport);

    Thrower th;
    const netaddr4 forger_address = th.open_at(rig, 2, 0, true);
    ASSERT_GE(th.fd, 0);
    Forger forger(forger_address);
    Bytes wrong_network_key = forger.hello(false, netcrypto_anonymous);
    Bytes bad_signature = forger.hello(true, netcrypto_anonymous);
    bad_signature[100] ^= 0x01;
    Bytes small_key = forger.hello_with_key_of(1024, netcrypto_anonymous);
    Bytes large_key = forger.hello_with_key_of(3072, netcrypto_anonymous);
    // B's answer to a's hello, as it would look, sent by the forger to a.
    Bytes replayed = Forger::key_record(b.transport, a.transport, netcrypto_anonymous);

    // One of each forged hello at b before the connect, paced.
    for (const Bytes* h : {&wrong_network_key, &bad_signature, &small_key, &large_key}) {
        th.send(*h, b.unicast());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(wait_until([&] { return b.transport->handshake.hellos_refused.load() >= 4; }));
    // A 287-byte datagram is no handshake record; 288 bytes are examined.
    uint64_t dropped = a.transport->handshake.strangers_dropped.load();
    uint64_t refused = a.transport->handshake.key_records_refused.load();
    th.send(th.noise(287), a.unicast());
    th.send(th.noise(288), a.unicast());
    EXPECT_TRUE(wait_until([&] {
        return a.transport->handshake.strangers_dropped.load() == dropped + 1 &&
               a.transport->handshake.key_records_refused.load() == refused + 1;
    }));

    const uint64_t public_before = b.transport->handshake.rsa_public.load();
    const uint64_t accepted_before = b.transport->handshake.hellos_accepted.load();
    const auto flood_start = std::chrono::steady_clock::now();
    netaddr4 target = b.unicast();
    ASSERT_EQ(netstream_node_connect_address(a.handle, &target), netresult_ok);
    netstream_transport* a_any = nullptr;
    for (netstream_transport* t : node_fixture::transports_of(a.handle))
        if (t->adapter.address == 0)
            a_any = t;
    // The flood opens with more forged hellos at once than b's per-source
    // bucket of checks holds. How many b takes up before the bucket refills
    // depends on how fast it runs (a starved b never empties it); what
    // holds on any machine is that b checks no more of them than the
    // bucket allows over the time taken.
    for (uint32_t k = 0; k < 2 * NETSTREAM_LIMIT_CHECKS.source_burst; ++k)
        th.send(bad_signature, b.unicast());
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800)) {
        for (const Bytes* h : {&wrong_network_key, &bad_signature, &small_key, &large_key})
            th.send(*h, b.unicast());
        th.send(replayed, a.unicast()); // a only takes key records from b
        th.send_spare(replayed, a.unicast());
        std::vector<netaddr4> ports = ports_of(a);
        for (const netaddr4& p : ports_of(b))
            ports.push_back(p);
        if (a_any)
            ports.push_back({rig.node(0).address_be, a_any->adapter.port});
        throw_noise(th, ports, wrong_network_key, replayed, forger.ngid);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    expect_one_session(a_owner, b_owner, false, 2);
    expect_no_stranger_admitted(a_owner, target);
    // The keyed event reaches the owner from the handshake's thread; the
    // transport's peer table takes the peer on its own: waited for.
    EXPECT_TRUE(wait_until([&] { return peer_count(a.transport) == 1u; })) << peer_count(a.transport) << " peers on a";
    EXPECT_TRUE(wait_until([&] { return peer_count(b.transport) == 1u; })) << peer_count(b.transport) << " peers on b";
    EXPECT_GE(b.transport->handshake.hellos_refused.load(), 4u);
    {
        // b's public-key operations since the connect: a check of each of
        // a's hellos it accepted, the key records it built for a (owed
        // replies, within their own bucket), and the forger's checks.
        const uint64_t seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_start).count() +
            1;
        const uint64_t forged_checks = b.transport->handshake.rsa_public.load() - public_before -
                                       (b.transport->handshake.hellos_accepted.load() - accepted_before);
        const netstream_rate_limits& checks = NETSTREAM_LIMIT_CHECKS;
        const netstream_rate_limits& replies = NETSTREAM_LIMIT_REPLIES;
        EXPECT_LE(forged_checks, checks.source_burst + checks.source_rate * seconds + replies.source_burst +
                                     replies.source_rate * seconds)
            << "over " << seconds << " s, " << b.transport->handshake.rate_limited.load() << " refused for tokens";
    }
    EXPECT_GE(a.transport->handshake.key_records_refused.load(), refused + 2);
    EXPECT_GE(oversized(a.transport) + oversized(b.transport), 1u);
    // Not one private-key operation for the forger: a decrypted b's answer only.
    EXPECT_EQ(a.transport->handshake.rsa_private.load(), 1u);
    EXPECT_EQ(b.transport->handshake.rsa_private.load(), 0u);
    netplatform_udp_close(th.fd);
    netplatform_udp_close(th.spare);
}

// Node a's owner, with a pin table of the case's own as service control
// holds one for a run, and node b's owner.
class PinnedAdmission : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(pins, nullptr); }

    std::unique_ptr<netstream_identity_pins, void (*)(netstream_identity_pins*)> held{
        netstream_identity_pins_create(), [](netstream_identity_pins* p) { netstream_identity_pins_destroy(&p); }};
    netstream_identity_pins* const pins = held.get();
    Owner a_owner;
    Owner b_owner;
};

// A key record whose session the owner refused (its old session with that
// peer still on its way out, as after a restart) installed nothing: the
// keyer's next send of the same record keys the session, and is no replay.
TEST_F(PinnedAdmission, ARecordWhoseSessionTheOwnerRefusedIsTakenWhenSentAgain)
{
    NODE_RIG(rig, 2);
    a_owner.refuse_peer_event = netstream_peer_keyed;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, fast_timing(), 0x3, pins);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    ASSERT_NE(b.transport, nullptr);
    // 10.77.0.2 compares greater: b draws the key, a waits for it.
    ASSERT_TRUE(a_owner.wait_for(Event::peer, netstream_peer_keyed, 1)) << "a was offered b's key";
    a_owner.refuse_peer_event = -1;
    ASSERT_TRUE(a_owner.wait_for(Event::peer, netstream_peer_keyed, 2))
        << "a keyed no session after the refusal: a's peers " << peer_count(a.transport) << ", added "
        << a_owner.count(Event::peer, netstream_peer_added) << ", failed "
        << a_owner.count(Event::peer, netstream_peer_failed) << "; b's peers " << peer_count(b.transport)
        << ", keyed " << b_owner.count(Event::peer, netstream_peer_keyed) << ", failed "
        << b_owner.count(Event::peer, netstream_peer_failed) << "; a's hellos accepted "
        << a.transport->handshake.hellos_accepted.load() << ", refused " << a.transport->handshake.hellos_refused.load()
        << ", identities refused " << a.transport->handshake.identities_refused.load() << ", key records accepted "
        << a.transport->handshake.key_records_accepted.load() << ", refused "
        << a.transport->handshake.key_records_refused.load() << ", limited "
        << a.transport->handshake.rate_limited.load() << ", unknown groups "
        << a.transport->handshake.unknown_groups.load();
    EXPECT_EQ(a.transport->handshake.key_records_replayed.load(), 0u)
        << "b's resent record was taken for a replay of the one a refused";
    EXPECT_EQ(netstream_identity_pins_replayed(pins), 0u);
    a.stop();
}

// Every copy holds the network key, so a checked hello only proves the
// key it carries. An instance id met with one key is not taken by a hello
// that claims it with another, nor is the node's own id taken from another
// endpoint; a fresh id with a fresh key is still admitted.
TEST_F(PinnedAdmission, AHelloClaimingAPinnedIdWithAnotherKeyOrTheOwnIdIsRefused)
{
    NODE_RIG(rig, 3);
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, fast_timing(), 0x3, pins);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    ASSERT_NE(b.transport, nullptr);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    EXPECT_EQ(netstream_identity_pins_count(pins), 1u) << "b's id is pinned to its key";

    Thrower th;
    const netaddr4 forger_address = th.open_at(rig, 2, NETUDP_OPEN_BROADCAST);
    ASSERT_GE(th.fd, 0);
    Forger forger(forger_address);
    th.send(Bytes(forger.ngid.raw, forger.ngid.raw + 32), a.broadcast());
    ASSERT_TRUE(wait_until([&] { return announced_at(a, forger.ngid); }));

    EVP_PKEY* own_key = netcrypto_rsa_generate();
    ASSERT_NE(own_key, nullptr);
    netxid fresh{};
    std::memset(fresh.raw, 0x6C, 32);
    netxid_normalize(&fresh);
    struct Claim {
        const char* what;
        netxid instance;
        EVP_PKEY* key;
        bool admitted;
    } claims[] = {
        {"b's id with another key", b.transport->config.instance_id, own_key, false},
        {"a's own id", a.transport->config.instance_id, node_fixture::shared_key(), false},
        {"a's own id with another key", a.transport->config.instance_id, own_key, false},
        {"a fresh id", fresh, own_key, true},
    };
    uint64_t refused = 0;
    for (const Claim& c : claims) {
        SCOPED_TRACE(c.what);
        // b's own hellos are checked meanwhile: the outcome is what is waited for.
        th.send(forger.hello_as(c.instance, c.key), a.broadcast());
        refused += c.admitted ? 0 : 1;
        if (c.admitted) {
            EXPECT_TRUE(wait_until([&] { return peer_count(a.transport) == 2; }));
        } else {
            EXPECT_TRUE(wait_until([&] { return a.transport->handshake.identities_refused.load() >= refused; }));
            expect_no_stranger_admitted(a_owner, b.unicast());
        }
        EXPECT_EQ(a.transport->handshake.identities_refused.load(), refused);
    }
    EXPECT_EQ(netstream_identity_pins_refused(pins), refused);
    // The fresh id went in, with its own key pinned to it.
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u);
    auto session = first_session(b_owner);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->identity.address, a.unicast().address) << "b's session is with a still";
    EVP_PKEY_free(own_key);
    netplatform_udp_close(th.fd);
    a.stop();
}

// Sockets of the attacker on addresses of its own beside its namespace's
// address, as a sender that forges its source addresses has them.
struct SpoofedSources {
    std::vector<int> fds;
    std::vector<netaddr4> addresses;

    // count addresses from 10.77.0.<first> on, on node i's veth0.
    bool open(const netrig::Rig& rig, int i, int first, int count)
    {
        std::string batch;
        for (int k = 0; k < count; ++k)
            batch += "addr add 10.77.0." + std::to_string(first + k) + "/24 dev veth0\n";
        char path[] = "/tmp/velmora-spoofed-XXXXXX";
        const int file = mkstemp(path);
        if (file < 0)
            return false;
        const bool written = write(file, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
        close(file);
        std::string output;
        const bool added = written && rig.exec_in(i, {"ip", "-batch", path}, &output);
        unlink(path);
        EXPECT_TRUE(added) << output;
        if (!added)
            return false;
        in_ns(rig, i, [&] {
            for (int k = 0; k < count; ++k) {
                const int fd = netplatform_udp_open(netrig::Rig::address_be(first + k), 0, NETUDP_OPEN_BROADCAST);
                netaddr4 a{};
                if (fd >= 0)
                    netplatform_udp_local(fd, &a.address, &a.port);
                fds.push_back(fd);
                addresses.push_back(a);
            }
        });
        return std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    }
    ~SpoofedSources()
    {
        for (int fd : fds)
            if (fd >= 0)
                netplatform_udp_close(fd);
    }
};

// A fresh random instance id.
netxid fresh_id(std::mt19937_64& random)
{
    netxid id{};
    for (size_t i = 0; i < NETXID_SIZE; i += 8) {
        const uint64_t r = random();
        std::memcpy(id.raw + i, &r, 8);
    }
    return *netxid_normalize(&id);
}

// The attack that once took a live copy's place: hellos with fresh random
// ids from 200 addresses, more of them than the pin table (of the program's
// size) holds, then an impostor that claims the live peer's id with a key
// of its own. The live peer keeps its pin: the impostor is refused and gets
// no peer, its refusal reaches the owner once however often it claims, and
// the fresh ids of each address take a bounded share of the table.
TEST_F(PinnedAdmission, AFloodOfFreshIdsLetsNoImpostorTakeALivePeersId)
{
    NODE_RIG(rig, 3);
    // Key records at their usual pace: a keys half the fresh ids, and
    // would resend to each 25 times a second on the short timings.
    netstream_node_timing timing = fast_timing();
    timing.key_resend_ms = 1000;
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, timing, 0x3, pins);
    RigNode b(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    ASSERT_NE(b.transport, nullptr);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    // Their session is up, as the stream cores mark it: from now on they
    // send each other no hellos, and nothing but the flood meets a's pins.
    const auto b_session = first_session(a_owner);
    const auto a_session = first_session(b_owner);
    ASSERT_TRUE(b_session.has_value() && a_session.has_value());
    ASSERT_EQ(netstream_node_peer_established(a.handle, &b_session->identity.endpoint_id), netresult_ok);
    ASSERT_EQ(netstream_node_peer_established(b.handle, &a_session->identity.endpoint_id), netresult_ok);
    const netxid b_id = b.transport->config.instance_id;

    constexpr int sources = 200;
    constexpr int threads = 4;
    // The announcements and the flood each take a minute at most on a busy
    // machine. Together with the waits around them they stay inside the
    // case's ten minutes, so a starved run reports how far it got.
    constexpr int flood_deadline_ms = 240000;
    SpoofedSources spoofed;
    ASSERT_TRUE(spoofed.open(rig, 2, 20, sources));
    std::vector<Forger> forgers;
    for (const netaddr4& from : spoofed.addresses)
        forgers.emplace_back(from);
    // Every address is announced first: a checks hellos of announced nodes.
    ASSERT_TRUE(wait_until([&] {
        bool all = true;
        for (int k = 0; k < sources; ++k)
            if (!announced_at(a, forgers[k].ngid)) {
                all = false;
                size_t sent = 0;
                netplatform_udp_send(spoofed.fds[k], forgers[k].ngid.raw, 32, a.broadcast().address,
                                     a.broadcast().port, &sent);
            }
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return all;
    }, flood_deadline_ms)) << "the spoofed addresses were not all announced";

    // Each thread signs with a key of its own for a quarter of the
    // addresses, eight fresh ids a second from each: within every address's
    // own rate, so that a checks them all as fast as it can.
    const uint64_t checked_before = a.transport->handshake.hellos_accepted.load();
    const uint64_t wanted = NETSTREAM_PINS_MAX + 500;
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int t = 0; t < threads; ++t)
        flood.emplace_back([&, t] {
            EVP_PKEY* key = netcrypto_rsa_generate();
            std::mt19937_64 random(20240611 + t);
            while (key && !stop.load()) {
                const auto round = std::chrono::steady_clock::now();
                for (int k = t; k < sources && !stop.load(); k += threads) {
                    const Bytes h = forgers[k].hello_as(fresh_id(random), key);
                    size_t sent = 0;
                    netplatform_udp_send(spoofed.fds[k], h.data(), h.size(), a.broadcast().address,
                                         a.broadcast().port, &sent);
                }
                std::this_thread::sleep_until(round + std::chrono::milliseconds(125));
            }
            EVP_PKEY_free(key);
        });
    const bool flooded = wait_until(
        [&] { return a.transport->handshake.hellos_accepted.load() - checked_before >= wanted; }, flood_deadline_ms);
    stop = true;
    for (std::thread& t : flood)
        t.join();
    ASSERT_TRUE(flooded) << a.transport->handshake.hellos_accepted.load() - checked_before << " fresh ids checked, "
                         << a.transport->handshake.rate_limited.load() << " held back by the limits";
    EXPECT_LE(netstream_identity_pins_count(pins), sources * 2 * NETSTREAM_PINS_PER_ADDRESS + 4u)
        << "each address's fresh ids take a bounded share of the table";

    // The impostor claims b's id from the attacker's own address, hello
    // after hello.
    Thrower th;
    const netaddr4 impostor_address = th.open_at(rig, 2, NETUDP_OPEN_BROADCAST);
    ASSERT_GE(th.fd, 0);
    Forger impostor(impostor_address);
    ASSERT_TRUE(wait_until([&] {
        th.send(Bytes(impostor.ngid.raw, impostor.ngid.raw + 32), a.broadcast());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return announced_at(a, impostor.ngid);
    }));
    EVP_PKEY* impostor_key = netcrypto_rsa_generate();
    ASSERT_NE(impostor_key, nullptr);
    const Bytes claim = impostor.hello_as(b_id, impostor_key);
    const uint64_t refused_before = a.transport->handshake.identities_refused.load();
    const auto admitted = [&] {
        nettable_item* it = netstream_peer_find(a.transport, &impostor_address);
        if (it)
            netstream_peer_release(a.transport);
        return it != nullptr;
    };
    // Paced below the address's rate: every claim is checked.
    EXPECT_TRUE(wait_until([&] {
        th.send(claim, a.broadcast());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return a.transport->handshake.identities_refused.load() >= refused_before + 3 || admitted();
    }));
    EXPECT_FALSE(admitted()) << "the impostor took b's id";
    EXPECT_GE(a.transport->handshake.identities_refused.load(), refused_before + 3);

    // Told once, naming b's id; b's peer is still there with its session.
    size_t told = 0;
    for (const Event& e : a_owner.events()) {
        if (e.kind != Event::peer || e.code != netstream_peer_identity_refused)
            continue;
        ++told;
        netstream_peer_identity id;
        ASSERT_EQ(e.record.size(), sizeof id);
        std::memcpy(&id, e.record.data(), sizeof id);
        EXPECT_EQ(netxid_compare(id.instance_id.raw, b_id.raw), 0);
        EXPECT_EQ(id.address, impostor_address.address);
    }
    EXPECT_EQ(told, 1u);
    const netaddr4 b_address = b.unicast();
    nettable_item* b_peer = netstream_peer_find(a.transport, &b_address);
    ASSERT_NE(b_peer, nullptr);
    EXPECT_EQ(netxid_compare(netstream_peer_of(b_peer)->instance_id.raw, b_id.raw), 0);
    netstream_peer_release(a.transport);
    EVP_PKEY_free(impostor_key);
    netplatform_udp_close(th.fd);
    a.stop();
}

// A stream of strangers, each with a fresh id and never answering, from an
// address below the node's own (the node draws their keys): the node takes
// them within its bound of one address, the newest in the place of the
// oldest, and the core keys a session at once for every one. A session made
// for a stranger the node then gave up goes with it: the core keeps sessions
// only of strangers the node still has, so the flood holds no more of them
// than the node's bounds allow.
TEST(StrangerSessions, GoWithTheStrangerTheNodeGaveUp)
{
    NODE_RIG(rig, 2);
    node_fixture::in_ns(rig, 1, [&] {
        netstream_node_config c = corefix::core_config(rig.node(1), 2);
        ASSERT_EQ(netstream_core_create(&c), netresult_ok);
        ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok);
    });
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    netstream_transport* target = nullptr;
    ASSERT_TRUE(wait_until([&] {
        const uint64_t node = core->node.load();
        target = node ? node_fixture::transport_at(node, rig.node(1).address_be) : nullptr;
        return target != nullptr;
    }));
    const netaddr4 to = target->broadcast_bound;

    // Twice as many strangers as the node keeps of one address.
    constexpr int sources = 2 * NETSTREAM_STRANGERS_PER_ADDRESS;
    std::vector<int> fds;
    std::vector<Forger> forgers;
    in_ns(rig, 0, [&] {
        for (int k = 0; k < sources; ++k) {
            const int fd = netplatform_udp_open(rig.node(0).address_be, 0, NETUDP_OPEN_BROADCAST);
            netaddr4 self{};
            if (fd >= 0)
                netplatform_udp_local(fd, &self.address, &self.port);
            fds.push_back(fd);
            forgers.emplace_back(self);
        }
    });
    ASSERT_TRUE(std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    const auto send = [&](size_t k, const uint8_t* data, size_t length) {
        size_t sent = 0;
        netplatform_udp_send(fds[k], data, length, to.address, to.port, &sent);
    };
    const auto announced = [&](size_t k) {
        nettable_item* it = netstream_announced_find(target, &forgers[k].ngid);
        if (it)
            nettable_release_reader(target->announced);
        return it != nullptr;
    };
    ASSERT_TRUE(wait_until([&] {
        bool all = true;
        for (size_t k = 0; k < forgers.size(); ++k)
            if (!announced(k)) {
                all = false;
                send(k, forgers[k].ngid.raw, 32);
            }
        if (!all)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return all;
    })) << "the sources were not all announced";

    // One hello with a fresh id from every source, eight a second: within
    // the address's limits, so every one is checked.
    EVP_PKEY* key = netcrypto_rsa_generate();
    ASSERT_NE(key, nullptr);
    std::mt19937_64 random(20261216);
    const uint64_t checked = target->handshake.hellos_accepted.load();
    for (size_t k = 0; k < forgers.size(); ++k) {
        const Bytes h = forgers[k].hello_as(fresh_id(random), key);
        send(k, h.data(), h.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    EVP_PKEY_free(key);
    ASSERT_TRUE(wait_until([&] {
        return target->handshake.hellos_accepted.load() - checked >= static_cast<uint64_t>(sources);
    })) << target->handshake.hellos_accepted.load() - checked << " of " << sources << " checked, "
        << target->handshake.rate_limited.load() << " held back by the limits";
    // The last stranger is in (its admission gave up the oldest first), and
    // every event of it reached the core.
    ASSERT_TRUE(wait_until([&] {
        nettable_item* it = netstream_peer_find(target, &forgers.back().self);
        if (it)
            netstream_peer_release(target);
        return it != nullptr;
    }));
    ASSERT_TRUE(wait_until([&] { return netqueue_count(core->mailbox[netstream_mb_peer]->queue) == 0; }));

    uint32_t peers = 0;
    uint32_t strangers = 0;
    netstream_peer_counts(target, &peers, &strangers);
    EXPECT_EQ(strangers, NETSTREAM_STRANGERS_PER_ADDRESS) << "the newest stay";
    uint32_t sessions = 0;
    nettable_each(core->sessions, [&](nettable_item* it) {
        ++sessions;
        nettable_item* peer = netstream_peer_find_by_id(target, &it->key);
        EXPECT_NE(peer, nullptr) << "a session of a stranger the node gave up, port "
                                 << ntohs(netstream_session_of(it)->port);
        if (peer)
            netstream_peer_release(target);
        return true;
    });
    EXPECT_EQ(sessions, strangers) << "the node drew the keys of every stranger of a lower address";

    netstream_core_release(core);
    node_fixture::in_ns(rig, 1, [&] { netstream_control(netstream_control_stop); });
    EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
    for (int fd : fds)
        netplatform_udp_close(fd);
}

// A whole exchange recorded and played again from the address of a peer
// that has gone: its hello still checks (the key is the one pinned), but its
// key record brings a session key this node installed before, and no
// session comes of it.
TEST_F(PinnedAdmission, AKeyRecordPlayedAgainAfterItsSenderWentBuysNoSession)
{
    NODE_RIG(rig, 2);
    RigNode a(rig, 0, &a_owner, GROUP_FLAGS, fast_timing(), 0x3, pins);
    auto b = std::make_unique<RigNode>(rig, 1, &b_owner, GROUP_FLAGS);
    ASSERT_NE(a.transport, nullptr);
    ASSERT_NE(b->transport, nullptr);
    ASSERT_TRUE(wait_until([&] { return keyed(a_owner) && keyed(b_owner); }));
    // b is the keyer (10.77.0.2 compares greater): what a installed came
    // in b's key record, which the recording holds with b's hello.
    const netaddr4 b_address = b->unicast();
    const netaddr4 b_announcer = b->broadcast();
    const netaddr4 a_address = a.unicast();
    nettable_item* item = netstream_peer_find(b->transport, &a_address);
    ASSERT_NE(item, nullptr);
    const netstream_peer* to_a = netstream_peer_of(item);
    ASSERT_EQ(to_a->bound_key_record_length.load(), NETPROTO_KEY_RECORD_SIZE);
    const Bytes record(to_a->bound_key_record, to_a->bound_key_record + NETPROTO_KEY_RECORD_SIZE);
    netstream_peer_release(b->transport);
    const Bytes hello(b->transport->bound_hello, b->transport->bound_hello + NETPROTO_HELLO_SIZE);
    const Bytes announce(b->transport->node_group_id.raw, b->transport->node_group_id.raw + 32);

    // b goes; a lets go of its peer, as it does of one that went away.
    b.reset();
    item = netstream_peer_find(a.transport, &b_address);
    ASSERT_NE(item, nullptr);
    netstream_peer_close(a.transport, item);
    netstream_peer_release(a.transport);
    ASSERT_EQ(peer_count(a.transport), 0u);

    // b's announces left from its broadcast socket, its hellos and key
    // records from its unicast one.
    Thrower th;
    in_ns(rig, 1, [&] {
        th.fd = netplatform_udp_open(b_address.address, b_address.port, 0);
        th.spare = netplatform_udp_open(b_announcer.address, b_announcer.port, NETUDP_OPEN_BROADCAST);
    });
    ASSERT_GE(th.fd, 0) << "b's address and port are free again";
    ASSERT_GE(th.spare, 0);
    const size_t sessions = a_owner.count(Event::peer, netstream_peer_keyed);
    // The recording, from b's address: announce, hello until a waits for
    // a key again, then the key record.
    ASSERT_TRUE(wait_until([&] {
        th.send_spare(announce, a.broadcast());
        th.send(hello, a.broadcast());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return peer_count(a.transport) == 1;
    })) << "the recorded hello still checks: " << a.transport->handshake.hellos_accepted.load() << " checked, "
        << a.transport->handshake.hellos_refused.load() << " refused, " << a.transport->handshake.announces_refused.load()
        << " announces refused, " << a.transport->handshake.unknown_groups.load() << " unknown, "
        << a.transport->handshake.rate_limited.load() << " limited, " << a.transport->handshake.identities_refused.load();
    // The whole recording goes again each round, as a replayer sends it.
    EXPECT_TRUE(wait_until([&] {
        th.send_spare(announce, a.broadcast());
        th.send(hello, a.broadcast());
        th.send(record, a.broadcast());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return a.transport->handshake.key_records_replayed.load() > 0;
    })) << "the recorded key record is refused: " << a.transport->handshake.key_records_refused.load()
        << " refused, " << a.transport->handshake.key_records_accepted.load() << " accepted, "
        << a.transport->handshake.rate_limited.load() << " limited, " << a.transport->handshake.unknown_groups.load()
        << " unknown, " << a.transport->handshake.own_records.load() << " own, " << peer_count(a.transport)
        << " peers";
    EXPECT_EQ(netstream_identity_pins_replayed(pins), a.transport->handshake.key_records_replayed.load());
    EXPECT_EQ(a_owner.count(Event::peer, netstream_peer_keyed), sessions) << "no session for the recording";
    netplatform_udp_close(th.fd);
    netplatform_udp_close(th.spare);
    a.stop();
}

} // namespace
