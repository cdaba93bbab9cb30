// labels: threaded network
// The STUN client: its response checks on forged answers, and the five tests
// against Debian's stund (RFC 3489) in a namespace of its own holding both
// server addresses, or against a server that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "net/node.h"
#include "net/stun_client.h"
#include "net/transport.h"
#include "node_fixture.h"
#include "rig/netns_rig.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

constexpr uint32_t SERVER = 0x0A000001;   // network order below
constexpr uint16_t SERVER_PORT = 3478;

// A response to test tag: the header, then attributes of {type, bytes}.
std::vector<uint8_t> response(uint8_t tag, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs)
{
    // The tag is the first byte of the transaction id, at offset 4, and is how the client tells
    // which test an answer belongs to. The rest of the 20-byte header is filler, and the length is
    // patched in at the end.
    std::vector<uint8_t> m = {0x01, 0x01, 0, 0, tag};
    m.resize(20, 0x11);
    for (const auto& [type, value] : attrs) {
        // Type and length go out high byte first, followed by the value without padding. The
        // length is taken from the value itself, so a test that wants a wrong one changes the
        // finished message.
        m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                           static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
        m.insert(m.end(), value.begin(), value.end());
    }
    // The length field leaves out the header. One address attribute takes 4 + 8 bytes, so the
    // message is 32 bytes long and the field says 12.
    const uint16_t length = static_cast<uint16_t>(m.size() - 20);
    m[2] = static_cast<uint8_t>(length >> 8);
    m[3] = static_cast<uint8_t>(length);
    return m;
}

