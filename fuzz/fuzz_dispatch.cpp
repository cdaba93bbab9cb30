// links: netstream
// The receive pipeline behind the sockets: any batch of datagrams, from
// peers and strangers, sorted by source and dispatched (connect mode: a
// stranger's long datagrams are handshake records), and in group mode also
// split into the two record mailboxes and drained by the handshake (announces,
// bound hellos, bound key records). Nothing may crash or read past a
// datagram; the sort must be ordered and stable; every run a peer's hook
// receives must come from that peer's address, carry its endpoint id and hold
// whole datagrams.
//
// Input: byte 0 bit 0: connect mode (else group mode); then records of
// [source byte][length, 2 bytes little-endian][bytes]. Source & 7 picks:
//   0, 1  two admitted peers (10.77.0.5:7001 and :7002)
//   2     the fixed sender (10.77.0.2:50002): announced, and a peer waiting
//         for its key record (group mode)
//   3     the sender's address with another port
//   4     a stranger of the subnet, 5 0.0.0.0:0, 6 255.255.255.255:65535,
//   7     a stranger outside the subnet
// Lengths above 1440 are cut to 1440; a record longer than the input left
// takes what is left.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/handshake.h"
#include "net/identity_pins.h"
#include "net/peer.h"
#include "net/transport.h"
#include "net/transport_dispatch.h"
#include "netcrypto/crypto.h"
#include "netcrypto/wire.h"
#include "platform/udp.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "tests/crypto_fixture.h"

