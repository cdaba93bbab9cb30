// labels: network threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rig/netns_rig.h"
#include "runtime/nethost.h"
#include "runtime/nettime.h"

namespace {

using clock_type = std::chrono::steady_clock;

int64_t elapsed_ns(clock_type::time_point since)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - since).count();
}

uint32_t ipv4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

std::string expected_id(const std::string& name, const uint8_t hw[6])
{
    std::string bytes = name + std::string(reinterpret_cast<const char*>(hw), 6);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    return text;
}

struct Datagram {
    netudp_datagram* d = nullptr;
    explicit Datagram(uint64_t capacity) { netudp_datagram_create(&d, capacity); }
    ~Datagram() { netudp_datagram_destroy(&d); }
    netudp_datagram* operator->() { return d; }
    uint8_t* data() { return netudp_datagram_data(d); }
    void fill_send(uint32_t to, uint16_t port, const std::string& text)
    {
        d->address = to;
        d->port = port;
        d->sent = 0;
        d->length = text.size();
        std::memcpy(data(), text.data(), text.size());
    }
};

// A socket bound to a rig node's address, with its port.
struct Endpoint {
    netstream_udp_socket* s = nullptr;
    uint32_t address = 0;
    uint16_t port = 0;
    ~Endpoint() { netudp_socket_close(&s); }
};

// Two namespaces on one bridge, a socket in each. The sockets stay in the
// namespace they were made in, so the test thread itself can use them.
class UdpPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig = std::make_unique<netrig::Rig>(2);
        ASSERT_TRUE(rig->ok()) << rig->error();
        open_in(0, &a);
        open_in(1, &b);
    }

    void open_in(int node, Endpoint* e, uint32_t flags = 0)
    {
        netrig::InNetns in(rig->node(node).ns);
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(netresult_ok, netudp_socket_open(&e->s, rig->node(node).address_be, 0, flags));
        ASSERT_EQ(netresult_ok, netudp_socket_local(e->s, &e->address, &e->port));
        EXPECT_EQ(e->address, rig->node(node).address_be);
        EXPECT_NE(e->port, 0);
    }

    // Waits up to 5 s until a datagram waits at e: one crosses the rig's
    // bridge on its own time, which a loaded machine can make longer than a
    // receive's own wait.
    static bool readable(const Endpoint& e)
    {
        pollfd ready{e.s->fd, POLLIN, 0};
        return poll(&ready, 1, 5000) == 1;
    }

    // Sends text from one endpoint to another with netudp_exchange.
    void send(Endpoint& from, const Endpoint& to, const std::string& text)
    {
        Datagram out(text.size() + 1);
        out.fill_send(to.address, to.port, text);
        ASSERT_EQ(netresult_ok, netudp_exchange(from.s, out.d, nullptr, 1000000000));
        ASSERT_EQ(out->sent, text.size());
    }

    std::unique_ptr<netrig::Rig> rig;
    Endpoint a, b;
};

} // namespace

// ---------------------------------------------------------------------------
// Processor class

TEST(nethost, cpu_class_by_processor_count)
{
    const std::pair<unsigned, int> cases[] = {{0, 0},   {1, 0},   {3, 0},   {4, 1},   {7, 1},   {8, 2},
                                              {15, 2},  {16, 3},  {24, 3},  {31, 3},  {32, 4},  {63, 4},
                                              {64, 5},  {127, 5}, {128, 6}, {255, 6}, {256, 7}, {300, 7},
                                              {4096, 7}, {~0u, 7}};
    for (auto [n, cls] : cases)
        EXPECT_EQ(cls, nethost_cpu_class_of(n)) << n << " processors";
    EXPECT_EQ(nethost_cpu_class_of(static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))), nethost_cpu_class());
}

// ---------------------------------------------------------------------------
// Adapter flags and identifiers