// An IPv4 address attribute value: family 1, port, address (host order in).
std::vector<uint8_t> addr(uint32_t address, uint16_t port)
{
    return {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), static_cast<uint8_t>(address >> 24),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

// A client record without sockets or threads, waiting for test 1 to 3.
struct Bare {
    Bare()
    {
        c.input.server_address = htonl(SERVER);
        c.input.server_port = htons(SERVER_PORT);
        // Four tests are counted, 2 to 5; test 1 is not. Tests 4 and 5 are part of the count
        // although just the first three are marked pending, because they start when test 1 is
        // answered.
        c.outstanding.store(4);
        for (unsigned t = 0; t < 3; ++t)
            c.requests[t].flags.store(NETSTUN_REQUEST_PENDING);
    }
    int32_t take(const std::vector<uint8_t>& m) { return netstun_parse_response(&c, m.data(), m.size()); }
    netstun_client c{};
};

TEST(stun_parse, ForgedAnswersChangeNothing)
{
    const auto source = addr(SERVER, SERVER_PORT);
    const auto mapped = addr(0xC0000201, 4000);
    struct Case {
        const char* what;
        std::vector<uint8_t> m;
        int32_t result;
    } cases[] = {
        {"another source", response(0x87, {{1, mapped}, {4, addr(SERVER + 1, SERVER_PORT)}, {5, addr(SERVER + 1, 3479)}}),
         netresult_ok},
        {"no source", response(0x87, {{1, mapped}, {5, addr(SERVER + 1, 3479)}}), netresult_ok},
        {"address attribute under 8 bytes", response(0x87, {{4, {0, 1, 0x0D, 0x96}}}), netresult_bad_argument},
        {"attribute past the end", [&] {
             // Byte 23 is the low byte of the first attribute's length, after the 20-byte header
             // and the 2-byte type. Changing it from 8 to 9 makes the attribute end at byte 33 of
             // a 32-byte message.
             auto m = response(0x87, {{4, source}});
             m[23] = 9;
             return m;
         }(), netresult_bad_argument},
        {"unknown tag", response(0x55, {{4, source}}), netresult_bad_argument},
    };
    for (const Case& k : cases) {
        // A new record for each case, so that one answer cannot hide what another one left behind.
        Bare b;
        EXPECT_EQ(b.take(k.m), k.result) << k.what;
        EXPECT_EQ(b.c.mapped_address.load(), 0u) << k.what;
        EXPECT_EQ(b.c.changed_port.load(), 0u) << k.what;
        // requests is indexed from 0, so entry 3 is test 4 and entry 4 is test 5. Had the answer
        // been applied, both would be pending now.
        EXPECT_FALSE(b.c.requests[3].flags.load() & NETSTUN_REQUEST_PENDING) << k.what << ": no test 4";
        EXPECT_FALSE(b.c.requests[4].flags.load() & NETSTUN_REQUEST_PENDING) << k.what << ": no test 5";
    }
    Bare b;
    auto long_field = response(0x87, {{4, source}});
    // Raises the header's length from 12 to 13 while 12 bytes follow the header.
    long_field[3] += 1;
    EXPECT_EQ(b.take(long_field), netresult_bad_argument) << "length field past the datagram";
    // 20 bytes of header, 4 of attribute header and 2025 of value make 2049. The length fields
    // agree with that, so the size is what gets the message refused.
    std::vector<uint8_t> huge = response(0x97, {{0x8022, std::vector<uint8_t>(2049 - 24, 0)}});
    ASSERT_EQ(huge.size(), 2049u);
    EXPECT_EQ(b.take(huge), netresult_bad_argument) << "2049 bytes";
    // The refused answers have not been counted as an end of any test.
    EXPECT_EQ(b.c.outstanding.load(), 4);
}

TEST(stun_parse, TestOneFromTheServerStartsTestsFourAndFiveOnce)
{
    Bare b;
    // The source is the configured server, which is what lets this answer count. The changed
    // address differs from the server in both address and port, so the checks below can tell the
    // two apart.
    const auto m = response(0x87, {{1, addr(0xC0000201, 4000)},
                                   {4, addr(SERVER, SERVER_PORT)},
                                   {5, addr(SERVER + 1, 3479)},
                                   {0x8020, addr(0x11223344, 0x5566)}});
    ASSERT_EQ(b.take(m), netresult_ok);
    EXPECT_EQ(b.c.mapped_address.load(), htonl(0xC0000201));
    EXPECT_EQ(b.c.mapped_port.load(), htons(4000));
    EXPECT_EQ(b.c.changed_address.load(), htonl(SERVER + 1));
    EXPECT_EQ(b.c.changed_port.load(), htons(3479));
    // The value comes out exactly as it went in: the client stores this attribute without undoing
    // any XOR.
    EXPECT_EQ(b.c.xor_address.load(), htonl(0x11223344)) << "kept as received";
    // Test 4 is aimed at the changed address and test 5 at the mapped port, both taken from this
    // answer.
    EXPECT_EQ(b.c.requests[3].address.load(), htonl(SERVER + 1));
    EXPECT_EQ(b.c.requests[4].port.load(), htons(4000));
    EXPECT_EQ(b.c.outstanding.load(), 4) << "test 1 is not counted";
    // Applying the answer to test 1 would mark test 4 pending again, so a cleared flag shows
    // whether the repeat was applied.
    b.c.requests[3].flags.store(0);   // as if test 4 had been answered meanwhile
    ASSERT_EQ(b.take(m), netresult_ok);
    EXPECT_EQ(b.c.requests[3].flags.load(), 0u) << "a second answer to test 1 is not applied";
    // Tests 2, 3 and 5 are answered, the last one twice. The count goes 4, 3, 2, 1 and stays at 1
    // for the repeat, because an answer counts while its test is still pending.
    for (uint8_t tag : {0x97, 0xA7, 0xC7, 0xC7})
        EXPECT_EQ(b.take(response(tag, {})), netresult_ok);
    EXPECT_EQ(b.c.outstanding.load(), 1) << "each test counted once; test 4 still out";
}

// stund in node 2 on both server addresses; the client in node 0.
class stun_rig : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(3);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        a1_ = rig_->node(2).address;
        // The second address is added to the same interface of node 2, so one server process can
        // hold both. Node 0 also gets a permanent neighbour entry for it, so the first packet
        // there does not wait for address resolution.
        a2_be_ = netrig::Rig::address_be(200);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a2_be_, text, sizeof text);
        a2_ = text;
        ASSERT_TRUE(rig_->exec_in(2, {"ip", "addr", "add", a2_ + "/24", "dev", "veth0"}));
        ASSERT_TRUE(rig_->exec_in(0, {"ip", "neigh", "replace", a2_, "lladdr", rig_->node(2).hwaddr, "dev", "veth0",
                                      "nud", "permanent"}));
    }
    // The server goes first, since it runs inside a namespace that the rig takes away.
    void TearDown() override
    {
        stop_stund();
        rig_.reset();
    }
    void start_stund()
    {
        stund_ = fork();
        if (stund_ == 0) {
            // ip replaces itself with the command it is given, so the pid from fork() becomes the
            // server's own and stop_stund() can signal it directly.
            execlp("ip", "ip", "netns", "exec", rig_->node(2).ns.c_str(), "stund", "-h", a1_.c_str(), "-a",
                   a2_.c_str(), static_cast<char*>(nullptr));
            // Reached when exec fails. _exit ends the child at once, without running the test
            // program's exit handlers or going on with the test in a second process.
            _exit(127);
        }
        ASSERT_GT(stund_, 0);
        // Ready once it listens on both ports of both addresses.
        ASSERT_TRUE(node_fixture::wait_until(
            [&] {
                std::string out;
                rig_->exec_in(2, {"ss", "-uln"}, &out);
                return out.find(a2_ + ":3479") != std::string::npos && out.find(a1_ + ":3478") != std::string::npos;
            },
            10000));
    }
    void stop_stund()
    {
        // The check matters: kill() with -1 would signal every process it is allowed to reach. The
        // pid is -1 before a start, after a failed fork and after a stop, so a second call does
        // nothing.
        if (stund_ > 0) {
            kill(stund_, SIGTERM);
            waitpid(stund_, nullptr, 0);
            stund_ = -1;
        }
    }
    netstun_client* client_in_node0(uint16_t server_port = SERVER_PORT)
    {
        netstun_client* c = nullptr;
        // A socket stays in the namespace it was created in, so the client has to be created
        // inside node 0 but can be watched from outside afterwards. A null result is left for the
        // caller to check.
        node_fixture::in_ns(*rig_, 0, [&] {
            netstun_input in{};
            // The fields are in network order. The rig's address_be already is, and the port is
            // converted.
            in.server_address = rig_->node(2).address_be;
            in.server_port = htons(server_port);
            in.local_address = rig_->node(0).address_be;
            c = netstun_client_create(&in);
        });
        return c;
    }
    std::unique_ptr<netrig::Rig> rig_;
    std::string a1_, a2_;
    uint32_t a2_be_ = 0;
    pid_t stund_ = -1;
};

