// links: netstream
// Segment demultiplexer: any batch of datagrams an admitted peer may send,
// as garbage or as segments sealed with the peer's fixed keys, reaches a
// channel manager with a reliable channel (id 0, peer id 0), a paced channel
// (id 1, peer id 9) and a flow channel (id 256, peer id 300). Nothing may
// crash or read past a datagram, a bad datagram never costs the rest of its
// batch, every datagram is counted exactly once (those for the channel that
// never opens are held, within the hold's bound, or let go), and every
// delivered message is a readable block of sane size.
//
// Input: records of [control byte][length, 2 bytes little-endian][bytes].
//   bit 0: seal the bytes as a segment (32-byte header, then payload) with
//          the fixed keys, else hand them over as they are
//   bit 1: with bit 0, first make length, destination and source check right
//          for the channel picked by bits 4-5 (0, 1, 256, or the allocated
//          but never opened 2)
//   bit 2: demultiplex the batch after this record
//   bit 3: no datagram header in front: the bytes are the whole entry, so
//          entries shorter than a datagram header come through
// Whatever remains is demultiplexed at the end; a batch never exceeds 700
// datagrams, so chunks of 256 are crossed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "net/channel_manager.h"
#include "net/segment.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"

namespace {

constexpr uint32_t peer_address = 0x02004D0A; // 10.77.0.2, network order
constexpr uint16_t peer_port = 0x3930;

struct target {
    uint16_t local;
    uint16_t peer;
};
constexpr target targets[4] = {{0, 0}, {1, 9}, {256, 300}, {2, 2}};

int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void* payload, uint64_t length, void**)
{
    if (length && !payload)
        __builtin_trap();
    return 0;
}

std::atomic<uint64_t> delivered_bytes{0};

int on_data(uint16_t id, const netxid*, const void* data, uint64_t length, void**)
{
    if (!data || length == 0 || length > 0x2000000 || (id != 0 && id != 1 && id != 256))
        __builtin_trap();
    const auto* b = static_cast<const uint8_t*>(data);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < length; ++i)
        sum += b[i];
    delivered_bytes += length + (sum & 1);
    return 0;
}

int on_send(uint16_t, const netqueue_entry* d, uint64_t count, void**)
{
    for (uint64_t i = 0; i < count; ++i)
        if (!d[i].payload || d[i].length < 32 || d[i].length > 1440 || (d[i].length - 32) % 16)
            __builtin_trap();
    return 0;
}

struct fixture {
    netxid slot_scheduler{};
    netxid channel_scheduler{};
    netxid pool_name{};
    netpool* pool = nullptr;
    uint64_t manager = 0;
    netcrypto_aes_ctx* header_key = nullptr;
    netcrypto_aes_ctx* payload_key = nullptr;
};

fixture* the_fixture = nullptr;

void fill_key(netstream_key_block* k, uint64_t mode, uint8_t seed)
{
    *k = netstream_key_block{};
    k->key_mode = mode;
    k->key_length = mode == 2 ? 32 : 16;
    for (uint64_t i = 0; i < k->key_length; ++i)
        k->key[i] = static_cast<uint8_t>(seed + i);
}

void teardown()
{
    fixture* f = the_fixture;
    if (!f)
        return;
    const uint64_t m = f->manager;
    netstream_manager_drop(&f->manager);
    nethandle_wait_gone(netstream_manager_table(), m);
    // The channels go on the handle table's scheduler after the manager;
    // the runtime may stop only once they are gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (nethandle_table_count(netstream_channel_table()) != 0) {
        if (std::chrono::steady_clock::now() > until)
            __builtin_trap();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    netsched_destroy(&f->channel_scheduler);
    netsched_destroy(&f->slot_scheduler);
    netpool_unregister(&f->pool_name);
    netpool_destroy(&f->pool);
    netcrypto_aes_destroy(&f->header_key);
    netcrypto_aes_destroy(&f->payload_key);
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
    auto* f = new fixture();
    netxid_from_str(&f->slot_scheduler, NETSTREAM_MANAGER_SCHEDULER);
    netxid_from_str(&f->channel_scheduler, NETSTREAM_CHANNEL_SCHEDULER);
    netxid_from_str(&f->pool_name, NETSTREAM_MANAGER_POOL);
    netpool_desc pd{NETSTREAM_MANAGER_POOL_SIZE, NETSTREAM_MANAGER_POOL_GRANULE, 0};
    f->pool = netpool_create(&pd);
    if (netsched_create(&f->slot_scheduler) != 0 || netsched_create(&f->channel_scheduler) != 0 || !f->pool ||
        netpool_register(&f->pool_name, f->pool) != netresult_ok)
        __builtin_trap();

    netstream_manager_desc d{};
    d.on_event = on_event;
    d.send = on_send;
    d.on_data = on_data;
    netxid_from_str(&d.local_node, "fuzz.local");
    netxid_from_str(&d.peer_node, "fuzz.peer");
    d.peer_address = peer_address;
    d.peer_port = peer_port;
    fill_key(&d.key, 1, 0x10);
    f->manager = netstream_manager_create(&d);
    netstream_key_block payload;
    fill_key(&payload, 2, 0x40);
    f->header_key = netcrypto_aes_create(d.key.key, d.key.key_length);
    f->payload_key = netcrypto_aes_create(payload.key, payload.key_length);
    if (!f->manager || !f->header_key || !f->payload_key)
        __builtin_trap();

    const struct {
        uint32_t type;
        int low;
        uint16_t id;
    } slots[] = {{netstream_channel_reliable, 1, 0}, {netstream_channel_paced, 1, 1},
                 {netstream_channel_paced, 1, 2}, {netstream_channel_flow, 0, 256}};
    for (const auto& s : slots) {
        uint16_t id = 0;
        const uint64_t user = 1ull | 8ull << 32;
        if (netstream_channel_alloc(f->manager, s.type, &user, &id, s.low) != netresult_ok || id != s.id)
            __builtin_trap();
    }
    const netstream_frame_rate lo{6, 1}, hi{30, 1};
    for (int i = 0; i < 3; ++i) {
        netstream_channel_open_args a{};
        a.send_buffer = a.receive_buffer = 1 << 20;
        a.local_id = targets[i].local;
        a.remote_id = targets[i].peer;
        a.min_bit_rate = 1000000;
        a.max_bit_rate = 8000000;
        a.min_frame_rate = &lo;
        a.max_frame_rate = &hi;
        a.payload_key = &payload;
        a.low_table = a.local_id < NETSTREAM_LOW_CHANNELS;
        if (netstream_channel_open(f->manager, &a) != netresult_ok)
            __builtin_trap();
    }
    the_fixture = f;
    std::atexit(teardown);
    return f;
}

