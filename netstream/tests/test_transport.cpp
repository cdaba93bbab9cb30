// labels: network threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "net/transport_recv.h"
#include "netcrypto/hello.h"
#include "node_fixture.h"
#include "platform/udp.h"

using namespace node_fixture;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// A connect-mode node that sends nothing on its own (no announces) and has
// no any-interface transport: what a test of the send statistics needs.
constexpr uint32_t QUIET_FLAGS = NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_HELLO;
constexpr int DSCP_TOS = NETSTREAM_UNICAST_DSCP << 2;

// One datagram as a test socket received it.
struct Datagram {
    std::vector<uint8_t> data;
    int tos = -1;
    uint32_t address = 0;
    uint16_t port = 0;
};

// A plain socket in a rig namespace that reports the TOS byte of what it
// receives (IP_RECVTOS).
class Receiver {
public:
    Receiver(const netrig::Rig& rig, int i, uint32_t address, uint16_t port = 0, bool broadcast = false)
    {
        in_ns(rig, i, [&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
            if (broadcast)
                setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            int size = 4 << 20;
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = address;
            sa.sin_port = port;
            if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd_);
                fd_ = -1;
                return;
            }
            socklen_t len = sizeof sa;
            getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
            address_ = sa.sin_addr.s_addr;
            port_ = sa.sin_port;
        });
    }
    ~Receiver()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    uint32_t address() const { return address_; }
    uint16_t port() const { return port_; }

    // Receives until count datagrams came or idle_ms passed without one.
    std::vector<Datagram> receive(size_t count, int idle_ms = 1000)
    {
        std::vector<Datagram> out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, idle_ms) <= 0)
                break;
            Datagram d;
            d.data.resize(2048);
            sockaddr_in from{};
            iovec iov{d.data.data(), d.data.size()};
            alignas(cmsghdr) char control[64];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &msg, 0);
            if (n < 0)
                break;
            d.data.resize(static_cast<size_t>(n));
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    d.tos = *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
            d.address = from.sin_addr.s_addr;
            d.port = from.sin_port;
            out.push_back(std::move(d));
        }
        return out;
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
};

// Sends count datagrams of size bytes from a plain socket in namespace i.
void send_from(const netrig::Rig& rig, int i, uint32_t address, uint16_t port, int count, size_t size)
{
    in_ns(rig, i, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<uint8_t> data(size, 0x42);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        sa.sin_port = port;
        for (int k = 0; k < count; ++k)
            sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        close(fd);
    });
}

netqueue_entry entry_to(uint32_t address, uint32_t port, const void* data, size_t length)
{
    netqueue_entry e{};
    e.type = address;
    e.subtype = port;
    e.payload = data;
    e.length = length;
    return e;
}


int socket_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// A node on node i's veth0, created and stopped by the test.
struct TestNode {
    uint64_t handle = 0;
    netstream_transport* transport = nullptr;

    TestNode(const netrig::Rig& rig, int i, Owner* owner, uint32_t flags, uint16_t adapter_port = 0,
             uint16_t unicast_port = 0)
    {
        in_ns(rig, i, [&] {
            netstream_node_config c = veth_config(owner, rig.node(i), flags, adapter_port);
            c.unicast_port = unicast_port;
            handle = netstream_node_create(&c);
        });
        if (handle)
            transport = transport_at(handle, rig.node(i).address_be);
    }
    ~TestNode()
    {
        if (handle) {
            EXPECT_EQ(netstream_node_stop(handle), netresult_ok);
        }
    }
};