TEST_F(stun_rig, WithoutTranslationTheMappedAddressIsTheClientsOwn)
{
    start_stund();
    // Taken before the client is created, so the 5 s bound covers its start as well. Ending sooner
    // than that means the tests were answered and did not just run out of time.
    const uint64_t start = nettime_mono_ms();
    netstun_client* c = client_in_node0();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(node_fixture::wait_until([&] { return c->outstanding.load() == 0; }))
        << "tests 2 to 5 never ended";
    EXPECT_LT(nettime_mono_ms() - start, 5000u);
    uint32_t own = 0;
    uint16_t own_port = 0;
    // No local port was asked for, so the one the socket really got is read back to compare with
    // the port the server reported.
    ASSERT_EQ(netudp_socket_local(c->socket[0], &own, &own_port), netresult_ok);
    EXPECT_EQ(c->mapped_address.load(), rig_->node(0).address_be);
    EXPECT_EQ(c->mapped_port.load(), own_port);
    EXPECT_EQ(c->changed_address.load(), a2_be_);
    EXPECT_EQ(c->changed_port.load(), htons(3479));
    netstun_client_destroy(&c);
}

TEST_F(stun_rig, ASilentServerGetsTestsOneToThreeEveryQuarterSecondForFiveSeconds)
{
    // A socket on the server's address and port that counts and never
    // answers, read until the client is gone (the whole of its run).
    std::map<uint8_t, int> seen;
    // Flags between the test and the server thread. The map needs no lock: the server thread alone
    // writes it, and the test reads it after the join.
    std::atomic<bool> listening{false}, client_gone{false};
    std::thread server([&] {
        node_fixture::in_ns(*rig_, 2, [&] {
            netstream_udp_socket* s = nullptr;
            // A failure here leaves listening false. The test notices that after the join, when
            // the thread has ended.
            if (netudp_socket_open(&s, rig_->node(2).address_be, htons(SERVER_PORT), 0) != netresult_ok)
                return;
            listening = true;
            uint8_t buffer[NETSTUN_DATAGRAM_MAX];
            for (bool drained = false; !drained;) {
                // Once the client is gone, what it sent is read to the end.
                const bool last = client_gone.load();
                uint32_t a;
                uint16_t p;
                // Set again on each pass, because the receive overwrites it with the size of what
                // it got.
                uint64_t n = sizeof buffer;
                const bool got = netudp_receive(s, &a, &p, buffer, &n) == netresult_ok && n;
                // Datagrams of another size are not counted. Byte 4 is the tag, at the same offset
                // as in the answers.
                if (got && n == NETSTUN_REQUEST_SIZE)
                    ++seen[buffer[4]];
                drained = last && !got;
            }
            netudp_socket_close(&s);
        });
    });
    netstun_client* c = nullptr;
    // No fatal assertion may stand between here and the join: it would return from the test and
    // destroy a thread that is still joinable, which ends the whole program. Failures are
    // therefore kept in made and listening and asserted later.
    if (node_fixture::wait_until([&] { return listening.load(); }, 60000))
        c = client_in_node0();
    // Taken after the client was created, so the wait below covers at least its full run and one
    // more pass.
    const uint64_t created = nettime_mono_ms();
    const bool made = c != nullptr;
    if (c) {
        // The client asks for NETSTUN_RUN_MS and then stops asking by itself.
        while (nettime_mono_ms() - created <= c->run_ms + NETSTUN_PASS_MS)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c->mapped_address.load(), 0u);
        EXPECT_EQ(c->changed_address.load(), 0u);
        netstun_client_destroy(&c);
    }
    // Set once the client has been destroyed, so the server thread can empty its socket and end.
    client_gone = true;
    server.join();
    ASSERT_TRUE(listening.load()) << "the silent server's socket";
    ASSERT_TRUE(made) << "the client";
    // 5000 ms at one pass per 250 ms is 20 passes after the first one, 21 in all, and the bound
    // leaves room for one more.
    for (uint8_t tag : {0x87, 0x97, 0xA7}) {
        // One pass at once, then one a quarter second after the last began,
        // for 5 s: at most 22. A loaded machine delays passes, so fewer, but
        // the tests are asked again.
        EXPECT_LE(seen[tag], 22) << std::hex << int(tag);
        EXPECT_GE(seen[tag], 2) << std::hex << int(tag);
    }
    // count() does not add entries to the map, unlike the [] used above, so asking for these two
    // tags cannot create them.
    EXPECT_EQ(seen.count(0xB7) + seen.count(0xC7), 0u) << "tests 4 and 5 never start";
}