TEST(nethost, adapter_flags_by_type_address_and_hardware)
{
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    const uint8_t last_byte_only[6] = {0, 0, 0, 0, 0, 0x01};
    const uint8_t none[6] = {};
    const uint32_t addr = ipv4("10.0.0.1");
    struct Case {
        const char* what;
        uint32_t address;
        const uint8_t* hw;
        uint32_t type;
        uint32_t flags;
    } cases[] = {
        {"Ethernet with address and MAC", addr, mac, NETHOST_IFTYPE_ETHERNET, 0x4F},
        {"Wi-Fi with address and MAC", addr, mac, NETHOST_IFTYPE_IEEE80211, 0x4F},
        {"loopback with address", ipv4("127.0.0.1"), none, NETHOST_IFTYPE_LOOPBACK, 0x6D},
        {"Ethernet without address", 0, mac, NETHOST_IFTYPE_ETHERNET, 0x42},
        {"token ring", addr, none, NETHOST_IFTYPE_TOKEN_RING, 0x4D},
        {"FDDI", addr, none, NETHOST_IFTYPE_FDDI, 0x4D},
        {"PPP", addr, none, NETHOST_IFTYPE_PPP, 0x8D},
        {"tunnel (other)", addr, none, NETHOST_IFTYPE_OTHER, 0x0D},
        {"MAC with only its last byte set", 0, last_byte_only, NETHOST_IFTYPE_OTHER, 0x02},
        {"no hardware address given", addr, nullptr, NETHOST_IFTYPE_ETHERNET, 0x4D},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.flags, nethost_adapter_flags(c.address, c.hw, c.type)) << c.what;
    // What callers ask for: an address (13) never matches an adapter without.
    EXPECT_NE(13u, nethost_adapter_flags(0, mac, NETHOST_IFTYPE_ETHERNET) & 13u);
}

TEST(nethost, adapter_id_is_sha256_of_name_and_mac)
{
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const uint8_t zero[6] = {};
    char id[NETHOST_ADAPTER_ID_SIZE];
    ASSERT_EQ(netresult_ok, nethost_adapter_id("enp3s0", mac, id, sizeof id));
    EXPECT_EQ(expected_id("enp3s0", mac), id);
    EXPECT_EQ(32u, std::strlen(id));
    // No hardware address hashes as six zero bytes; another name, another id.
    ASSERT_EQ(netresult_ok, nethost_adapter_id("lo", nullptr, id, 33));
    EXPECT_EQ(expected_id("lo", zero), id);
    char other[33];
    nethost_adapter_id("lo1", nullptr, other, sizeof other);
    EXPECT_STRNE(id, other);

    EXPECT_EQ(netresult_bad_argument, nethost_adapter_id(nullptr, mac, id, sizeof id));
    EXPECT_EQ(netresult_bad_argument, nethost_adapter_id("lo", mac, nullptr, sizeof id));
    EXPECT_EQ(netresult_bad_argument, nethost_adapter_id("lo", mac, id, 32));
}

TEST(nethost, adapters_list_rejects_null_and_free_is_null_safe)
{
    EXPECT_EQ(-1, nethost_adapters_list(nullptr, 0));
    nethost_adapters_free(nullptr);
    nethost_adapter* none = nullptr;
    nethost_adapters_free(&none);
    EXPECT_EQ(none, nullptr);
}

