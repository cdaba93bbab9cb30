// labels: network threaded
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "net/admission_limit.h"
#include "net/handshake.h"
#include "net/transport_dispatch.h"
#include "net/transport_group.h"
#include "net/transport_recv.h"
#include "platform/event.h"
#include "platform/udp.h"
#include "platform/udp_buffers.h"
#include "runtime/netmem.h"

using namespace admission_fixture;
using node_fixture::in_ns;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

netqueue_entry entry_from(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t mark)
{
    netqueue_entry e{};
    e.type = netaddr4_make(a, b, c, d, 0).address;
    e.subtype = htons(port);
    e.length = mark; // marks arrival order
    return e;
}

TEST(TransportPipeline, SortingBySourceComparesAddressThenPortBytesAndKeepsArrivalOrder)
{
    // Address bytes first (10.0.0.2 before 10.0.1.1 before 11.0.0.0), then
    // the port's bytes (256 = 01 00 sorts after 255 = 00 FF).
    std::vector<netqueue_entry> in = {
        entry_from(11, 0, 0, 0, 1, 0),  entry_from(10, 0, 1, 1, 9, 1),  entry_from(10, 0, 0, 2, 256, 2),
        entry_from(10, 0, 0, 2, 255, 3), entry_from(10, 0, 0, 2, 256, 4), entry_from(10, 0, 1, 1, 9, 5),
        entry_from(10, 0, 0, 2, 255, 6), entry_from(11, 0, 0, 0, 1, 7),  entry_from(10, 0, 0, 2, 256, 8),
    };
    std::vector<uint64_t> expected = {3, 6, 2, 4, 8, 1, 5, 0, 7};
    std::vector<netqueue_entry> scratch(in.size());
    ASSERT_EQ(netstream_sort_by_source(in.data(), scratch.data(), in.size()), netresult_ok);
    std::vector<uint64_t> got;
    for (const netqueue_entry& e : in)
        got.push_back(e.length);
    EXPECT_EQ(got, expected);

    // A full chunk of 512 from 7 sources: sorted, and stable within each.
    std::vector<netqueue_entry> chunk(NETSTREAM_SORT_ENTRIES);
    for (size_t k = 0; k < chunk.size(); ++k) {
        chunk[k] = entry_from(10, 0, 0, static_cast<uint8_t>((k * 5) % 7), 4000, 0);
        chunk[k].length = k;
    }
    scratch.resize(chunk.size());
    ASSERT_EQ(netstream_sort_by_source(chunk.data(), scratch.data(), chunk.size()), netresult_ok);
    for (size_t k = 1; k < chunk.size(); ++k) {
        int order = netstream_compare_source(&chunk[k - 1], &chunk[k]);
        ASSERT_LE(order, 0) << "at " << k;
        if (order == 0) {
            ASSERT_LT(chunk[k - 1].length, chunk[k].length) << "arrival order kept at " << k;
        }
    }

    EXPECT_EQ(netstream_sort_by_source(nullptr, scratch.data(), 1), netresult_bad_argument);
    EXPECT_EQ(netstream_sort_by_source(chunk.data(), nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(netstream_sort_by_source(nullptr, nullptr, 0), netresult_ok);
    EXPECT_LT(netstream_compare_source(nullptr, &chunk[0]), 0);
    EXPECT_EQ(netstream_compare_source(nullptr, nullptr), 0);
}

TEST(TransportPipeline, RingAHoldsAtMost256WaitingDatagramsAndWakesTheProcessingThread)
{
    // A transport record with rings only: the hand-off alone, without
    // threads that would take the ring away.
    auto* t = new netstream_transport{};
    std::vector<uint8_t> buffers(NETSTREAM_RING_ENTRIES * NETSTREAM_RECEIVE_BUFFER);
    std::vector<netqueue_entry> ring(NETSTREAM_RING_ENTRIES);
    t->ring_a = ring.data();
    t->ring_buffers = buffers.data();
    t->wake = netevent_create();
    ASSERT_NE(t->wake, nullptr);

    std::vector<netudp_datagram*> received(300);
    for (size_t k = 0; k < received.size(); ++k) {
        ASSERT_EQ(netudp_datagram_create(&received[k], 64), netresult_ok);
        received[k]->address = netaddr4_make(10, 77, 0, 2, 0).address;
        received[k]->port = htons(static_cast<uint16_t>(5000 + k));
        received[k]->length = 64;
        netudp_datagram_data(received[k])[0] = static_cast<uint8_t>(k);
    }
    EXPECT_EQ(netstream_receive_handoff(t, received.data(), 31), 31u);
    EXPECT_EQ(netevent_wait_ms(t->wake, 0), netresult_nothing_now) << "31 waiting wake nobody";
    EXPECT_EQ(netstream_receive_handoff(t, received.data() + 31, 269), NETSTREAM_RING_ENTRIES - 31);
    EXPECT_EQ(netevent_wait_ms(t->wake, 0), netresult_ok);
    EXPECT_EQ(t->ring_a_count, NETSTREAM_RING_ENTRIES);
    EXPECT_EQ(t->ring_dropped.load(), 300u - NETSTREAM_RING_ENTRIES);
    EXPECT_EQ(t->received_count.load(), 300u);
    for (uint32_t k = 0; k < t->ring_a_count; ++k) {
        const netqueue_entry& e = t->ring_a[k];
        ASSERT_EQ(e.length, sizeof(netudp_datagram) + 64);
        EXPECT_EQ(e.subtype, htons(static_cast<uint16_t>(5000 + k)));
        EXPECT_EQ(static_cast<const uint8_t*>(e.payload)[sizeof(netudp_datagram)], static_cast<uint8_t>(k));
    }
    EXPECT_EQ(netstream_process_ring(t), 0u) << "no dispatch queue, nothing moves";
    for (auto& d : received)
        netudp_datagram_destroy(&d);
    netevent_destroy(&t->wake);
    delete t;
}

// A connect-mode node whose transport knows peers x and y at two ports of
// one address.
class TwoPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig = std::make_unique<netrig::Rig>(1);
        ASSERT_TRUE(node_fixture::rig_up(*rig));
        node = std::make_unique<RigNode>(*rig, 0, &owner, CONNECT_FLAGS);
        t = node->transport;
        ASSERT_NE(t, nullptr);
        x = node_fixture::candidate(netaddr4_make(10, 77, 0, 5, 0).address, 7001, 1);
        y = node_fixture::candidate(netaddr4_make(10, 77, 0, 5, 0).address, 7002, 2);
        for (const netstream_peer_candidate* c : {&x, &y}) {
            ASSERT_NE(netstream_peer_insert(t, c), nullptr);
            netstream_peer_release(t);
        }
    }

    Owner owner;
    std::unique_ptr<netrig::Rig> rig;
    std::unique_ptr<RigNode> node;
    netstream_transport* t = nullptr;
    netstream_peer_candidate x{};
    netstream_peer_candidate y{};
};