// Waits until every slot queue is empty, so that each input is processed
// whole before the next: a crash belongs to the input that caused it.
void drain(fixture* f)
{
    netstream_manager* m = netstream_manager_acquire(f->manager);
    if (!m)
        __builtin_trap();
    for (const target& t : targets) {
        nettable* table = netstream_manager_channels(m, t.local);
        netstream_channel_slot* s = netstream_channel_lookup(table, t.local, 0);
        if (!s)
            __builtin_trap();
        for (int i = 0; i < 20000; ++i) {
            uint64_t waiting;
            {
                std::lock_guard<std::mutex> hold(s->queue->lock);
                waiting = s->queue->count;
            }
            if (waiting == 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        nettable_release_reader(table);
    }
    netstream_manager_release(m);
}

void check_accounts(fixture* f)
{
    netstream_demux_stats s{};
    if (netstream_manager_stats(f->manager, &s) != netresult_ok ||
        s.received != s.posted + s.malformed + s.unknown + s.mismatch + s.refused + s.held + s.unopened ||
        s.held > NETSTREAM_MANAGER_HOLD_MAX)
        __builtin_trap();
}

void feed(fixture* f, const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> datagrams;
    auto flush = [&] {
        std::vector<netqueue_entry> batch(datagrams.size());
        for (size_t i = 0; i < datagrams.size(); ++i) {
            batch[i] = netqueue_entry{};
            batch[i].type = peer_address;
            batch[i].subtype = peer_port;
            batch[i].payload = datagrams[i].empty() ? nullptr : datagrams[i].data();
            batch[i].length = datagrams[i].size();
        }
        if (netstream_demux(f->manager, batch.data(), batch.size()) != netresult_ok)
            __builtin_trap();
        check_accounts(f);
        datagrams.clear();
    };
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        const size_t want = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        const size_t n = want < size - at ? want : size - at;
        std::vector<uint8_t> bytes(data + at, data + at + n);
        at += n;
        if ((control & 1) && n >= 32) {
            size_t payload = n - 32;
            if (payload > NETSTREAM_SEGMENT_MAX_PAYLOAD)
                payload = NETSTREAM_SEGMENT_MAX_PAYLOAD;
            bytes.resize(netstream_segment_size(payload), 0);
            if (control & 2) {
                const target& t = targets[(control >> 4) & 3];
                const size_t length = 32 + payload;
                bytes[0] = static_cast<uint8_t>(length >> 8);
                bytes[1] = static_cast<uint8_t>(length);
                bytes[2] |= 0x80;
                bytes[14] = static_cast<uint8_t>(t.local >> 8);
                bytes[15] = static_cast<uint8_t>(t.local);
                bytes[30] = static_cast<uint8_t>(bytes[2] ^ (t.peer >> 8));
                bytes[31] = static_cast<uint8_t>(bytes[3] ^ t.peer);
            }
            if (netstream_segment_seal(bytes.data(), bytes.size(), f->header_key, f->payload_key) != netresult_ok)
                __builtin_trap();
        }
        if (!(control & 8)) {
            netudp_datagram h{};
            h.address = peer_address;
            h.port = peer_port;
            h.length = bytes.size();
            std::vector<uint8_t> whole(sizeof h + bytes.size());
            std::memcpy(whole.data(), &h, sizeof h);
            if (!bytes.empty())
                std::memcpy(whole.data() + sizeof h, bytes.data(), bytes.size());
            bytes.swap(whole);
        }
        datagrams.push_back(std::move(bytes));
        if ((control & 4) || datagrams.size() == 700)
            flush();
    }
    if (!datagrams.empty())
        flush();
    drain(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    feed(get(), data, size);
    return 0;
}