// The list as seen by a thread inside a namespace with lo, one veth on the
// bridge, and a second veth pair with an address but down.
TEST(nethost, adapters_list_inside_a_namespace)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    const netrig::Node& n = rig.node(0);
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "add", "vxa", "type", "veth", "peer", "name", "vxb"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "addr", "add", "10.77.9.1/24", "dev", "vxa"}));
    std::string link;
    ASSERT_TRUE(rig.exec_in(0, {"cat", "/sys/class/net/veth0/address"}, &link));
    uint8_t mac[6] = {};
    ASSERT_EQ(6, std::sscanf(link.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                             &mac[4], &mac[5]));

    std::map<uint32_t, std::vector<std::string>> listed; // required flags -> descriptions
    std::vector<nethost_adapter> all;
    int rc_all = -2;
    ASSERT_TRUE(rig.run_in(0, [&] {
        nethost_adapter* list = nullptr;
        rc_all = nethost_adapters_list(&list, 0);
        for (nethost_adapter* a = list; a; a = a->next)
            all.push_back(*a);
        nethost_adapters_free(&list);
        EXPECT_EQ(list, nullptr);
        for (uint32_t required : {13u, 45u, 77u, 0x4Fu, 0x80u}) {
            ASSERT_EQ(0, nethost_adapters_list(&list, required));
            for (nethost_adapter* a = list; a; a = a->next)
                listed[required].push_back(a->description);
            nethost_adapters_free(&list);
        }
    }));
    ASSERT_EQ(0, rc_all);
    // Only this namespace's interfaces, in index order: never the machine's own.
    std::vector<std::string> names;
    for (auto& a : all)
        names.push_back(a.description);
    EXPECT_EQ((std::vector<std::string>{"lo", "veth0", "vxb", "vxa"}), names);
    ASSERT_EQ(4u, all.size());

    const nethost_adapter& lo = all[0];
    EXPECT_EQ(0x6Du, uint32_t{lo.flags});
    EXPECT_EQ(ipv4("127.0.0.1"), uint32_t{lo.address});
    EXPECT_EQ(ipv4("255.0.0.0"), uint32_t{lo.mask});
    EXPECT_EQ(ipv4("127.255.255.255"), uint32_t{lo.broadcast});
    const uint8_t zero6[6] = {};
    EXPECT_EQ(expected_id("lo", zero6), lo.id);

    const nethost_adapter& veth = all[1];
    EXPECT_EQ(0x4Fu, uint32_t{veth.flags}) << "a veth is an Ethernet adapter with address and MAC";
    EXPECT_EQ(n.address_be, uint32_t{veth.address});
    EXPECT_EQ(ipv4("255.255.255.0"), uint32_t{veth.mask});
    EXPECT_EQ(ipv4("10.77.0.255"), uint32_t{veth.broadcast});
    EXPECT_EQ(0, std::memcmp(mac, veth.hwaddr, 6));
    EXPECT_EQ(expected_id("veth0", mac), veth.id);
    EXPECT_EQ(0, uint32_t{veth.port});
    EXPECT_EQ(0, uint32_t{veth.mask_port});
    EXPECT_TRUE(std::all_of(std::begin(veth.reserved), std::end(veth.reserved), [](uint8_t x) { return x == 0; }));
    for (const auto& a : all) {
        EXPECT_EQ(32u, std::strlen(a.id)) << a.description;
        EXPECT_EQ(std::strspn(a.id, "0123456789ABCDEF"), 32u) << a.description;
    }

    // The down veth keeps its address in the kernel but is listed without.
    const nethost_adapter& down = all[3];
    EXPECT_EQ(0x42u, uint32_t{down.flags});
    EXPECT_EQ(0u, uint32_t{down.address});

    EXPECT_EQ((std::vector<std::string>{"lo", "veth0"}), listed[13]);
    EXPECT_EQ((std::vector<std::string>{"lo"}), listed[45]);
    EXPECT_EQ((std::vector<std::string>{"lo", "veth0"}), listed[77]);
    EXPECT_EQ((std::vector<std::string>{"veth0"}), listed[0x4F]);
    EXPECT_TRUE(listed[0x80].empty()) << "no PPP adapter: an empty list, not a failure";
}

// ---------------------------------------------------------------------------
// UDP: bad input that never reaches a socket

TEST(netudp, bad_arguments_answer_a_status)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t buf[16];
    uint64_t len = sizeof buf;
    netstream_udp_socket* s = nullptr;
    EXPECT_EQ(netresult_bad_argument, netudp_socket_open(nullptr, 0, 0, 0));
    EXPECT_EQ(netresult_bad_argument, netudp_socket_open(&s, 0, 0, 0x100));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(netresult_bad_argument, netudp_socket_local(nullptr, &addr, &port));
    EXPECT_EQ(netresult_bad_argument, netudp_socket_set_qos(nullptr, 47));
    netudp_socket_close(nullptr);
    netudp_socket_close(&s);

    EXPECT_EQ(netresult_bad_argument, netudp_receive(nullptr, &addr, &port, buf, &len));
    netudp_datagram* d = nullptr;
    EXPECT_EQ(netresult_bad_argument, netudp_datagram_create(nullptr, 10));
    EXPECT_EQ(netresult_bad_argument, netudp_datagram_create(&d, 0));
    EXPECT_EQ(netresult_bad_argument, netudp_datagram_create(&d, NETUDP_MAX_PAYLOAD + 1));
    EXPECT_EQ(d, nullptr);
    ASSERT_EQ(netresult_ok, netudp_datagram_create(&d, 1440));
    EXPECT_EQ(1440u, d->length);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(d) % 64);
    EXPECT_EQ(netresult_bad_argument, netudp_exchange(nullptr, d, nullptr, 0));
    netudp_datagram_destroy(&d);
    EXPECT_EQ(d, nullptr);
    netudp_datagram_destroy(nullptr);

    // A record with no socket in it: refused, never a crash.
    netstream_udp_socket closed{};
    closed.fd = NETUDP_INVALID_SOCKET;
    EXPECT_EQ(netresult_refused, netudp_receive_wait(&closed, &addr, &port, buf, &len, 0));
    EXPECT_EQ(netresult_refused, netudp_socket_local(&closed, &addr, &port));
    EXPECT_EQ(netresult_refused, netudp_socket_set_qos(&closed, 47));
    Datagram in(16);
    EXPECT_EQ(netresult_refused, netudp_exchange(&closed, nullptr, in.d, 0));
}