TEST(Transport, FourUnicastSocketsShareOnePortWithLargeBuffersAndDscp47)
{
    NODE_RIG(rig, 2);
    Owner owner;
    netxid names[3] = {};
    {
        TestNode node(rig, 0, &owner, QUIET_FLAGS);
        ASSERT_NE(node.handle, 0u);
        netstream_transport* t = node.transport;
        ASSERT_NE(t, nullptr);
        uint16_t port = t->adapter.port;
        EXPECT_NE(port, 0);
        for (netstream_udp_socket* s : t->unicast) {
            ASSERT_NE(s, nullptr);
            uint32_t a = 0;
            uint16_t p = 0;
            ASSERT_EQ(netudp_socket_local(s, &a, &p), netresult_ok);
            EXPECT_EQ(a, rig.node(0).address_be);
            EXPECT_EQ(p, port);
            EXPECT_EQ(socket_option(s->fd, SOL_SOCKET, SO_REUSEADDR), 1);
            EXPECT_EQ(socket_option(s->fd, SOL_SOCKET, SO_REUSEPORT), 1);
            EXPECT_EQ(socket_option(s->fd, IPPROTO_IP, IP_TOS), DSCP_TOS);
            EXPECT_EQ(s->qos, NETSTREAM_UNICAST_DSCP);
        }
        // The transport's scheduler and pools carry its address in their names.
        char address[17];
        std::snprintf(address, sizeof address, "%016" PRIX64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t)));
        EXPECT_EQ(netxid_compare_str(t->scheduler_name.raw, (std::string("536632B1338B48") + address).c_str()), 0);
        EXPECT_EQ(netxid_compare_str(t->send_pool_name.raw, (std::string("2B051C1C2EA14F") + address).c_str()), 0);
        EXPECT_EQ(netxid_compare_str(t->receive_pool_name.raw, (std::string("1A36FBC18C7B41") + address).c_str()), 0);
        netsched* scheduler = netsched_find(&t->scheduler_name);
        ASSERT_NE(scheduler, nullptr);
        EXPECT_GE(netsched_worker_count(scheduler), 1u);
        netsched_release(scheduler);
        EXPECT_EQ(netpool_exists(&t->send_pool_name), 1);
        EXPECT_EQ(netpool_exists(&t->receive_pool_name), 1);
        names[0] = t->scheduler_name;
        names[1] = t->send_pool_name;
        names[2] = t->receive_pool_name;

        // Linux reports twice what it granted; 2 MiB asked, at least 2 MiB shown.
        EXPECT_GE(t->send_buffer, NETSTREAM_UNICAST_BUFFER);
        EXPECT_GE(t->receive_buffer, NETSTREAM_UNICAST_BUFFER);
        std::printf("unicast socket buffers as the kernel reports them: send %u, receive %u bytes\n",
                    t->send_buffer, t->receive_buffer);
        RecordProperty("unicast_send_buffer", std::to_string(t->send_buffer));
        RecordProperty("unicast_receive_buffer", std::to_string(t->receive_buffer));

        // The TOS byte of what arrives, from each socket directly and
        // through the unicast send queue.
        Receiver rx(rig, 1, rig.node(1).address_be);
        ASSERT_TRUE(rx.ok());
        for (int k = 0; k < 4; ++k) {
            uint8_t byte = static_cast<uint8_t>(k);
            netqueue_entry e = entry_to(rx.address(), rx.port(), &byte, 1);
            EXPECT_EQ(netstream_udp_send(t, t->unicast[k], &e, 1), netresult_ok);
        }
        for (uint8_t k = 4; k < 8; ++k)
            EXPECT_EQ(netstream_transport_post(t, rx.address(), rx.port(), &k, 1), netresult_ok);
        auto got = rx.receive(8);
        ASSERT_EQ(got.size(), 8u);
        std::set<uint8_t> seen;
        for (const Datagram& d : got) {
            EXPECT_EQ(d.tos, DSCP_TOS) << "TOS byte of datagram " << int(d.data[0]);
            EXPECT_EQ(d.address, rig.node(0).address_be);
            EXPECT_EQ(d.port, port);
            seen.insert(d.data[0]);
        }
        EXPECT_EQ(seen.size(), 8u);
        EXPECT_TRUE(wait_until([&] { return t->sent_count.load() == 8; }));
        EXPECT_EQ(t->last_sent_length.load(), 1u);

        // The opened event carries the adapter record with the bound port.
        auto events = owner.events();
        ASSERT_EQ(owner.count(Event::interface, netstream_iface_opened), 1u);
        for (const Event& e : events) {
            if (e.kind != Event::interface || e.code != netstream_iface_opened)
                continue;
            ASSERT_EQ(e.record.size(), sizeof(nethost_adapter));
            nethost_adapter a;
            std::memcpy(&a, e.record.data(), sizeof a);
            EXPECT_EQ(a.next, nullptr);
            EXPECT_EQ(a.address, rig.node(0).address_be);
            EXPECT_EQ(a.port, port);
            EXPECT_EQ(netxid_compare(e.endpoint_id.raw, t->bound_endpoint_id.raw), 0);
        }
    }
    EXPECT_EQ(owner.count(Event::interface, netstream_iface_closed), 1u);
    EXPECT_EQ(netsched_find(&names[0]), nullptr) << "the scheduler goes with the transport";
    EXPECT_EQ(netpool_exists(&names[1]), 0);
    EXPECT_EQ(netpool_exists(&names[2]), 0);
}