TEST_F(TwoPeers, RunsGoToTheirPeersQueueAClosingPeerClosesAtItsNextDatagram)
{
    owner.clear();

    // Interleaved datagrams of x, y and a stranger, as they came.
    struct Datagram {
        netaddr4 from;
        uint8_t mark;
    };
    netaddr4 stranger{netaddr4_make(10, 77, 0, 6, 0).address, htons(7003)};
    std::vector<Datagram> arrivals = {{y.source, 0}, {x.source, 1}, {stranger, 2}, {x.source, 3},
                                      {y.source, 4}, {x.source, 5}, {stranger, 6}};
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<netqueue_entry> batch;
    for (const Datagram& d : arrivals) {
        std::vector<uint8_t> p(sizeof(netudp_datagram) + 10, d.mark);
        payloads.push_back(p);
    }
    for (size_t k = 0; k < arrivals.size(); ++k) {
        netqueue_entry e{};
        e.type = arrivals[k].from.address;
        e.subtype = arrivals[k].from.port;
        e.length = payloads[k].size();
        e.payload = payloads[k].data();
        batch.push_back(e);
    }
    uint64_t count = batch.size();
    void* context[2] = {t, nullptr};
    uint64_t dropped = t->handshake.strangers_dropped.load();
    EXPECT_EQ(netstream_dispatch_queue_handler(batch.data(), &count, context), netresult_ok);
    ASSERT_TRUE(owner.wait_for(Event::data, 0, 5));
    std::vector<uint8_t> to_x;
    std::vector<uint8_t> to_y;
    for (const Event& e : owner.events()) {
        if (e.kind != Event::data)
            continue;
        bool is_x = netxid_compare(e.endpoint_id.raw, x.endpoint_id.raw) == 0;
        bool is_y = netxid_compare(e.endpoint_id.raw, y.endpoint_id.raw) == 0;
        ASSERT_TRUE(is_x || is_y) << "only peers' datagrams reach the hook";
        (is_x ? to_x : to_y).push_back(e.record[0]);
    }
    EXPECT_EQ(to_x, (std::vector<uint8_t>{1, 3, 5}));
    EXPECT_EQ(to_y, (std::vector<uint8_t>{0, 4}));
    EXPECT_EQ(t->handshake.strangers_dropped.load(), dropped + 2) << "short datagrams of a stranger";

    // The owner closes x: its next datagram closes it (event 3) and is then
    // examined as a stranger's.
    ASSERT_EQ(netstream_node_close_peer(node->handle, &x.source), netresult_ok);
    owner.clear();
    count = 1;
    netqueue_entry one = batch[1];
    EXPECT_EQ(netstream_dispatch_queue_handler(&one, &count, context), netresult_ok);
    EXPECT_EQ(owner.count(Event::peer, netstream_peer_failed), 1u);
    EXPECT_EQ(owner.count(Event::data, 0), 0u);
    EXPECT_EQ(netstream_peer_find(t, &x.source), nullptr);
    EXPECT_EQ(t->handshake.strangers_dropped.load(), dropped + 3);

    count = 0;
    EXPECT_EQ(netstream_dispatch_queue_handler(batch.data(), &count, context), netresult_ok);
    EXPECT_EQ(netstream_dispatch_queue_handler(nullptr, &count, context), netresult_ok);
    EXPECT_EQ(netstream_dispatch_queue_handler(batch.data(), &count, nullptr), netresult_ok);
    EXPECT_EQ(netstream_dispatch_batch(nullptr, batch.data(), 1, batch.data()), netresult_bad_argument);
    EXPECT_EQ(netstream_dispatch_batch(t, nullptr, 1, batch.data()), netresult_bad_argument);
    EXPECT_EQ(netstream_dispatch_batch(t, batch.data(), 1, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_process_start(nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_process_ring(nullptr), 0u);
    netstream_process_tick(nullptr);
    void* none[2] = {nullptr, nullptr};
    EXPECT_EQ(netstream_process_thread(none), 1u);
}

// A deadline for hangs only.
constexpr int HANG_MS = 60000;

// What the data hook saw of one datagram: whose, its mark, and whether the
// dispatch queue's handler ran it on its own thread. A datagram marked
// `held` keeps its hook call waiting until the gate opens.
struct Delivery {
    netxid sender;
    uint8_t mark;
    bool by_dispatch;
};

struct DeliveryLog {
    netstream_transport* transport = nullptr;
    uint8_t held = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> seen;
    bool gate_open = false;

    static int32_t on_data(const netxid*, const netqueue_entry* batch, uint64_t count,
                           const netstream_callback_context* ctx)
    {
        auto* log = reinterpret_cast<DeliveryLog*>(ctx->handle);
        const bool by_dispatch = netqueue_in_handler(log->transport->dispatch_queue);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t mark = static_cast<const uint8_t*>(batch[i].payload)[sizeof(netudp_datagram)];
            std::unique_lock<std::mutex> hold(log->lock);
            log->seen.push_back({batch[i].sender, mark, by_dispatch});
            log->changed.notify_all();
            if (mark == log->held)
                log->changed.wait(hold, [log] { return log->gate_open; });
        }
        return 0;
    }
    bool wait_for(uint8_t mark)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(HANG_MS), [&] {
            return std::any_of(seen.begin(), seen.end(), [&](const Delivery& d) { return d.mark == mark; });
        });
    }
    std::vector<Delivery> of(const netxid& peer)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<Delivery> out;
        for (const Delivery& d : seen)
            if (netxid_compare(d.sender.raw, peer.raw) == 0)
                out.push_back(d);
        return out;
    }
};