TEST_F(UdpPair, bad_arguments_on_a_live_socket)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    uint8_t buf[16];
    uint64_t len = sizeof buf;
    uint64_t zero = 0;
    EXPECT_EQ(netresult_bad_argument, netudp_receive(a.s, nullptr, &port, buf, &len));
    EXPECT_EQ(netresult_bad_argument, netudp_receive(a.s, &addr, nullptr, buf, &len));
    EXPECT_EQ(netresult_bad_argument, netudp_receive(a.s, &addr, &port, nullptr, &len));
    EXPECT_EQ(netresult_bad_argument, netudp_receive(a.s, &addr, &port, buf, nullptr));
    EXPECT_EQ(netresult_bad_argument, netudp_receive(a.s, &addr, &port, buf, &zero));
    EXPECT_EQ(netresult_bad_argument, netudp_socket_local(a.s, nullptr, &port));
    EXPECT_EQ(netresult_bad_argument, netudp_socket_set_qos(a.s, 0));
    EXPECT_EQ(netresult_bad_argument, netudp_socket_set_qos(a.s, 64));

    Datagram out(64);
    Datagram in(64);
    struct Case {
        const char* what;
        uint64_t length, sent;
        uint16_t port;
        bool with_recv;
        uint64_t recv_capacity;
    } cases[] = {
        {"everything already sent, nothing to receive", 10, 10, b.port, false, 0},
        {"length below sent", 5, 10, b.port, true, 64},
        {"receive datagram without capacity, nothing to send", 0, 0, b.port, true, 0},
        {"send to port 0", 10, 0, 0, false, 0},
        {"send longer than a UDP datagram", NETUDP_MAX_PAYLOAD + 1, 0, b.port, false, 0},
    };
    for (const Case& c : cases) {
        out->address = b.address;
        out->port = c.port;
        out->length = c.length;
        out->sent = c.sent;
        in->length = c.recv_capacity;
        auto t0 = clock_type::now();
        EXPECT_EQ(netresult_bad_argument, netudp_exchange(a.s, out.d, c.with_recv ? in.d : nullptr, -1)) << c.what;
        EXPECT_LT(elapsed_ns(t0), 100000000) << c.what << ": answered at once, no wait";
        EXPECT_EQ(c.sent, out->sent) << c.what;
    }
    EXPECT_EQ(netresult_bad_argument, netudp_exchange(a.s, nullptr, nullptr, 0));

    // Binding to an address this namespace does not have is refused.
    netrig::InNetns in_ns(rig->node(0).ns);
    netstream_udp_socket* s = nullptr;
    EXPECT_EQ(netresult_refused, netudp_socket_open(&s, ipv4("10.99.0.1"), 0, 0));
    EXPECT_EQ(s, nullptr);
}

// ---------------------------------------------------------------------------
// UDP between two namespaces