TEST(Transport, GroupModeOpensTheBroadcastSocketAndTheFirstGroupPort)
{
    NODE_RIG(rig, 2);
    Owner owner;
    Receiver rx(rig, 1, 0, htons(NETSTREAM_GROUP_BASE_PORT), true);
    ASSERT_TRUE(rx.ok());
    TestNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);

    ASSERT_NE(t->broadcast, nullptr);
    EXPECT_EQ(t->broadcast_bound.address, rig.node(0).address_be);
    EXPECT_NE(t->broadcast_bound.port, 0);
    EXPECT_NE(t->broadcast_bound.port, t->adapter.port);
    EXPECT_EQ(socket_option(t->broadcast->fd, SOL_SOCKET, SO_BROADCAST), 1);

    ASSERT_NE(t->group, nullptr);
    uint32_t a = 0;
    uint16_t p = 0;
    ASSERT_EQ(netudp_socket_local(t->group, &a, &p), netresult_ok);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ntohs(p), NETSTREAM_GROUP_BASE_PORT);
    EXPECT_EQ(netstream_adapter_group_port(&t->adapter), htons(NETSTREAM_GROUP_BASE_PORT));
    for (unsigned j = 0; j < NETSTREAM_GROUP_PORTS; ++j) {
        EXPECT_EQ(t->group_endpoints[j].address, netrig::Rig::broadcast_be());
        EXPECT_EQ(ntohs(t->group_endpoints[j].port), NETSTREAM_GROUP_BASE_PORT + j);
    }

    // The node group id names the broadcast socket; the bound hello checks
    // against the unicast endpoint.
    netxid expected;
    ASSERT_EQ(netcrypto_node_group_id(&t->broadcast_bound, &expected), netresult_ok);
    EXPECT_EQ(netxid_compare(expected.raw, t->node_group_id.raw), 0);
    ASSERT_EQ(t->bound_hello_length, NETPROTO_HELLO_SIZE);
    EXPECT_EQ(t->anonymous_hello_length, 0u);
    netcrypto_receiver peer{};
    std::memcpy(peer.network_key, t->config.network_key.raw, 32);
    netaddr4 unicast{t->adapter.address, t->adapter.port};
    netcrypto_hello_view view{};
    ASSERT_EQ(netcrypto_hello_verify(&peer, netcrypto_bound, &unicast, t->bound_hello, t->bound_hello_length, &view),
              netresult_ok);
    EXPECT_EQ(netxid_compare(view.node_group_id.raw, t->node_group_id.raw), 0);
    EXPECT_EQ(netxid_compare(view.endpoint_id.raw, t->bound_endpoint_id.raw), 0);
    netcrypto_hello_view_clear(&view);

    // An announce leaves from the broadcast socket to the group endpoints.
    netspan piece{32, t->node_group_id.raw};
    ASSERT_EQ(netqueue_post(t->bcast_queue, nullptr, t->group_endpoints[0].address, t->group_endpoints[0].port,
                            &piece, 1),
              netresult_ok);
    auto got = rx.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, t->broadcast_bound.address);
    EXPECT_EQ(got[0].port, t->broadcast_bound.port);
    ASSERT_EQ(got[0].data.size(), 32u);
    EXPECT_EQ(std::memcmp(got[0].data.data(), t->node_group_id.raw, 32), 0);
}

TEST(Transport, BusyGroupPortsMoveTheGroupSocketOnOrLeaveItOut)
{
    NODE_RIG(rig, 1);
    struct Case {
        unsigned busy;     // group ports taken before the node opens
        uint16_t expected; // the group socket's port, host order; 0: none
    };
    for (Case c : {Case{1, NETSTREAM_GROUP_BASE_PORT + 1}, Case{NETSTREAM_GROUP_PORTS, 0}}) {
        std::vector<int> taken;
        in_ns(rig, 0, [&] {
            for (unsigned j = 0; j < c.busy; ++j)
                taken.push_back(netplatform_udp_open(0, htons(static_cast<uint16_t>(NETSTREAM_GROUP_BASE_PORT + j)), 0));
        });
        for (int fd : taken)
            ASSERT_GE(fd, 0);
        Owner owner;
        {
            TestNode node(rig, 0, &owner, GROUP_FLAGS);
            ASSERT_NE(node.transport, nullptr) << c.busy << " busy ports must not stop the transport";
            EXPECT_EQ(ntohs(netstream_adapter_group_port(&node.transport->adapter)), c.expected);
            EXPECT_EQ(node.transport->group != nullptr, c.expected != 0);
            EXPECT_NE(node.transport->broadcast, nullptr);
        }
        for (int fd : taken)
            netplatform_udp_close(fd);
    }
}

TEST(Transport, ATakenUnicastPortGivesAnEphemeralPortForAllFourSockets)
{
    NODE_RIG(rig, 1);
    constexpr uint16_t wanted = 40001;
    struct Case {
        const char* what;
        unsigned taker_flags; // how another socket holds the port; ~0u: nobody does
    };
    for (Case c : {Case{"free", ~0u}, Case{"plain socket", 0}, Case{"reuse-port socket", NETPLATFORM_UDP_REUSE}}) {
        int taker = -1;
        if (c.taker_flags != ~0u)
            in_ns(rig, 0, [&] { taker = netplatform_udp_open(rig.node(0).address_be, htons(wanted), c.taker_flags); });
        Owner owner;
        {
            TestNode node(rig, 0, &owner, GROUP_FLAGS, 1, wanted);
            ASSERT_NE(node.transport, nullptr) << c.what;
            uint16_t port = ntohs(node.transport->adapter.port);
            if (c.taker_flags == ~0u)
                EXPECT_EQ(port, wanted) << c.what;
            else
                EXPECT_NE(port, wanted) << c.what << ": the node must not share a port another socket holds";
            for (netstream_udp_socket* s : node.transport->unicast) {
                uint32_t a = 0;
                uint16_t p = 0;
                ASSERT_EQ(netudp_socket_local(s, &a, &p), netresult_ok);
                EXPECT_EQ(ntohs(p), port) << c.what;
            }
        }
        netplatform_udp_close(taker);
    }
}