TEST_F(TwoPeers, TheDispatcherHandsAnIdlePeersRunOnItselfAndABusyOnesBehindItsQueue)
{
    DeliveryLog log;
    log.transport = t;
    log.held = 10;
    // No datagram of these peers is on its way yet: the hook is read only
    // behind the queue posts below.
    t->config.on_data = DeliveryLog::on_data;
    t->config.context = {nullptr, reinterpret_cast<uint64_t>(&log)};

    std::vector<std::vector<uint8_t>> payloads;
    auto batch_of = [&](std::initializer_list<std::pair<const netstream_peer_candidate*, uint8_t>> list) {
        std::vector<netqueue_entry> batch;
        for (const auto& [peer, mark] : list) {
            payloads.emplace_back(sizeof(netudp_datagram) + 10, mark);
            netqueue_entry e{};
            e.type = peer->source.address;
            e.subtype = peer->source.port;
            e.length = payloads.back().size();
            e.payload = payloads.back().data();
            batch.push_back(e);
        }
        return batch;
    };
    auto marks = [](const std::vector<Delivery>& list) {
        std::vector<uint8_t> out;
        for (const Delivery& d : list)
            out.push_back(d.mark);
        return out;
    };

    // Idle peers: the dispatcher itself hands each run on, in arrival order.
    auto first = batch_of({{&y, 0}, {&x, 1}, {&x, 3}, {&y, 4}});
    ASSERT_EQ(netqueue_post_batch(t->dispatch_queue, first.data(), first.size()), netresult_ok);
    ASSERT_TRUE(log.wait_for(1) && log.wait_for(4));
    EXPECT_EQ(marks(log.of(x.endpoint_id)), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(marks(log.of(y.endpoint_id)), (std::vector<uint8_t>{0, 4}));
    for (const Delivery& d : log.of(x.endpoint_id))
        EXPECT_TRUE(d.by_dispatch) << "mark " << int(d.mark);
    for (const Delivery& d : log.of(y.endpoint_id))
        EXPECT_TRUE(d.by_dispatch) << "mark " << int(d.mark);

    // A run dispatched from elsewhere goes through x's queue, whose drain
    // holds it at the hook: x's next run must wait behind it in the queue,
    // while y's is still handed on at once.
    auto held = batch_of({{&x, 10}});
    std::vector<netqueue_entry> scratch(held.size());
    ASSERT_EQ(netstream_dispatch_batch(t, held.data(), held.size(), scratch.data()), netresult_ok);
    ASSERT_TRUE(log.wait_for(10));
    auto second = batch_of({{&x, 11}, {&y, 12}});
    ASSERT_EQ(netqueue_post_batch(t->dispatch_queue, second.data(), second.size()), netresult_ok);
    ASSERT_TRUE(log.wait_for(12));
    EXPECT_EQ(marks(log.of(x.endpoint_id)), (std::vector<uint8_t>{1, 3, 10})) << "11 overtook the held 10";
    {
        std::lock_guard<std::mutex> hold(log.lock);
        log.gate_open = true;
        log.changed.notify_all();
    }
    ASSERT_TRUE(log.wait_for(11));
    const auto to_x = log.of(x.endpoint_id);
    EXPECT_EQ(marks(to_x), (std::vector<uint8_t>{1, 3, 10, 11}));
    EXPECT_FALSE(to_x[2].by_dispatch);
    EXPECT_FALSE(to_x[3].by_dispatch) << "a run behind a waiting one goes through the queue";
    EXPECT_TRUE(log.of(y.endpoint_id).back().by_dispatch);
    t->config.on_data = Owner::on_data;
    t->config.context = owner.context();
}

TEST(TransportPipeline, TheBroadcastSocketSortsByLengthAndOwnAnnouncesAreDropped)
{
    NODE_RIG(rig, 2);
    Owner owner;
    RigNode node(rig, 0, &owner, GROUP_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    // The node's own announces come back to its group port and its
    // broadcast socket; none of them makes an announced node.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(nettable_count(t->announced), 0u);

    // 32 bytes are an announce, 33 a long record.
    const netstream_handshake_counters& c = t->handshake;
    uint64_t announces = c.announces_refused.load();
    uint64_t unknown = c.unknown_groups.load();
    in_ns(rig, 1, [&] {
        int fd = netplatform_udp_open(rig.node(1).address_be, 0, 0);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> b(33, 0xC3);
        size_t sent = 0;
        netplatform_udp_send(fd, b.data(), 32, t->broadcast_bound.address, t->broadcast_bound.port, &sent);
        netplatform_udp_send(fd, b.data(), 33, t->broadcast_bound.address, t->broadcast_bound.port, &sent);
        netplatform_udp_close(fd);
    });
    EXPECT_TRUE(wait_until([&] {
        return c.announces_refused.load() == announces + 1 && c.unknown_groups.load() == unknown + 1;
    })) << "announces refused " << c.announces_refused.load() - announces << ", unknown "
        << c.unknown_groups.load() - unknown;
    EXPECT_EQ(c.group_errors.load(), 0u);

    uint8_t buffer[NETPROTO_MAX_DATAGRAM];
    EXPECT_EQ(netstream_bcast_recv_step(nullptr, buffer, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_bcast_recv_step(t, nullptr, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_group_recv_step(nullptr, buffer, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_group_recv_step(t, nullptr, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_group_receive_start(nullptr), netresult_bad_argument);
    void* none[2] = {nullptr, nullptr};
    EXPECT_EQ(netstream_bcast_recv_thread(none), 1u);
    EXPECT_EQ(netstream_group_recv_thread(none), 1u);
}

// A receiving socket in node i's namespace with room for a whole batch, and
// what it got, in order.
struct BatchReceiver {
    int fd = -1;
    uint32_t address = 0;
    uint16_t port = 0;

    BatchReceiver(const netrig::Rig& rig, int i)
    {
        in_ns(rig, i, [&] { fd = netplatform_udp_open(rig.node(i).address_be, 0, 0); });
        if (fd >= 0) {
            netplatform_udp_set_buffers(fd, 0, 4u << 20);
            netplatform_udp_local(fd, &address, &port);
        }
    }
    ~BatchReceiver() { netplatform_udp_close(fd); }

    // The next n datagrams; fewer when none came for a hang's time.
    std::vector<std::vector<uint8_t>> take(size_t n)
    {
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> buffer(2048);
        while (got.size() < n) {
            bool readable = false, writable = false;
            if (netplatform_udp_wait(fd, true, false, 60000000000ll, &readable, &writable) != 1)
                break;
            size_t length = 0;
            uint32_t from = 0;
            uint16_t from_port = 0;
            if (netplatform_udp_recv(fd, buffer.data(), buffer.size(), &length, &from, &from_port) == netplatform_io_ok)
                got.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(length));
        }
        return got;
    }
};

std::vector<uint8_t> batch_payload(size_t i) { return std::vector<uint8_t>(8 + i % 50, static_cast<uint8_t>(i)); }

TEST(TransportPipeline, ABatchLeavesWholeAndInOrderPastInvalidEntriesAndTheSystemCallLimit)
{
    NODE_RIG(rig, 2);
    Owner owner;
    RigNode node(rig, 0, &owner, CONNECT_FLAGS);
    netstream_transport* t = node.transport;
    ASSERT_NE(t, nullptr);
    BatchReceiver receiver(rig, 1);
    ASSERT_GE(receiver.fd, 0);

    // More datagrams than one system call takes, two of them unsendable.
    const size_t count = 2 * NETPLATFORM_UDP_BATCH_MAX + 22;
    const std::set<size_t> invalid = {10, NETPLATFORM_UDP_BATCH_MAX + 3};
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<netqueue_entry> batch(count);
    for (size_t i = 0; i < count; ++i)
        payloads.push_back(batch_payload(i));
    for (size_t i = 0; i < count; ++i) {
        batch[i].type = receiver.address;
        batch[i].subtype = receiver.port;
        batch[i].payload = payloads[i].data();
        batch[i].length = payloads[i].size();
    }
    batch[10].length = 0;
    batch[NETPLATFORM_UDP_BATCH_MAX + 3].subtype = 0;
    const uint64_t invalid_before = t->send_counters.dropped_invalid.load();
    const uint32_t sent_before = t->sent_count.load();
    ASSERT_EQ(netstream_udp_send(t, netstream_transport_next_socket(t), batch.data(), count), netresult_ok);
    EXPECT_EQ(t->send_counters.dropped_invalid.load() - invalid_before, invalid.size());
    EXPECT_EQ(t->sent_count.load() - sent_before, count - invalid.size());

    const auto got = receiver.take(count - invalid.size());
    ASSERT_EQ(got.size(), count - invalid.size()) << "datagrams missing";
    size_t k = 0;
    for (size_t i = 0; i < count; ++i)
        if (!invalid.count(i))
            EXPECT_EQ(got[k++], payloads[i]) << "datagram " << i;
}

// A datagram of the given length whose bytes name its place in the batch.
std::vector<uint8_t> numbered(size_t i, size_t length)
{
    std::vector<uint8_t> d(length, static_cast<uint8_t>(i * 7 + 1));
    d[0] = static_cast<uint8_t>(i);
    d[1] = static_cast<uint8_t>(i >> 8);
    return d;
}

// A batch stops at the datagram the system refuses and says how many went
// before it, also where they went as one run and where the refused one is
// part of a run (its whole run stays unsent, and a run the system refuses
// for its datagrams' own sake leaves runs in use).
TEST(TransportPipeline, APlatformBatchStopsAtTheDatagramTheSystemRefuses)
{
    NODE_RIG(rig, 2);
    BatchReceiver receiver(rig, 1);
    ASSERT_GE(receiver.fd, 0);
    int fd = -1;
    in_ns(rig, 0, [&] { fd = netplatform_udp_open(rig.node(0).address_be, 0, 0); });
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        std::vector<size_t> lengths; // 70000: longer than any UDP datagram
        std::vector<uint16_t> ports; // 0: to port 0; otherwise the receiver's
        size_t refused;              // the datagram the first call stops at
    };
    const uint16_t r = receiver.port;
    const Case cases[] = {
        {"single datagrams", {9, 10, 70000, 12, 13}, {r, r, r, r, r}, 2},
        {"a run, then the refused one", {1440, 1440, 1440, 70000, 1440, 1440}, {r, r, r, r, r, r}, 3},
        {"a run to port 0 after a run", {1440, 1440, 1440, 1440, 800}, {r, r, 0, 0, r}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<netplatform_udp_datagram> batch;
        for (size_t i = 0; i < c.lengths.size(); ++i)
            payloads.push_back(numbered(i, c.lengths[i]));
        for (size_t i = 0; i < c.lengths.size(); ++i)
            batch.push_back({payloads[i].data(), payloads[i].size(), receiver.address, c.ports[i]});
        size_t taken = 99;
        EXPECT_EQ(netplatform_udp_send_batch(fd, batch.data(), batch.size(), &taken), netplatform_io_failed) << c.what;
        EXPECT_EQ(taken, c.refused) << c.what;
        // The rest of the refused datagram's run is sent again after it.
        size_t from = c.refused + 1;
        while (from < batch.size() && c.ports[from] == 0)
            ++from;
        EXPECT_EQ(netplatform_udp_send_batch(fd, batch.data() + from, batch.size() - from, &taken), netplatform_io_ok)
            << c.what;
        EXPECT_EQ(taken, batch.size() - from) << c.what;
        std::vector<std::vector<uint8_t>> expected(payloads.begin(), payloads.begin() + static_cast<long>(c.refused));
        expected.insert(expected.end(), payloads.begin() + static_cast<long>(from), payloads.end());
        const auto got = receiver.take(expected.size());
        EXPECT_EQ(got, expected) << c.what;
    }
    EXPECT_TRUE(netplatform_udp_sends_runs()) << "a datagram's own refusal is no refusal of runs";
    netplatform_udp_close(fd);
}

// Runs of datagrams of one length to one destination (a frame's segments to
// one viewer) arrive as the datagrams they were, in order, wherever a run
// ends: at a shorter datagram, before a longer one, at another destination,
// at the most a run holds, and over more than one system call.
TEST(TransportPipeline, RunsOfOneLengthArriveAsTheSameDatagramsInOrder)
{
    NODE_RIG(rig, 2);
    BatchReceiver a(rig, 1);
    BatchReceiver b(rig, 1);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    int fd = -1;
    in_ns(rig, 0, [&] { fd = netplatform_udp_open(rig.node(0).address_be, 0, 0); });
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        std::vector<size_t> lengths;
        std::string to; // per datagram: 'a' or 'b'; empty: all to a
    };
    const Case cases[] = {
        {"a frame: full segments and a shorter last one", {1440, 1440, 1440, 1440, 1440, 700}, ""},
        {"a shorter one ends a run", {1440, 1440, 1000, 1440, 1440}, ""},
        {"a longer one starts a run", {500, 1440, 1440, 1440}, ""},
        {"alternating destinations", {1440, 1440, 1440, 1440, 1440, 1440, 1440}, "abbaaab"},
        {"more than a run holds (bytes)", std::vector<size_t>(70, 1000), ""},
        {"more than a run holds (datagrams)", std::vector<size_t>(100, 100), ""},
        {"more than one system call takes", std::vector<size_t>(2 * NETPLATFORM_UDP_BATCH_MAX + 5, 1440), ""},
        {"a lone datagram", {1440}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<netplatform_udp_datagram> batch;
        std::vector<std::vector<uint8_t>> to_a, to_b;
        for (size_t i = 0; i < c.lengths.size(); ++i)
            payloads.push_back(numbered(i, c.lengths[i]));
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const bool b_side = !c.to.empty() && c.to[i] == 'b';
            batch.push_back({payloads[i].data(), payloads[i].size(), a.address, b_side ? b.port : a.port});
            (b_side ? to_b : to_a).push_back(payloads[i]);
        }
        size_t taken = 0;
        ASSERT_EQ(netplatform_udp_send_batch(fd, batch.data(), batch.size(), &taken), netplatform_io_ok) << c.what;
        EXPECT_EQ(taken, batch.size()) << c.what;
        EXPECT_EQ(a.take(to_a.size()), to_a) << c.what;
        EXPECT_EQ(b.take(to_b.size()), to_b) << c.what;
    }
    netplatform_udp_close(fd);
    if (!netplatform_udp_sends_runs())
        GTEST_SKIP() << "this system refused runs: the datagrams went one by one";
}

// Two rounds of a batch of n datagrams to the receiver, whole ones and a
// shorter last, that would make a run: each round is taken whole and
// arrives as sent, and runs stay off after it.
void send_rounds_one_by_one(int fd, BatchReceiver& receiver, size_t n)
{
    for (int round = 0; round < 2; ++round) {
        std::vector<std::vector<uint8_t>> payloads;
        std::vector<netplatform_udp_datagram> batch;
        for (size_t i = 0; i < n; ++i)
            payloads.push_back(numbered(i + 10 * round, i + 1 < n ? 1440 : 300));
        for (const auto& p : payloads)
            batch.push_back({p.data(), p.size(), receiver.address, receiver.port});
        size_t taken = 0;
        ASSERT_EQ(netplatform_udp_send_batch(fd, batch.data(), batch.size(), &taken), netplatform_io_ok) << round;
        EXPECT_EQ(taken, batch.size()) << round;
        EXPECT_EQ(receiver.take(payloads.size()), payloads) << round;
        EXPECT_FALSE(netplatform_udp_sends_runs()) << round;
    }
}

// A socket that sends without UDP checksums cannot send runs: the run's
// datagrams go again one by one in the same call, and later batches send
// no more runs.
TEST(TransportPipeline, RunsTheSystemRefusesGoDatagramByDatagram)
{
    NODE_RIG(rig, 2);
    BatchReceiver receiver(rig, 1);
    ASSERT_GE(receiver.fd, 0);
    int fd = -1;
    in_ns(rig, 0, [&] { fd = netplatform_udp_open(rig.node(0).address_be, 0, 0); });
    ASSERT_GE(fd, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    if (!netplatform_udp_sends_runs())
        GTEST_SKIP() << "an earlier case of this process turned runs off";
    send_rounds_one_by_one(fd, receiver, 6);
    netplatform_udp_close(fd);
}

// A firewall of the sending machine sees a run as one packet: a run it
// drops goes again datagram by datagram in the same call, which it judges
// one by one (here it passes every packet no longer than a datagram), and
// later batches send no runs, so that its drops stay drops of datagrams.
TEST(TransportPipeline, RunsAFirewallDropsGoDatagramByDatagram)
{
    NODE_RIG(rig, 2);
    BatchReceiver receiver(rig, 1);
    ASSERT_GE(receiver.fd, 0);
    int fd = -1;
    in_ns(rig, 0, [&] { fd = netplatform_udp_open(rig.node(0).address_be, 0, 0); });
    ASSERT_GE(fd, 0);
    if (!netplatform_udp_sends_runs())
        GTEST_SKIP() << "an earlier case of this process turned runs off";
    std::string out;
    ASSERT_TRUE(rig.exec_in(0, {"nft", "add", "table", "inet", "runs"}, &out)) << out;
    ASSERT_TRUE(rig.exec_in(0, {"nft", "add", "chain", "inet", "runs", "out", "{ type filter hook output priority 0; }"},
                            &out))
        << out;
    ASSERT_TRUE(rig.exec_in(0, {"nft", "add", "rule", "inet", "runs", "out", "meta", "length", ">", "1500", "drop"}, &out))
        << out;
    send_rounds_one_by_one(fd, receiver, 5);
    netplatform_udp_close(fd);
}

TEST(TransportPipeline, AnnounceAndHelloIntervalsFollowTheirClass)
{
    netstream_node_config c{};
    struct Case {
        int32_t cls;
        uint64_t low;
        uint64_t high;
    } cases[] = {{1, 500, 1500}, {2, 1000, 3000}, {3, 1500, 5000}, {0, 500, 500}, {7, 500, 500}};
    for (const Case& k : cases) {
        c.announce_class = k.cls;
        std::set<uint64_t> seen;
        for (int n = 0; n < 2000; ++n) {
            uint64_t v = netstream_announce_interval(&c);
            ASSERT_GE(v, k.low);
            ASSERT_LE(v, k.high);
            ASSERT_EQ(v % 10, 0u);
            seen.insert(v);
        }
        if (k.low != k.high) {
            EXPECT_GT(seen.size(), 50u) << "class " << k.cls << " spreads its announces";
            EXPECT_LE(*seen.begin(), k.low + 50);
            EXPECT_GE(*seen.rbegin(), k.high - 50);
        }
    }
    for (int n = 0; n < 1000; ++n) {
        uint64_t v = netstream_hello_interval(&c);
        ASSERT_GE(v, 100u);
        ASSERT_LE(v, 500u);
    }
    c.timing.announce_ms = 70;
    c.timing.hello_ms = 30;
    EXPECT_EQ(netstream_announce_interval(&c), 70u);
    EXPECT_EQ(netstream_hello_interval(&c), 30u);
}

TEST(RateLimit, BucketsPerAddressAndForTheTransport)
{
    netstream_rate_limiter limiter;
    netstream_rate_limits limits{3, 2, 5, 4}; // 3 per address, 2/s; 5 in all, 4/s
    ASSERT_EQ(netstream_rate_init(&limiter, &limits), netresult_ok);
    uint32_t a = netaddr4_make(10, 77, 0, 2, 0).address;
    uint32_t b = netaddr4_make(10, 77, 0, 3, 0).address;
    uint64_t now = 1000;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(netstream_rate_take(&limiter, a, now, false), netresult_ok);
    EXPECT_EQ(netstream_rate_take(&limiter, a, now, false), netresult_busy) << "a's burst is spent";
    EXPECT_EQ(netstream_rate_take(&limiter, b, now, false), netresult_ok) << "b has its own bucket";
    EXPECT_EQ(netstream_rate_take(&limiter, b, now, false), netresult_ok);
    EXPECT_EQ(netstream_rate_take(&limiter, b, now, false), netresult_busy) << "the transport's 5 are spent";
    EXPECT_EQ(netstream_rate_take(&limiter, b, now, true), netresult_ok) << "past the transport-wide bucket";
    // 2 per second per address: one token after 500 ms, not before.
    EXPECT_EQ(netstream_rate_take(&limiter, a, now + 499, false), netresult_busy);
    EXPECT_EQ(netstream_rate_take(&limiter, a, now + 500, false), netresult_ok);
    EXPECT_EQ(netstream_rate_take(&limiter, a, now + 500, false), netresult_busy);
    // Long idle refills to the burst, not beyond; a quiet known address
    // takes its first token from its own bucket only.
    now += 100000;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(netstream_rate_take(&limiter, a, now, false), netresult_ok);
    EXPECT_EQ(netstream_rate_take(&limiter, a, now, false), netresult_busy);
    EXPECT_EQ(limiter.refused.load(), 5u);
    EXPECT_EQ(limiter.taken.load(), 10u);

    // Many new addresses: the table stays fixed, and the transport-wide
    // rate caps the total, since a new address is no known quiet one.
    netstream_rate_limits wide{2, 1, 1000, 1000};
    ASSERT_EQ(netstream_rate_init(&limiter, &wide), netresult_ok);
    uint64_t ok = 0;
    for (uint32_t host = 1; host <= 2000; ++host)
        ok += netstream_rate_take(&limiter, htonl(0x0A000000u | host), now, false) == netresult_ok;
    EXPECT_EQ(ok, 1000u);

    EXPECT_EQ(netstream_rate_take(nullptr, a, now, false), netresult_bad_argument);
    EXPECT_EQ(netstream_rate_init(nullptr, &limits), netresult_bad_argument);
    EXPECT_EQ(netstream_rate_init(&limiter, nullptr), netresult_bad_argument);
}

TEST(RateLimit, AQuietPeerGetsThroughWhileManyAddressesExhaustTheSharedBucket)
{
    netstream_rate_limiter limiter;
    ASSERT_EQ(netstream_rate_init(&limiter, &NETSTREAM_LIMIT_CHECKS), netresult_ok);
    uint32_t peer = netaddr4_make(10, 77, 0, 2, 0).address;
    ASSERT_EQ(netstream_rate_take(&limiter, peer, 1000, false), netresult_ok); // the table knows it now
    // 100 addresses send 100 checks each per second, far over the shared rate.
    uint64_t flood_ok = 0;
    uint64_t flood_sent = 0;
    for (uint64_t ms = 0; ms < 3000; ms += 10) {
        for (uint32_t host = 100; host < 200; ++host) {
            flood_ok += netstream_rate_take(&limiter, htonl(0x0A4D0000u | host), 2000 + ms, false) == netresult_ok;
            ++flood_sent;
        }
        if (ms % 1000 == 500) { // the peer's hello, once a second
            EXPECT_EQ(netstream_rate_take(&limiter, peer, 2000 + ms, false), netresult_ok) << "at " << ms << " ms";
        }
    }
    EXPECT_LE(flood_ok, 1024u + 3 * 1024u + 100u * 16u) << "of " << flood_sent;
}

TEST(RateLimit, AFloodFromOneAddressDoesNotCostAnotherItsBucket)
{
    netstream_rate_limiter limiter;
    ASSERT_EQ(netstream_rate_init(&limiter, &NETSTREAM_LIMIT_CHECKS), netresult_ok);
    uint32_t flood = netaddr4_make(10, 77, 0, 3, 0).address;
    uint32_t peer = netaddr4_make(10, 77, 0, 2, 0).address;
    uint64_t refused = 0;
    for (uint64_t ms = 0; ms < 2000; ++ms)
        for (int k = 0; k < 10; ++k) // 10 000 checks per second
            refused += netstream_rate_take(&limiter, flood, 5000 + ms, false) != netresult_ok;
    EXPECT_GE(refused, 19000u);
    for (int k = 0; k < 4; ++k) // a real peer's hellos, as often as it sends them
        EXPECT_EQ(netstream_rate_take(&limiter, peer, 7000 + k * 100, false), netresult_ok);
}

} // namespace