TEST_F(UdpPair, exchange_sends_and_receive_gets_sender)
{
    send(a, b, "hello over the bridge");
    uint8_t buf[64];
    uint64_t len = sizeof buf;
    uint32_t from = 0;
    uint16_t from_port = 0;
    ASSERT_TRUE(readable(b));
    ASSERT_EQ(netresult_ok, netudp_receive(b.s, &from, &from_port, buf, &len));
    EXPECT_EQ(std::string("hello over the bridge"), std::string(reinterpret_cast<char*>(buf), len));
    EXPECT_EQ(a.address, from);
    EXPECT_EQ(a.port, from_port);

    // One exchange call that sends a reply and takes the next datagram.
    send(a, b, "second");
    Datagram reply(32);
    reply.fill_send(a.address, a.port, "reply");
    Datagram in(32);
    uint64_t before = nettime_mono_ms();
    ASSERT_EQ(netresult_ok, netudp_exchange(b.s, reply.d, in.d, 1000000000));
    EXPECT_EQ(5u, reply->sent);
    EXPECT_GE(reply->time_ms, before);
    EXPECT_EQ(6u, in->length);
    EXPECT_EQ(0, std::memcmp(in.data(), "second", 6));
    EXPECT_EQ(a.address, in->address);
    EXPECT_EQ(a.port, in->port);
    EXPECT_GE(in->time_ms, before);

    len = sizeof buf;
    ASSERT_TRUE(readable(a));
    ASSERT_EQ(netresult_ok, netudp_receive(a.s, &from, &from_port, buf, &len));
    EXPECT_EQ(std::string("reply"), std::string(reinterpret_cast<char*>(buf), len));
}

TEST_F(UdpPair, timeouts_of_receive_and_exchange)
{
    Datagram in(64);
    // Timeout 0 on an idle socket: nothing, without waiting.
    auto t0 = clock_type::now();
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(b.s, nullptr, in.d, 0));
    EXPECT_LT(elapsed_ns(t0), 20000000);
    EXPECT_EQ(0u, in->length);

    // A limit of 30 ms: waits at least that long, then nothing.
    in->length = 64;
    t0 = clock_type::now();
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(b.s, nullptr, in.d, 30000000));
    int64_t waited = elapsed_ns(t0);
    EXPECT_GE(waited, 30000000);
    EXPECT_LT(waited, 500000000);

    // netudp_receive looks for 250 ms and leaves the length alone.
    uint8_t buf[32];
    uint64_t len = sizeof buf;
    uint32_t from = 0;
    uint16_t port = 0;
    t0 = clock_type::now();
    EXPECT_EQ(netresult_nothing_now, netudp_receive(b.s, &from, &port, buf, &len));
    waited = elapsed_ns(t0);
    EXPECT_GE(waited, 250000000);
    EXPECT_LT(waited, 1000000000);
    EXPECT_EQ(sizeof buf, len);

    // A datagram that is already there comes at once, even with timeout 0.
    send(a, b, "ready");
    usleep(20000);
    in->length = 64;
    EXPECT_EQ(netresult_ok, netudp_exchange(b.s, nullptr, in.d, 0));
    EXPECT_EQ(5u, in->length);
}