TEST_F(stun_rig, ANodeInConnectModeWithAServerRunsTheTestsOnItsInterface)
{
    start_stund();
    node_fixture::Owner owner;
    uint64_t node = 0;
    node_fixture::in_ns(*rig_, 0, [&] {
        netstream_node_config c = node_fixture::veth_config(&owner, rig_->node(0), node_fixture::CONNECT_FLAGS);
        // A server address and port in the configuration are all this test adds; the client is
        // made by the node itself.
        c.stun_address = rig_->node(2).address_be;
        c.stun_port = htons(SERVER_PORT);
        node = netstream_node_create(&c);
    });
    ASSERT_NE(node, 0u);
    netstream_transport* t = node_fixture::transport_at(node, rig_->node(0).address_be);
    ASSERT_NE(t, nullptr);
    // The client belongs to the node's transport, so the test just looks at it and does not
    // destroy it as the other tests do. Neither pointer is used after the node has been stopped.
    auto* c = static_cast<netstun_client*>(t->stun);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(node_fixture::wait_until([&] { return c->outstanding.load() == 0; }));
    EXPECT_EQ(c->mapped_address.load(), rig_->node(0).address_be);
    EXPECT_EQ(c->changed_address.load(), a2_be_);
    EXPECT_EQ(netstream_node_stop(node), netresult_ok);
}