TEST(Transport, ReceiveThreadsHandDatagramsOnDroppingOversizedOnes)
{
    NODE_RIG(rig, 2);
    Owner owner;
    TestNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    uint32_t address = t->adapter.address;
    uint16_t port = t->adapter.port;

    // A group-mode transport hears strangers only on its broadcast socket:
    // what reaches the unicast sockets from no peer is counted and dropped.
    // Each send comes from a new socket and so may land on any of the four
    // sockets and their threads: "the last length stored" names the last
    // datagram only once the ones before it were handed on, so each step
    // waits for the previous one.
    auto oversized = [&] {
        uint64_t n = 0;
        for (netstream_udp_socket* s : t->unicast)
            n += s->oversized_dropped.load();
        return n;
    };
    send_from(rig, 1, address, port, 20, 100);
    ASSERT_TRUE(wait_until([&] { return t->received_count.load() == 20; }))
        << "received " << t->received_count.load();
    EXPECT_EQ(t->last_received_length.load(), 100u);
    send_from(rig, 1, address, port, 1, NETPROTO_MAX_DATAGRAM);
    ASSERT_TRUE(wait_until([&] { return t->received_count.load() == 21; }))
        << "received " << t->received_count.load();
    EXPECT_EQ(t->last_received_length.load(), NETPROTO_MAX_DATAGRAM) << "the largest datagram is handed on whole";
    send_from(rig, 1, address, port, 1, NETPROTO_MAX_DATAGRAM + 1);
    EXPECT_TRUE(wait_until([&] { return oversized() == 1 && t->handshake.strangers_dropped.load() == 21; }))
        << "oversized " << oversized() << ", dropped " << t->handshake.strangers_dropped.load();
    EXPECT_EQ(t->received_count.load(), 21u) << "the oversized datagram is not handed on";
    EXPECT_EQ(t->last_received_length.load(), NETPROTO_MAX_DATAGRAM);
}

// A receive thread waits a second at a time: an idle transport costs next
// to no wake-ups, a datagram ends the wait at once (as the transport's close
// does: every test's teardown would take a second per transport otherwise),
// and datagrams that come a few milliseconds apart (a broadcast's reports)
// wake it once each, never for a wait that ran out between two of them.
TEST(Transport, AReceiveThreadWaitsLongAndWakesOnlyForItsDatagrams)
{
    NODE_RIG(rig, 2);
    Owner owner;
    TestNode node(rig, 0, &owner, QUIET_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->receive_stop_fd, 0);
    // Each of the four threads waits a second, of which at most one per
    // thread can end in the next half second (short waits would end about
    // two hundred times).
    ASSERT_TRUE(wait_until([&] { return t->receive_idle_waits.load() >= NETSTREAM_UNICAST_SOCKETS; }));
    const uint64_t before = t->receive_idle_waits.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(t->receive_idle_waits.load() - before, NETSTREAM_UNICAST_SOCKETS) << "quiet threads kept waking";

    send_from(rig, 1, t->adapter.address, t->adapter.port, 1, 100);
    ASSERT_TRUE(wait_until([&] { return t->received_count.load() == 1; })) << "the datagram never woke a thread";

    // 50 datagrams 2 ms apart from one socket (so to one thread): at most
    // one wait per thread runs out for each second the sending took, where
    // waits that shrink with the traffic ran out about twice per datagram.
    constexpr int spaced = 50;
    const uint64_t idle_before = t->receive_idle_waits.load();
    const auto start = std::chrono::steady_clock::now();
    in_ns(rig, 1, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::vector<uint8_t> data(100, 0x42);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = t->adapter.address;
        sa.sin_port = t->adapter.port;
        for (int k = 0; k < spaced; ++k) {
            sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(fd);
    });
    ASSERT_TRUE(wait_until([&] { return t->received_count.load() == 1 + spaced; }))
        << "received " << t->received_count.load();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(t->receive_idle_waits.load() - idle_before, NETSTREAM_UNICAST_SOCKETS * (1 + seconds.count()))
        << "waits that ran out while the datagrams came over " << seconds.count() << " s";
}