namespace {

netaddr4 sources[8];
netxid peer_ids[2];
netxid sender_id;
std::atomic<bool> setting_up{true};

int32_t on_peer(const netxid*, int32_t event, uint32_t, const void* record, uint64_t length,
                const netstream_callback_context*)
{
    if (length && !record)
        __builtin_trap();
    // Only the fixture makes peers: admission stops at its query, so every
    // input meets the same tables.
    return setting_up.load() || event == netstream_peer_keyed || event == netstream_peer_failed ? 0 : 1;
}

int32_t on_data(const netxid* endpoint_id, const netqueue_entry* batch, uint64_t count,
                const netstream_callback_context*)
{
    if (!endpoint_id || !batch || count == 0)
        __builtin_trap();
    int who = -1;
    for (int k = 0; k < 2; ++k)
        if (netxid_compare(batch[0].sender.raw, peer_ids[k].raw) == 0)
            who = k;
    if (netxid_compare(batch[0].sender.raw, sender_id.raw) == 0)
        who = 2;
    if (who < 0)
        __builtin_trap();
    for (uint64_t i = 0; i < count; ++i) {
        const netqueue_entry& e = batch[i];
        if (netxid_compare(e.sender.raw, batch[0].sender.raw) != 0 || e.type != sources[who].address ||
            e.subtype != sources[who].port || e.length < sizeof(netudp_datagram) || !e.payload)
            __builtin_trap();
        const auto* d = static_cast<const netudp_datagram*>(e.payload);
        if (d->length != e.length - sizeof(netudp_datagram) || d->length > NETPROTO_MAX_DATAGRAM)
            __builtin_trap();
    }
    return 0;
}

struct fixture {
    netstream_transport* t = nullptr;
    std::vector<uint8_t> buffers;
    std::vector<netqueue_entry> entries;
    std::vector<netqueue_entry> scratch;
};

fixture* the_fixture = nullptr;

netqueue* mailbox(netstream_transport* t)
{
    netqueue_desc d{};
    d.max_batch = 1;
    d.pool_size = 512u << 10;
    d.context[0] = t;
    return netqueue_create(&d);
}

// The sender's peer, waiting for its key record; made again whenever an
// input got it keyed or closed.
void reset_sender_peer(netstream_transport* t)
{
    nettable_item* it = netstream_peer_find(t, &sources[2]);
    if (it) {
        bool fresh = !(netstream_peer_of(it)->flags.load() & NETSTREAM_PEER_KEYED);
        if (!fresh)
            netstream_peer_close(t, it);
        netstream_peer_release(t);
        if (fresh)
            return;
    }
    netstream_peer_candidate c{};
    c.waits_for_key = 1;
    c.endpoint_id = sender_id;
    netwire_set_id(&c.instance_id, crypto_fixture::sender_instance);
    uint8_t ngid[32];
    crypto_fixture::node_group_id(sources[2], ngid);
    netwire_set_id(&c.node_group_id, ngid);
    c.first_seen = sources[2];
    c.source = sources[2];
    setting_up = true;
    if (!netstream_peer_insert(t, &c))
        __builtin_trap();
    netstream_peer_release(t);
    setting_up = false;
}

void teardown()
{
    fixture* f = the_fixture;
    if (!f)
        return;
    netstream_transport* t = f->t;
    netqueue_destroy(&t->short_records);
    netqueue_destroy(&t->long_records);
    netqueue_destroy(&t->unhandled);
    netstream_peer_tables_destroy(t);
    netstream_identity_pins_destroy(&t->config.pins);
    netcrypto_rsa_free(&t->rsa_key);
    delete[] t->sort_a;
    delete[] t->sort_b;
    delete t;
    netruntime_term();
    delete f;
    the_fixture = nullptr;
}

fixture* get()
{
    if (the_fixture)
        return the_fixture;
    if (netruntime_init(0) != 0)
        __builtin_trap();
    sources[0] = netaddr4_make(10, 77, 0, 5, 7001);
    sources[1] = netaddr4_make(10, 77, 0, 5, 7002);
    sources[2] = crypto_fixture::sender_address();
    sources[3] = netaddr4_make(10, 77, 0, 2, 50003);
    sources[4] = netaddr4_make(10, 77, 0, 9, 1);
    sources[5] = netaddr4{0, 0};
    sources[6] = netaddr4_anonymous();
    sources[7] = netaddr4_make(192, 168, 1, 1, 60149);
    uint8_t raw[32];
    netcrypto_endpoint_id_raw(&sources[2], crypto_fixture::sender_instance, crypto_fixture::sender_tag, raw);
    netwire_set_id(&sender_id, raw);

    auto* f = new fixture();
    auto* t = new netstream_transport{};
    f->t = t;
    netaddr4 self = crypto_fixture::receiver_address();
    t->adapter.address = self.address;
    t->adapter.port = self.port;
    t->adapter.mask = netaddr4_make(255, 255, 255, 0, 0).address;
    t->config.flags = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;
    t->config.key_capability = 0x3;
    netwire_set_id(&t->config.network_key, crypto_fixture::network_key);
    netwire_set_id(&t->config.instance_id, crypto_fixture::receiver_instance);
    t->config.timing = netstream_node_timing_resolve(nullptr);
    t->config.on_peer = on_peer;
    t->config.on_data = on_data;
    // Hellos meet the pinned keys as in the program: a sender's id is
    // pinned to the first key it shows, and its peers hold the pin.
    t->config.pins = netstream_identity_pins_create();
    netcrypto_endpoint_id_raw(&self, crypto_fixture::receiver_instance, crypto_fixture::receiver_tag, raw);
    netwire_set_id(&t->bound_endpoint_id, raw);
    crypto_fixture::keyed_id(self, crypto_fixture::receiver_instance, crypto_fixture::receiver_tag, raw);
    netwire_set_id(&t->bound_keyed_endpoint_id, raw);
    crypto_fixture::node_group_id(self, raw);
    netwire_set_id(&t->node_group_id, raw);
    netxid_from_str(&t->scheduler_name, NETSCHED_DEFAULT_NAME);
    netxid_from_str(&t->receive_pool_name, NETPOOL_DEFAULT_NAME);
    t->rsa_key = crypto_fixture::load_pem(crypto_fixture::receiver_key_pem);
    t->sort_a = new netqueue_entry[NETSTREAM_SORT_ENTRIES];
    t->sort_b = new netqueue_entry[NETSTREAM_SORT_ENTRIES];
    // No limits: every input reaches every check.
    const netstream_rate_limits none{0, 0, 0, 0};
    for (netstream_rate_limiter* l :
         {&t->limit_replies, &t->limit_checks, &t->limit_decrypts, &t->limit_announces, &t->limit_direct})
        netstream_rate_init(l, &none);
    t->short_records = mailbox(t);
    t->long_records = mailbox(t);
    t->unhandled = mailbox(t);
    if (!t->rsa_key || !t->config.pins || !t->short_records || !t->long_records || !t->unhandled ||
        netstream_peer_tables_create(t) != netresult_ok)
        __builtin_trap();

    for (int k = 0; k < 2; ++k) {
        netstream_peer_candidate c{};
        c.waits_for_key = 1;
        c.source = c.first_seen = sources[k];
        c.endpoint_id.raw[0] = static_cast<uint8_t>(0xE0 + k);
        netxid_normalize(&c.endpoint_id);
        peer_ids[k] = c.endpoint_id;
        if (!netstream_peer_insert(t, &c))
            __builtin_trap();
        netstream_peer_release(t);
    }
    crypto_fixture::node_group_id(sources[2], raw);
    netxid ngid;
    netwire_set_id(&ngid, raw);
    if (!netstream_announced_insert(t, &ngid, &sources[2]))
        __builtin_trap();
    nettable_release_reader(t->announced);
    setting_up = false;
    reset_sender_peer(t);

    f->buffers.resize(700 * NETSTREAM_RECEIVE_BUFFER);
    f->entries.resize(700);
    f->scratch.resize(NETSTREAM_SORT_ENTRIES);
    the_fixture = f;
    std::atexit(teardown);
    return f;
}

void check_sorted(const netqueue_entry* e, uint64_t n)
{
    for (uint64_t i = 1; i < n; ++i) {
        int order = netstream_compare_source(&e[i - 1], &e[i]);
        // sender.raw[0..7] carries the arrival number.
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, e[i - 1].sender.raw, sizeof a);
        std::memcpy(&b, e[i].sender.raw, sizeof b);
        if (order > 0 || (order == 0 && a >= b))
            __builtin_trap();
    }
}