// Behind a router that masquerades: the client in a namespace of its own on
// a private link to node 1, which forwards to the bridge with nftables'
// masquerade; the server sees, and reports, the router's address.
TEST_F(stun_rig, BehindAMasqueradeTheMappedAddressIsTheRouters)
{
    start_stund();
    const std::string ns = rig_->node(1).ns + "c";
    // At most five digits after the prefix, 7 characters in all, which stays within the 15 that
    // Linux allows for an interface name.
    const std::string inside = "vc" + std::to_string(getpid() % 100000);
    // Deletes the namespace on each way out of the test, including a failed assertion half way
    // through the steps. It is set up before the first step runs, and the link goes with the
    // namespace.
    struct Cleanup {
        std::string ns;
        ~Cleanup() { netrig::run_command({"ip", "netns", "del", ns}); }
    } cleanup{ns};
    // The order counts: the namespace before its link, the address and the link's state before the
    // default route through it, and the nftables table before its chain and the chain before its
    // rule. The rule applies to what leaves by veth0, the side towards the bridge.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns},
        {"ip", "link", "add", inside, "address", "02:78:00:00:00:02", "netns", ns, "type", "veth", "peer", "name",
         "lan0", "address", "02:78:00:00:00:01", "netns", rig_->node(1).ns},
        {"ip", "-n", ns, "addr", "add", "192.168.77.2/24", "dev", inside},
        {"ip", "-n", ns, "link", "set", inside, "up"},
        {"ip", "-n", ns, "link", "set", "lo", "up"},
        {"ip", "-n", ns, "route", "add", "default", "via", "192.168.77.1"},
        {"ip", "-n", rig_->node(1).ns, "addr", "add", "192.168.77.1/24", "dev", "lan0"},
        {"ip", "-n", rig_->node(1).ns, "link", "set", "lan0", "up"},
        // Neighbours known from the start, as on the rig's own links.
        {"ip", "-n", ns, "neigh", "replace", "192.168.77.1", "lladdr", "02:78:00:00:00:01", "dev", inside, "nud",
         "permanent"},
        {"ip", "-n", rig_->node(1).ns, "neigh", "replace", "192.168.77.2", "lladdr", "02:78:00:00:00:02", "dev",
         "lan0", "nud", "permanent"},
        {"ip", "netns", "exec", rig_->node(1).ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "netns", "exec", rig_->node(1).ns, "nft", "add", "table", "ip", "nat"},
        {"ip", "netns", "exec", rig_->node(1).ns, "nft", "add", "chain", "ip", "nat", "post",
         "{ type nat hook postrouting priority 100; }"},
        {"ip", "netns", "exec", rig_->node(1).ns, "nft", "add", "rule", "ip", "nat", "post", "oifname", "veth0",
         "masquerade"},
    };
    for (const auto& step : steps) {
        std::string out;
        ASSERT_TRUE(netrig::run_command(step, &out)) << step[0] << " " << step[3] << ": " << out;
    }
    // The client's tests run for 5 s from its start: its link must pass
    // traffic by then, however long a loaded machine puts the link off.
    std::string down;
    ASSERT_TRUE(netrig::wait_link_passes(ns, inside, false, &down)) << down;
    ASSERT_TRUE(netrig::wait_link_passes(rig_->node(1).ns, "lan0", false, &down)) << down;
    netstun_client* c = nullptr;
    // A thread of its own enters the namespace, since this one is not a node of the rig and
    // entering changes the calling thread. The join makes c visible to the test; if entering
    // fails, c stays null and the assertion below reports it.
    std::thread in_client([&] {
        netrig::InNetns enter(ns);
        if (!enter.ok())
            return;
        netstun_input in{};
        in.server_address = rig_->node(2).address_be;
        in.server_port = htons(SERVER_PORT);
        // Writes the address in network order, as the field needs it.
        inet_pton(AF_INET, "192.168.77.2", &in.local_address);
        c = netstun_client_create(&in);
    });
    in_client.join();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(node_fixture::wait_until([&] { return c->mapped_address.load() != 0; }));
    EXPECT_EQ(c->mapped_address.load(), rig_->node(1).address_be) << "the router's address";
    EXPECT_EQ(c->changed_address.load(), a2_be_);
    netstun_client_destroy(&c);
}

} // namespace