TEST(Transport, ASocketErrorNeverEndsAReceiveThread)
{
    NODE_RIG(rig, 2);
    Owner owner;
    TestNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    owner.clear();

    // Put a readable pipe under each socket's descriptor: every read then
    // fails with ENOTSOCK, an error outside every transient class.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    int saved[NETSTREAM_UNICAST_SOCKETS];
    for (unsigned k = 0; k < NETSTREAM_UNICAST_SOCKETS; ++k) {
        saved[k] = fcntl(t->unicast[k]->fd, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(saved[k], 0);
        ASSERT_GE(dup3(pipe_fds[0], t->unicast[k]->fd, O_CLOEXEC), 0);
    }
    // One report per thread and run of errors, not one per failed read: once
    // every thread has reported (a loaded machine may start one late, while
    // the others fail read after read), no more come.
    EXPECT_TRUE(wait_until([&] {
        return t->receive_errors.load() >= 4 * NETSTREAM_UNICAST_SOCKETS &&
               owner.count(Event::interface, netstream_iface_error) >= NETSTREAM_UNICAST_SOCKETS;
    }));
    EXPECT_EQ(owner.count(Event::interface, netstream_iface_error), NETSTREAM_UNICAST_SOCKETS);

    for (unsigned k = 0; k < NETSTREAM_UNICAST_SOCKETS; ++k) {
        ASSERT_GE(dup3(saved[k], t->unicast[k]->fd, O_CLOEXEC), 0);
        close(saved[k]);
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    uint32_t before = t->received_count.load();
    // Different source ports spread over the four sockets of the group.
    for (int k = 0; k < 16; ++k)
        send_from(rig, 1, t->adapter.address, t->adapter.port, 1, 10);
    EXPECT_TRUE(wait_until([&] { return t->received_count.load() == before + 16; }))
        << "the receive threads must read again once the sockets recover";
}

TEST(Transport, ADatagramNoSocketCanSendIsDroppedAndTheQueueGoesOn)
{
    NODE_RIG(rig, 2);
    Owner owner;
    // A node in connect mode with no peer sends nothing of its own, so the
    // counts below are the test's datagrams alone (a group node's announces
    // would meet the firewall too, whenever a loaded machine lets the test
    // last into one).
    TestNode node(rig, 0, &owner, CONNECT_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    Receiver rx(rig, 1, rig.node(1).address_be);
    ASSERT_TRUE(rx.ok());
    owner.clear();

    uint8_t byte = 1;
    struct Case {
        const char* what;
        uint32_t address;
        uint16_t port;
    };
    const Case invalid[] = {
        {"port 0 (a spoofed source)", rx.address(), 0},
        {"address 0.0.0.0", 0, rx.port()},
        {"the subnet's broadcast address", netrig::Rig::broadcast_be(), rx.port()},
        {"the limited broadcast address", 0xFFFFFFFFu, rx.port()},
    };
    for (const Case& c : invalid)
        EXPECT_EQ(netstream_transport_post(t, c.address, c.port, &byte, 1), netresult_ok) << c.what;
    byte = 2;
    ASSERT_EQ(netstream_transport_post(t, rx.address(), rx.port(), &byte, 1), netresult_ok);
    auto got = rx.receive(1);
    ASSERT_EQ(got.size(), 1u) << "the unicast queue must keep draining after a datagram it could not send";
    EXPECT_EQ(got[0].data[0], 2);
    EXPECT_EQ(t->send_counters.dropped_invalid.load(), std::size(invalid));
    // Longer than a datagram may be: refused at the door.
    std::vector<uint8_t> big(NETPROTO_MAX_DATAGRAM + 1);
    EXPECT_EQ(netstream_transport_post(t, rx.address(), rx.port(), big.data(), big.size()), netresult_bad_argument);
    netqueue_entry e = entry_to(rx.address(), rx.port(), big.data(), big.size());
    EXPECT_EQ(netstream_udp_send(t, t->unicast[0], &e, 1), netresult_ok);
    EXPECT_EQ(t->send_counters.dropped_invalid.load(), std::size(invalid) + 1);

    // A firewall that drops everything: sends fail with EPERM, counted.
    ASSERT_TRUE(rig.set_loss(0, 100));
    for (uint8_t k = 0; k < 5; ++k)
        EXPECT_EQ(netstream_transport_post(t, rx.address(), rx.port(), &k, 1), netresult_ok);
    EXPECT_TRUE(wait_until([&] { return t->send_counters.dropped_busy.load() == 5; }));
    ASSERT_TRUE(rig.clear_impairments(0));
    byte = 3;
    ASSERT_EQ(netstream_transport_post(t, rx.address(), rx.port(), &byte, 1), netresult_ok);
    got = rx.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[0], 3);
    EXPECT_EQ(owner.count(Event::interface, netstream_iface_error), 0u);
    EXPECT_EQ(t->send_counters.socket_errors.load(), 0u);
}

// How many datagrams of count arrive under cfg: those not dropped, twice
// those duplicated.
size_t arrivals(const netimpair_config& cfg, uint32_t count)
{
    size_t n = 0;
    for (uint32_t k = 0; k < count; ++k) {
        netimpair_fate f{};
        netimpair_fate_of(&cfg, k, &f);
        n += f.drop ? 0 : (f.duplicate ? 2 : 1);
    }
    return n;
}

// Sends count numbered datagrams from the transport's first socket and
// returns the numbers in the order they arrived.
std::vector<uint32_t> numbered_run(netstream_transport* t, Receiver& rx, uint32_t count, size_t expected)
{
    for (uint32_t n = 0; n < count; ++n) {
        netqueue_entry e = entry_to(rx.address(), rx.port(), &n, sizeof n);
        EXPECT_EQ(netstream_udp_send(t, t->unicast[0], &e, 1), netresult_ok);
    }
    // The last few may wait for later datagrams that never come.
    netimpair_flush(t->impair.load());
    std::vector<uint32_t> order;
    for (const Datagram& d : rx.receive(expected, 2000)) {
        uint32_t n = 0;
        std::memcpy(&n, d.data.data(), std::min(d.data.size(), sizeof n));
        order.push_back(n);
    }
    EXPECT_EQ(order.size(), expected);
    return order;
}

TEST(Transport, TheImpairmentStageGivesTheSameDatagramsInTheSameOrderForTheSameSeed)
{
    NODE_RIG(rig, 2);
    Owner owner;
    // A node in connect mode with no peer sends nothing of its own: a group
    // node's announces would take datagram numbers of the stage in the middle
    // of a run, whenever a loaded machine lets the run last into one.
    TestNode node(rig, 0, &owner, CONNECT_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    Receiver rx(rig, 1, rig.node(1).address_be);
    ASSERT_TRUE(rx.ok());
    EXPECT_EQ(t->impair.load(), nullptr) << "no stage unless a test asks for one";

    netimpair_config cfg{};
    cfg.seed = 1234;
    cfg.delay_ms = 20;
    cfg.drop_permille = 50;
    cfg.duplicate_permille = 20;
    cfg.reorder_permille = 100;
    cfg.reorder_span = 3;
    cfg.hold_ms = NETIMPAIR_MAX_HOLD_MS; // order never depends on how fast the test sends
    constexpr uint32_t count = 400;

    ASSERT_EQ(netstream_transport_impair(t, &cfg), netresult_ok);
    auto start = std::chrono::steady_clock::now();
    uint32_t zero = 0;
    netqueue_entry first = entry_to(rx.address(), rx.port(), &zero, sizeof zero);
    ASSERT_EQ(netstream_udp_send(t, t->unicast[0], &first, 1), netresult_ok);
    netimpair_flush(t->impair.load());
    auto one = rx.receive(1, 1000);
    auto delay = std::chrono::steady_clock::now() - start;
    EXPECT_GE(delay, std::chrono::milliseconds(20)) << "the stage delays every datagram";
    EXPECT_EQ(one.size(), 1u);

    ASSERT_EQ(netstream_transport_impair(t, &cfg), netresult_ok); // restarts the numbering
    auto a = numbered_run(t, rx, count, arrivals(cfg, count));
    ASSERT_EQ(netstream_transport_impair(t, &cfg), netresult_ok);
    auto b = numbered_run(t, rx, count, arrivals(cfg, count));
    EXPECT_EQ(a, b);
    cfg.seed = 4321;
    ASSERT_EQ(netstream_transport_impair(t, &cfg), netresult_ok);
    auto c = numbered_run(t, rx, count, arrivals(cfg, count));
    EXPECT_NE(a, c);
    netimpair_stats st{};
    ASSERT_EQ(netimpair_get_stats(t->impair.load(), &st), netresult_ok);
    EXPECT_EQ(st.submitted, 1 + 3 * count) << "only the test's datagrams went through the stage";

    // What the fates say is what the wire shows.
    std::vector<int> copies(count, 0);
    for (uint32_t n : a)
        ++copies[n];
    size_t lost = 0, doubled = 0, inversions = 0;
    for (uint32_t n = 0; n < count; ++n) {
        netimpair_fate f{};
        cfg.seed = 1234;
        netimpair_fate_of(&cfg, n, &f);
        EXPECT_EQ(copies[n], f.drop ? 0 : (f.duplicate ? 2 : 1)) << "datagram " << n;
        lost += copies[n] == 0;
        doubled += copies[n] == 2;
    }
    for (size_t k = 1; k < a.size(); ++k)
        inversions += a[k] < a[k - 1];
    EXPECT_GT(lost, 0u);
    EXPECT_GT(doubled, 0u);
    EXPECT_GT(inversions, 0u);

    // Off: straight through, in order.
    ASSERT_EQ(netstream_transport_impair(t, nullptr), netresult_ok);
    auto d = numbered_run(t, rx, 50, 50);
    ASSERT_EQ(d.size(), 50u);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
}

TEST(Transport, TransportSendFindsTheTransportThatKnowsTheDestination)
{
    NODE_RIG(rig, 2);
    Receiver rx(rig, 1, rig.node(1).address_be);
    ASSERT_TRUE(rx.ok());
    uint8_t byte = 7;
    netqueue_entry e = entry_to(rx.address(), rx.port(), &byte, 1);
    {
        Owner owner;
        TestNode node(rig, 0, &owner, GROUP_FLAGS);
        ASSERT_NE(node.transport, nullptr);
        netstream_callback_context ctx{netstream_node_table(), node.handle};
        EXPECT_EQ(netstream_transport_send(&e, 1, &ctx), -1) << "no peer at the destination yet";

        netstream_peer_candidate c = candidate(rx.address(), ntohs(rx.port()), 9);
        nettable_item* peer = netstream_peer_insert(node.transport, &c);
        ASSERT_NE(peer, nullptr);
        netstream_peer_release(node.transport);
        EXPECT_EQ(netstream_transport_send(&e, 1, &ctx), 0);
        auto got = rx.receive(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tos, DSCP_TOS);
    }
    {
        // Connect mode: the target of a connect is known before it is a peer.
        Owner owner;
        TestNode node(rig, 0, &owner, CONNECT_FLAGS);
        ASSERT_NE(node.transport, nullptr);
        netstream_callback_context ctx{netstream_node_table(), node.handle};
        EXPECT_EQ(netstream_transport_send(&e, 1, &ctx), -1);
        netaddr4 target{rx.address(), rx.port()};
        ASSERT_EQ(netstream_node_connect_address(node.handle, &target), netresult_ok);
        EXPECT_EQ(node.transport->first_peer.load(), netstream_addr_pack(&target));
        EXPECT_EQ(netstream_transport_send(&e, 1, &ctx), 0);
        EXPECT_EQ(rx.receive(1).size(), 1u);
    }
}

TEST(Transport, BadInputAnswersAStatus)
{
    NODE_RIG(rig, 1);
    Owner owner;
    TestNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    uint8_t byte = 0;
    netqueue_entry e = entry_to(t->adapter.address, t->adapter.port, &byte, 1);

    EXPECT_EQ(netstream_udp_send(nullptr, t->unicast[0], &e, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_send(t, nullptr, &e, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_send(t, t->unicast[0], nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_send(t, t->unicast[0], nullptr, 0), netresult_ok);
    netqueue_entry no_payload = entry_to(t->adapter.address, t->adapter.port, nullptr, 4);
    netqueue_entry wide_port = entry_to(t->adapter.address, 0x10000, &byte, 1);
    EXPECT_EQ(netstream_udp_send(t, t->unicast[0], &no_payload, 1), netresult_ok);
    EXPECT_EQ(netstream_udp_send(t, t->unicast[0], &wide_port, 1), netresult_ok);
    EXPECT_EQ(t->send_counters.dropped_invalid.load(), 2u);

    EXPECT_EQ(netstream_transport_post(nullptr, 1, 1, &byte, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_post(t, 1, 1, nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_post(t, 1, 1, &byte, 0), netresult_bad_argument);

    netstream_callback_context ctx{netstream_node_table(), node.handle};
    netstream_callback_context unknown{netstream_node_table(), 0xFFFFFF};
    netqueue_entry nowhere = entry_to(0, 0, &byte, 1);
    EXPECT_EQ(netstream_transport_send(nullptr, 1, &ctx), -1);
    EXPECT_EQ(netstream_transport_send(&e, 0, &ctx), -1);
    EXPECT_EQ(netstream_transport_send(&e, 1, nullptr), -1);
    EXPECT_EQ(netstream_transport_send(&nowhere, 1, &ctx), -1);
    EXPECT_EQ(netstream_transport_send(&e, 1, &unknown), -1);

    uint64_t n = 1;
    EXPECT_EQ(netstream_unicast_send_handler(&e, &n, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_bcast_send_handler(&e, nullptr, reinterpret_cast<void**>(&t)), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_next_socket(nullptr), nullptr);

    netudp_datagram* buffers[1] = {};
    uint64_t count = 1;
    EXPECT_EQ(netstream_udp_receive_batch(nullptr, t->unicast[0], buffers, &count, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_receive_batch(t, nullptr, buffers, &count, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_receive_batch(t, t->unicast[0], nullptr, &count, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_udp_receive_batch(t, t->unicast[0], buffers, nullptr, 0), netresult_bad_argument);
    count = 0;
    EXPECT_EQ(netstream_udp_receive_batch(t, t->unicast[0], buffers, &count, 0), netresult_bad_argument);
    count = 1;
    EXPECT_EQ(netstream_udp_receive_batch(t, t->unicast[0], buffers, &count, 0), netresult_bad_argument)
        << "a missing buffer";
    EXPECT_EQ(netstream_receive_handoff(nullptr, buffers, 1), 0u);
    EXPECT_EQ(netstream_receive_handoff(t, nullptr, 1), 0u);
    EXPECT_EQ(netstream_receive_start(nullptr), netresult_bad_argument);
    netstream_receive_stop(nullptr);

    netimpair_config bad{};
    bad.drop_permille = 2000;
    EXPECT_EQ(netstream_transport_impair(nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_impair(t, &bad), netresult_bad_argument);
    EXPECT_EQ(netstream_transport_impair(t, nullptr), netresult_ok);

    EXPECT_EQ(netstream_transport_open(nullptr, nullptr, nullptr, nullptr), -1);
    netstream_transport_close(nullptr, nullptr, nullptr);
    netstream_transport_event(nullptr, 0, nullptr, 0);
    EXPECT_EQ(netstream_transport_of(nullptr), nullptr);
    EXPECT_EQ(netstream_adapter_group_port(nullptr), 0);
    netstream_adapter_set_group_port(nullptr, 1);
}

// A socket of the network layer on node i's address, and where it listens.
void open_socket(const netrig::Rig& rig, int i, netstream_udp_socket** socket, uint32_t* address, uint16_t* port)
{
    in_ns(rig, i, [&] { ASSERT_EQ(netudp_socket_open(socket, rig.node(i).address_be, 0, 0), netresult_ok); });
    ASSERT_NE(*socket, nullptr);
    ASSERT_EQ(netudp_socket_local(*socket, address, port), netresult_ok);
}

// The system call a thread of this process is blocked in, or -1.
long blocked_in(pid_t tid)
{
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/syscall").c_str(), "r");
    long number = -1;
    if (f) {
        if (std::fscanf(f, "%ld", &number) != 1)
            number = -1;
        std::fclose(f);
    }
    return number;
}

TEST(TransportReceive, ABatchThatWaitedTakesEveryDatagramThatCameMeanwhile)
{
    NODE_RIG(rig, 1);
    Owner owner;
    TestNode node(rig, 0, &owner, QUIET_FLAGS);
    ASSERT_NE(node.transport, nullptr);
    netstream_udp_socket* socket = nullptr;
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(open_socket(rig, 0, &socket, &address, &port));
    // A socket keeps the namespace it was made in: this thread sends on it.
    int sender = -1;
    in_ns(rig, 0, [&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(sender, 0);
    std::vector<netudp_datagram*> buffers(NETSTREAM_RECEIVE_BATCH);
    for (auto& b : buffers)
        ASSERT_EQ(netudp_datagram_create(&b, NETPROTO_MAX_DATAGRAM), netresult_ok);

    // The receiver and this thread share one processor, and this thread
    // sends at a real-time priority: the receiver, woken by the first
    // datagram, runs only once all five wait on its socket.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);

    std::atomic<pid_t> receiver_tid{0};
    uint64_t count = NETSTREAM_RECEIVE_BATCH;
    int32_t answer = -1;
    std::thread receiver([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        receiver_tid = static_cast<pid_t>(syscall(SYS_gettid));
        answer = netstream_udp_receive_batch(node.transport, socket, buffers.data(), &count, 60000000000ll);
    });
    ASSERT_TRUE(wait_until([&] { return receiver_tid.load() && blocked_in(receiver_tid.load()) == SYS_ppoll; }))
        << "the receiver never waited";
    sched_param fifo{};
    fifo.sched_priority = 1;
    const bool real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    if (real_time) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = address;
        sa.sin_port = port;
        for (uint8_t k = 1; k <= 5; ++k) {
            const std::vector<uint8_t> data(10u * k, k);
            sendto(sender, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    } else {
        // Ends the wait without a datagram.
        send_from(rig, 0, address, port, 1, NETPROTO_MAX_DATAGRAM + 1);
    }
    receiver.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    if (real_time) {
        EXPECT_EQ(answer, netresult_ok);
        ASSERT_EQ(count, 5u) << "a batch that waited stopped after the first datagram";
        for (uint64_t k = 0; k < count; ++k) {
            EXPECT_EQ(buffers[k]->length, 10u * (k + 1));
            EXPECT_EQ(netudp_datagram_data(buffers[k])[0], k + 1);
        }
    }
    for (auto& b : buffers)
        netudp_datagram_destroy(&b);
    close(sender);
    netudp_socket_close(&socket);
    if (!real_time)
        GTEST_SKIP() << "no real-time priority here: the datagrams could not be made to wait together";
}

TEST(TransportReceive, OneCallTakesWhatWaitsInOrderAndFlagsAnOversizedDatagram)
{
    NODE_RIG(rig, 1);
    netstream_udp_socket* socket = nullptr;
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(open_socket(rig, 0, &socket, &address, &port));
    const size_t sizes[] = {1, 40, 41, 40, 1440};
    for (size_t size : sizes)
        send_from(rig, 0, address, port, 1, size);
    std::vector<std::vector<uint8_t>> room(8, std::vector<uint8_t>(40));
    netplatform_udp_slot slots[8];
    for (size_t i = 0; i < 8; ++i)
        slots[i] = netplatform_udp_slot{room[i].data(), room[i].size(), 0, 0, 0, false};
    size_t got = 0;
    ASSERT_EQ(netplatform_udp_recv_batch(socket->fd, slots, 3, &got), netplatform_io_ok);
    ASSERT_EQ(got, 3u) << "no more than asked for";
    ASSERT_EQ(netplatform_udp_recv_batch(socket->fd, slots + 3, 5, &got), netplatform_io_ok);
    ASSERT_EQ(got, 2u) << "fewer than asked for: all that waited";
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[i].length, sizes[i]) << "datagram " << i;
        EXPECT_EQ(slots[i].oversized, sizes[i] > 40) << "datagram " << i;
        EXPECT_EQ(slots[i].address, rig.node(0).address_be);
    }
    EXPECT_EQ(netplatform_udp_recv_batch(socket->fd, slots, 8, &got), netplatform_io_would_block);
    EXPECT_EQ(got, 0u);
    netudp_socket_close(&socket);
}

TEST(TransportReceive, TheWaitHalvesWithTrafficAndDoublesWhenIdle)
{
    // From idle, five rounds with datagrams: 10, 5, 2.5, 1.25, 0.625, then 0.5 ms.
    int64_t w = NETSTREAM_RECEIVE_WAIT_MAX_NS;
    const int64_t busy[] = {5000000, 2500000, 1250000, 625000, 500000, 500000};
    for (int64_t expected : busy) {
        w = netstream_receive_wait_next(w, true);
        EXPECT_EQ(w, expected);
    }
    const int64_t idle[] = {1000000, 2000000, 4000000, 8000000, 10000000, 10000000};
    for (int64_t expected : idle) {
        w = netstream_receive_wait_next(w, false);
        EXPECT_EQ(w, expected);
    }
    EXPECT_EQ(netstream_receive_wait_next(0, false), NETSTREAM_RECEIVE_WAIT_MIN_NS);
}

} // namespace