// Each input is taken whole before the next: the peers' hooks run on a
// scheduler worker.
void drain_peer_queues(netstream_transport* t)
{
    for (int round = 0; round < 2000; ++round) {
        uint64_t waiting = 0;
        for (nettable_item* it = nettable_next(t->peers, nullptr, 1); it; it = nettable_next(t->peers, it, 1))
            waiting += netqueue_count(netstream_peer_of(it)->queue);
        if (!waiting)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fixture* f = get();
    netstream_transport* t = f->t;
    if (size < 1)
        return 0;
    bool connect = data[0] & 1;
    t->config.flags = connect ? NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY
                              : NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;
    reset_sender_peer(t);

    uint64_t n = 0;
    size_t at = 1;
    while (at + 3 <= size && n < f->entries.size()) {
        const netaddr4& from = sources[data[at] & 7];
        size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        if (length > NETPROTO_MAX_DATAGRAM)
            length = NETPROTO_MAX_DATAGRAM;
        if (length > size - at)
            length = size - at;
        uint8_t* buffer = f->buffers.data() + n * NETSTREAM_RECEIVE_BUFFER;
        auto* d = reinterpret_cast<netudp_datagram*>(buffer);
        *d = netudp_datagram{};
        d->address = from.address;
        d->port = from.port;
        d->length = length;
        if (length)
            std::memcpy(netudp_datagram_data(d), data + at, length);
        netqueue_entry& e = f->entries[n++];
        e = netqueue_entry{};
        std::memcpy(e.sender.raw, &n, sizeof n);
        e.type = from.address;
        e.subtype = from.port;
        e.length = sizeof(netudp_datagram) + length;
        e.payload = buffer;
        if (!connect && length) {
            netspan piece{length, data + at};
            netqueue_post(length <= NETSTREAM_SHORT_RECORD ? t->short_records : t->long_records, nullptr,
                          from.address, from.port, &piece, 1);
        }
        at += length;
    }

    // The handler sorts its own copy; sort one here to check the order.
    for (uint64_t done = 0; done < n; done += NETSTREAM_SORT_ENTRIES) {
        uint64_t chunk = n - done < NETSTREAM_SORT_ENTRIES ? n - done : NETSTREAM_SORT_ENTRIES;
        std::vector<netqueue_entry> copy(f->entries.begin() + done, f->entries.begin() + done + chunk);
        netstream_sort_by_source(copy.data(), f->scratch.data(), chunk);
        check_sorted(copy.data(), chunk);
    }
    void* context[2] = {t, nullptr};
    uint64_t count = n;
    netstream_dispatch_queue_handler(f->entries.data(), &count, context);
    netstream_drain_short_records(t);
    netstream_drain_long_records(t);
    netqueue_clear(t->unhandled);
    drain_peer_queues(t);
    return 0;
}