TEST_F(UdpPair, unlimited_wait_returns_when_a_datagram_arrives)
{
    Datagram in(64);
    std::atomic<int32_t> rc{99};
    std::atomic<int64_t> waited{0};
    auto t0 = clock_type::now();
    std::thread receiver([&] {
        rc = netudp_exchange(b.s, nullptr, in.d, -1);
        waited = elapsed_ns(t0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(99, rc.load()) << "still waiting before anything was sent";
    send(a, b, "wake up");
    receiver.join();
    EXPECT_EQ(netresult_ok, rc.load());
    EXPECT_GE(waited.load(), 50000000);
    EXPECT_EQ(7u, in->length);
}

TEST_F(UdpPair, broadcast_reaches_every_namespace_on_the_bridge)
{
    ASSERT_GE(rig->add_node(), 0) << rig->error();
    Endpoint sender;
    open_in(0, &sender, NETUDP_OPEN_BROADCAST);
    // Receivers bound to any address on a shared port see the broadcast.
    Endpoint rb, rc;
    {
        netrig::InNetns in(rig->node(1).ns);
        ASSERT_EQ(netresult_ok, netudp_socket_open(&rb.s, 0, htons(60149), NETUDP_OPEN_REUSE));
    }
    {
        netrig::InNetns in(rig->node(2).ns);
        ASSERT_EQ(netresult_ok, netudp_socket_open(&rc.s, 0, htons(60149), NETUDP_OPEN_REUSE));
    }
    Datagram out(16);
    out.fill_send(netrig::Rig::broadcast_be(), htons(60149), "announce");
    ASSERT_EQ(netresult_ok, netudp_exchange(sender.s, out.d, nullptr, 1000000000));
    for (Endpoint* r : {&rb, &rc}) {
        uint8_t buf[16];
        uint64_t len = sizeof buf;
        uint32_t from = 0;
        uint16_t port = 0;
        ASSERT_TRUE(readable(*r));
        ASSERT_EQ(netresult_ok, netudp_receive(r->s, &from, &port, buf, &len));
        EXPECT_EQ(8u, len);
        EXPECT_EQ(sender.address, from);
    }
}

// A datagram longer than the buffer is dropped whole and counted; the next
// one arrives intact. A datagram that fits exactly is delivered.
TEST_F(UdpPair, oversized_datagram_is_dropped_not_cut)
{
    const std::string big(200, 'x');
    const std::string exact(100, 'e');
    send(a, b, big);
    send(a, b, "after");
    send(a, b, exact);
    uint8_t buf[100];
    uint64_t len = sizeof buf;
    uint32_t from = 0;
    uint16_t port = 0;
    EXPECT_EQ(netresult_nothing_now, netudp_receive(b.s, &from, &port, buf, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(1u, b.s->oversized_dropped.load());
    len = sizeof buf;
    ASSERT_EQ(netresult_ok, netudp_receive(b.s, &from, &port, buf, &len));
    EXPECT_EQ(std::string("after"), std::string(reinterpret_cast<char*>(buf), len));
    len = sizeof buf;
    ASSERT_EQ(netresult_ok, netudp_receive(b.s, &from, &port, buf, &len));
    EXPECT_EQ(100u, len);

    // The same through netudp_exchange.
    send(a, b, big);
    send(a, b, "tail");
    Datagram in(100);
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(b.s, nullptr, in.d, 1000000000));
    EXPECT_EQ(0u, in->length);
    EXPECT_EQ(2u, b.s->oversized_dropped.load());
    in->length = 100;
    ASSERT_EQ(netresult_ok, netudp_exchange(b.s, nullptr, in.d, 1000000000));
    EXPECT_EQ(4u, in->length);
    EXPECT_EQ(0, std::memcmp(in.data(), "tail", 4));
    EXPECT_EQ(0u, b.s->transient_errors.load());
}

TEST_F(UdpPair, empty_datagram)
{
    // netudp_exchange has nothing to send in an empty datagram; the socket call can.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = b.address;
    to.sin_port = b.port;
    auto send_empty = [&] { ASSERT_EQ(0, sendto(a.s->fd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to)); };
    send_empty();
    ASSERT_TRUE(readable(b));
    uint8_t buf[16];
    uint64_t len = sizeof buf;
    uint32_t from = 0;
    uint16_t port = 0;
    EXPECT_EQ(netresult_nothing_now, netudp_receive(b.s, &from, &port, buf, &len));
    EXPECT_EQ(0u, len);
    send_empty();
    Datagram in(16);
    EXPECT_EQ(netresult_ok, netudp_exchange(b.s, nullptr, in.d, 1000000000));
    EXPECT_EQ(0u, in->length);
    EXPECT_EQ(a.port, in->port);
}

// ECONNREFUSED from an earlier datagram to a closed port is counted and the
// receive loop goes on to the datagrams that follow.
TEST_F(UdpPair, refused_port_does_not_end_a_receive_loop)
{
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_addr.s_addr = b.address;
    closed.sin_port = htons(9); // nobody listens there
    // A connected socket is the one that hears ICMP port-unreachable.
    ASSERT_EQ(0, connect(a.s->fd, reinterpret_cast<sockaddr*>(&closed), sizeof closed));
    ASSERT_EQ(1, ::send(a.s->fd, "x", 1, 0));

    int received = 0, nothing = 0, refused = 0;
    std::string got;
    Endpoint late;
    uint8_t buf[32];
    for (int i = 0; i < 10 && received == 0; ++i) {
        uint64_t len = sizeof buf;
        uint32_t from = 0;
        uint16_t port = 0;
        int32_t rc = netudp_receive_wait(a.s, &from, &port, buf, &len, 100);
        if (rc == netresult_ok) {
            ++received;
            got.assign(reinterpret_cast<char*>(buf), len);
        } else if (rc == netresult_nothing_now) {
            ++nothing;
        } else {
            ++refused;
        }
        if (a.s->transient_errors.load() == 1 && !late.s) {
            // The refusal has been seen; now someone does listen there.
            netrig::InNetns in(rig->node(1).ns);
            ASSERT_EQ(netresult_ok, netudp_socket_open(&late.s, b.address, htons(9), 0));
            late.address = b.address;
            late.port = htons(9);
            send(late, a, "after");
        }
    }
    EXPECT_EQ(0, refused);
    EXPECT_GE(nothing, 1);
    EXPECT_EQ(1, received);
    EXPECT_EQ("after", got);
    EXPECT_EQ(1u, a.s->transient_errors.load());
}

// A firewall drop makes sendto fail with EPERM; ENETUNREACH when no route.
// Both are counted and answered as nothing now; the socket stays usable.
TEST_F(UdpPair, send_errors_that_are_transient)
{
    ASSERT_TRUE(rig->set_loss(0, 100)) << rig->error();
    Datagram out(16);
    out.fill_send(b.address, b.port, "dropped");
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(a.s, out.d, nullptr, 1000000000));
    EXPECT_EQ(0u, out->sent);
    EXPECT_EQ(1u, a.s->transient_errors.load());

    ASSERT_TRUE(rig->clear_impairments(0));
    out.fill_send(ipv4("10.78.0.1"), b.port, "no route");
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(a.s, out.d, nullptr, 1000000000));
    EXPECT_EQ(2u, a.s->transient_errors.load());

    // The link goes down for a moment (a cable pulled and put back).
    ASSERT_TRUE(rig->exec_in(0, {"ip", "link", "set", "veth0", "down"})) << rig->error();
    out.fill_send(b.address, b.port, "link down");
    EXPECT_EQ(netresult_nothing_now, netudp_exchange(a.s, out.d, nullptr, 1000000000));
    EXPECT_EQ(3u, a.s->transient_errors.load());
    ASSERT_TRUE(rig->exec_in(0, {"ip", "link", "set", "veth0", "up"})) << rig->error();

    uint8_t buf[16];
    uint64_t len = sizeof buf;
    uint32_t from = 0;
    uint16_t port = 0;
    // Until the link is up again and its route back, sends may still fail.
    for (int i = 0; i < 200; ++i) {
        out.fill_send(b.address, b.port, "through");
        netudp_exchange(a.s, out.d, nullptr, 1000000000);
        len = sizeof buf;
        if (netudp_receive(b.s, &from, &port, buf, &len) == netresult_ok)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::string("through"), std::string(reinterpret_cast<char*>(buf), len));
}

TEST_F(UdpPair, qos_marks_packets_and_close_clears_the_flow)
{
    ASSERT_EQ(netresult_ok, netudp_socket_set_qos(a.s, 47));
    EXPECT_EQ(47, a.s->qos);
    EXPECT_EQ(1u, a.s->flow_id);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(0, getsockopt(a.s->fd, IPPROTO_IP, IP_TOS, &tos, &len));
    EXPECT_EQ(47 << 2, tos);
    netudp_socket_close(&a.s);
    EXPECT_EQ(a.s, nullptr);
}

// ---------------------------------------------------------------------------
// Precise sleeper

TEST(netsleep, sleeps_at_least_the_time_asked)
{
    netsleep* s = netsleep_create();
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->timer, 0);
    EXPECT_EQ(s->spare, nullptr);
    for (uint64_t ns : {1000ull, 100000ull, 1000000ull, 5000000ull}) {
        // Never shorter; not much longer than asked: a loaded machine may
        // run the woken thread late, which the sleeper cannot help, so the
        // overshoot is the least of three sleeps (a sleeper that oversleeps
        // does so every time).
        int64_t least = INT64_MAX;
        for (int k = 0; k < 3; ++k) {
            auto t0 = clock_type::now();
            ASSERT_EQ(0, netsleep_wait(s, ns));
            int64_t took = elapsed_ns(t0);
            EXPECT_GE(took, static_cast<int64_t>(ns)) << ns;
            least = std::min(least, took);
        }
        EXPECT_LT(least, static_cast<int64_t>(ns) + 100000000) << ns;
    }
    // Nothing or next to nothing returns at once.
    for (uint64_t ns : {0ull, 50ull}) {
        auto t0 = clock_type::now();
        EXPECT_EQ(0, netsleep_wait(s, ns));
        EXPECT_LT(elapsed_ns(t0), 5000000) << ns;
    }
    netsleep_destroy(&s);
    EXPECT_EQ(s, nullptr);
    netsleep_destroy(&s);
    netsleep_destroy(nullptr);
    EXPECT_EQ(-1, netsleep_wait(nullptr, 1000));
    netsleep neither{-1, nullptr};
    EXPECT_EQ(-1, netsleep_wait(&neither, 1000));
}

namespace {
void ignore_signal(int) {}
} // namespace

// A signal in the middle does not cut the sleep short.
TEST(netsleep, signal_does_not_shorten_the_sleep)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = ignore_signal; // no SA_RESTART: the sleep sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    netsleep* s = netsleep_create();
    ASSERT_NE(s, nullptr);
    std::atomic<int64_t> took{0};
    std::atomic<bool> started{false};
    std::atomic<int> rc{99};
    std::thread sleeper([&] {
        started = true;
        auto t0 = clock_type::now();
        rc = netsleep_wait(s, 60000000);
        took = elapsed_ns(t0);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_GE(took.load(), 60000000);
    netsleep_destroy(&s);
    sigaction(SIGUSR1, &old, nullptr);
}

namespace {
// Nanoseconds the calling thread has spent ready to run, waiting for a
// processor (0 where the kernel does not count it).
uint64_t run_queue_wait_ns()
{
    std::ifstream stats("/proc/thread-self/schedstat");
    uint64_t on_processor = 0;
    uint64_t waiting = 0;
    stats >> on_processor >> waiting;
    return waiting;
}
} // namespace

// Pacing needs sleeps below 1 ms that come back on time: the flow channel's
// calibration takes the first length up to 500 us whose sleeps average
// within 1.5 times the request, and turns pacing off when none does. On a
// loaded machine none may, rightly: a woken thread waits for a processor
// and timers fire late. What the sleeper must show is that it can: of a
// hundred sleeps of 500 us, the quickest, less the time the thread waited
// for a processor meanwhile, comes back within 1.5 times the request. A
// sleeper in steps of milliseconds never does.
TEST(netsleep, sleeps_below_one_millisecond_on_time)
{
    netsleep* s = netsleep_create();
    ASSERT_NE(s, nullptr);
    constexpr int64_t asked = 500000;
    int64_t quickest = INT64_MAX;
    for (int i = 0; i < 100; ++i) {
        const uint64_t waited = run_queue_wait_ns();
        const auto t0 = clock_type::now();
        if (netsleep_wait(s, asked) != 0) {
            ADD_FAILURE() << "sleep " << i << " failed";
            break;
        }
        const int64_t took = elapsed_ns(t0);
        quickest = std::min(quickest, took - static_cast<int64_t>(run_queue_wait_ns() - waited));
    }
    netsleep_destroy(&s);
    EXPECT_LE(quickest, asked * 3 / 2) << "the quickest of a hundred sleeps of " << asked << " ns";
}

TEST_F(UdpPair, spare_socket_sleeper)
{
    netsleep* s = nullptr;
    {
        netrig::InNetns in(rig->node(0).ns);
        s = netsleep_create_spare_socket();
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(-1, s->timer);
    ASSERT_NE(s->spare, nullptr);
    auto t0 = clock_type::now();
    EXPECT_EQ(0, netsleep_wait(s, 3000000));
    EXPECT_GE(elapsed_ns(t0), 3000000);

    // A datagram on the spare socket is a failure of the wait, as it is no
    // sleep any more.
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_EQ(netresult_ok, netudp_socket_local(s->spare, &addr, &port));
    Datagram out(8);
    out.fill_send(rig->node(0).address_be, port, "poke");
    ASSERT_EQ(netresult_ok, netudp_exchange(a.s, out.d, nullptr, 1000000000));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(-1, netsleep_wait(s, 50000000));
    netsleep_destroy(&s);
    EXPECT_EQ(s, nullptr);
}
