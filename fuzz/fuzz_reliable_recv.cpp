// links: netstream
// The receive path of a reliable channel: whatever a peer, or anybody who
// can reach the port, may send. One connected channel with fixed keys takes
// each input as a run of datagrams. Each record of the input is
//   mode (1 byte), length (1 byte), then `length` bytes:
//   mode bit 0 clear: a segment built from the bytes and encrypted with the
//     channel's keys: sequence and control relative to the channel's own
//     counters (so they land near the edges that matter), flags, value and
//     payload from the bytes; mode bit 1 sends it from a wrong channel id;
//   mode bit 0 set: the bytes as they are (raw garbage, or a datagram that
//     fails decryption).
// Nothing may crash; the channel's counters must stay consistent: next
// expected and the state never go back, and the data callback sees exactly
// the bytes the channel says it delivered.
//
// Each input gets a channel of its own, connected by hand, and lets it go
// before it returns, waiting until the runtime's threads have freed what the
// channel held (its destroy runs on a scheduler's worker): what one input
// allocated is freed by the time it ends, so libFuzzer's per-input leak
// check stays on and sees any leak of the receive path.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_balance.h"
#include "net/channel.h"
#include "net/channel_reliable.h"
#include "net/segment.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"
#include "runtime/nettree.h"

namespace {

std::atomic<uint64_t> delivered{0};

int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void*, uint64_t, void**) { return 0; }
int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void**)
{
    if (!data && length)
        __builtin_trap();
    delivered += length;
    return 0;
}
int on_send(uint16_t, const netqueue_entry*, uint64_t, void**) { return 0; }

constexpr uint16_t LOCAL = 9, REMOTE = 5;
constexpr uint64_t PEER_FIRST = 7000; // the peer's connect sequence

struct harness {
    netcrypto_aes_ctx* hk = nullptr; // the peer's view: same keys
    netcrypto_aes_ctx* pk = nullptr;
    netstream_channel_params p{};
    uint64_t handle = 0;
};

void keys(netstream_key_block* h, netstream_key_block* pl)
{
    *h = {};
    *pl = {};
    h->key_mode = 1;
    h->key_length = 16;
    pl->key_mode = 2;
    pl->key_length = 32;
    for (int i = 0; i < 32; ++i) {
        if (i < 16)
            h->key[i] = static_cast<uint8_t>(3 * i + 1);
        pl->key[i] = static_cast<uint8_t>(0xA0 ^ i);
    }
}

std::vector<uint8_t> seal(harness& hs, uint64_t seq, uint16_t flags, uint32_t value, uint64_t control,
                          const uint8_t* payload, size_t n, uint16_t from)
{
    netstream_segment_header h{};
    h.length = static_cast<uint16_t>(32 + n);
    h.sequence = seq;
    h.flags = flags;
    const netstream_reliable_fields f{value, control};
    netstream_reliable_fields_set(&h, &f);
    netstream_segment_route(&h, 0x8001, LOCAL, from);
    std::vector<uint8_t> d(netstream_segment_size(n));
    size_t out = 0;
    if (netstream_segment_encode(&h, payload, n, hs.hk, hs.pk, d.data(), d.size(), &out) != netresult_ok)
        d.clear();
    return d;
}

void feed(harness& hs, const std::vector<uint8_t>& d)
{
    netqueue_entry e{};
    e.payload = d.data();
    e.length = d.size();
    netstream_channel_receive(hs.handle, netstream_channel_reliable, &e, 1);
}

// Long enough for a machine ten times slower and busy; only a hang reaches it.
constexpr std::chrono::seconds hang_deadline{60};

// Polls the channel's information until pred holds; traps after the hang
// deadline (a replay of the corpus on a busy machine is slow, not hung).
template <typename Pred>
void wait_info(const harness& hs, Pred pred)
{
    const auto until = std::chrono::steady_clock::now() + hang_deadline;
    for (;;) {
        netstream_reliable_info info{};
        if (netstream_reliable_get_info(hs.handle, &info) == netresult_ok && pred(info))
            return;
        if (std::chrono::steady_clock::now() > until)
            __builtin_trap();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A fresh channel, connected through a handshake played by hand, with its
// first data segment sent.
void open_channel(harness& hs)
{
    delivered.store(0);
    hs.handle = netstream_channel_create(&hs.p);
    if (!hs.handle)
        __builtin_trap();
    netstream_channel_accept(hs.handle, netstream_channel_reliable);
    feed(hs, seal(hs, PEER_FIRST, NETSTREAM_RELIABLE_CONNECT, 1, 0, nullptr, 0, REMOTE));
    // Once the reply went out, acknowledge it.
    wait_info(hs, [&](const netstream_reliable_info& i) { return i.next_sequence > hs.p.initial_sequence; });
    feed(hs, seal(hs, 0, NETSTREAM_RELIABLE_ACK | NETSTREAM_RELIABLE_WINDOW, 1 << 20, hs.p.initial_sequence,
                  nullptr, 0, REMOTE));
    wait_info(hs, [](const netstream_reliable_info& i) { return i.state >= netstream_reliable_connected; });
    // Something of ours in flight, so acknowledgements and requests have
    // segments to act on: the first window is one segment.
    uint8_t bytes[4000] = {};
    uint64_t n = sizeof bytes;
    netstream_channel_send(hs.handle, netstream_channel_reliable, 0, bytes, &n);
    wait_info(hs, [&](const netstream_reliable_info& i) { return i.next_sequence > hs.p.initial_sequence + 1; });
}

// Lets the channel go and waits until it has left the channel table.
void close_channel(harness& hs)
{
    if (!hs.handle)
        return;
    netstream_channel_destroy(&hs.handle);
    nethandle_table* t = netstream_channel_table();
    const auto until = std::chrono::steady_clock::now() + hang_deadline;
    for (;;) {
        if (nethandle_table_count(t) == 0)
            return;
        if (std::chrono::steady_clock::now() > until)
            __builtin_trap();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void teardown();

harness& runtime()
{
    static harness hs = [] {
        harness h;
        netclock_init();
        if (netsched_registry_create() != netresult_ok)
            __builtin_trap();
        netxid name;
        netxid_from_str(&name, NETSCHED_DEFAULT_NAME);
        netsched_create(&name);
        netpool_registry_init(0);
        nethandle_tables_create();
        netxid_from_str(&name, NETSTREAM_CHANNEL_SCHEDULER);
        netsched_create(&name);

        h.p.on_event = on_event;
        h.p.on_data = on_data;
        h.p.send = on_send;
        netxid_from_str(&h.p.local_node, "fuzz.local");
        netxid_from_str(&h.p.peer_node, "fuzz.peer");
        h.p.local_id = LOCAL;
        h.p.remote_id = REMOTE;
        h.p.initial_sequence = 100;
        h.p.sequence_limit = 0xFFFFFFFFFFFF0000ull;
        h.p.send_buffer = 1 << 16;
        h.p.receive_buffer = 1 << 16;
        h.p.type = netstream_channel_reliable;
        h.p.handshake_interval_ms = 100;
        h.p.min_rto_ms = 20;
        h.p.max_rto_ms = 200;
        keys(&h.p.header_key, &h.p.payload_key);
        h.hk = netcrypto_aes_create(h.p.header_key.key, 16);
        h.pk = netcrypto_aes_create(h.p.payload_key.key, 32);
        // The keys keep a copy of their schedule from their first use on:
        // made here, not by an input.
        const uint8_t block[16] = {};
        seal(h, 0, 0, 0, 0, block, sizeof block, REMOTE);
        std::atexit(teardown);
        alloc_balance::install();
        return h;
    }();
    return hs;
}

// The runtime, made before the first input so that no input owns it, after
// one channel came and went: what the process keeps from a first use
// (OpenSSL's caches, a worker's records) is no input's either.
harness& setup()
{
    static harness& hs = []() -> harness& {
        harness& h = runtime();
        open_channel(h);
        close_channel(h);
        return h;
    }();
    return hs;
}

// The runtime's threads must be gone before the process's statics are.
void teardown()
{
    harness& hs = runtime();
    close_channel(hs);
    netcrypto_aes_destroy(&hs.hk);
    netcrypto_aes_destroy(&hs.pk);
    nethandle_tables_destroy();
    netxid name;
    netxid_from_str(&name, NETSTREAM_CHANNEL_SCHEDULER);
    netsched_destroy(&name);
    netpool_registry_term();
    netsched_registry_destroy();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setup();
    return 0;
}

namespace {

void run_input(harness& hs, const uint8_t* data, size_t size);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    harness& hs = setup();
    const int64_t mark = alloc_balance::mark();
    open_channel(hs);
    run_input(hs, data, size);
    close_channel(hs);
    alloc_balance::wait(mark);
    return 0;
}

namespace {

void run_input(harness& hs, const uint8_t* data, size_t size)
{
    netstream_reliable_info before{};
    if (netstream_reliable_get_info(hs.handle, &before) != netresult_ok)
        __builtin_trap();

    std::vector<std::vector<uint8_t>> run;
    size_t at = 0;
    while (at + 2 <= size && run.size() < 64) {
        const uint8_t mode = data[at];
        const size_t len = data[at + 1];
        at += 2;
        const size_t n = len < size - at ? len : size - at;
        const uint8_t* b = data + at;
        at += n;
        if (mode & 1) {
            run.emplace_back(b, b + n);
            continue;
        }
        // Header fields from the first 12 bytes (missing ones are 0), the rest
        // is payload (at most 1408 bytes, so at most 255 here).
        uint8_t f[12] = {};
        std::memcpy(f, b, n < sizeof f ? n : sizeof f);
        const int16_t seq_off = static_cast<int16_t>((f[0] << 8) | f[1]);
        const uint16_t flags = static_cast<uint16_t>(((f[2] << 8) | f[3]) & 0x1FF);
        const uint32_t value = (static_cast<uint32_t>(f[4]) << 24) | (f[5] << 16) | (f[6] << 8) | f[7];
        const int16_t ctl_off = static_cast<int16_t>((f[8] << 8) | f[9]);
        const uint64_t seq = before.expected + static_cast<uint64_t>(static_cast<int64_t>(seq_off));
        const uint64_t control = (f[10] & 1) ? before.expected + static_cast<uint64_t>(static_cast<int64_t>(ctl_off))
                                             : before.next_sequence + static_cast<uint64_t>(static_cast<int64_t>(ctl_off));
        const uint8_t* payload = n > sizeof f ? b + sizeof f : nullptr;
        const size_t payload_len = n > sizeof f ? n - sizeof f : 0;
        auto d = seal(hs, seq, flags, value, control, payload, payload_len, (mode & 2) ? REMOTE + 1 : REMOTE);
        if (!d.empty())
            run.push_back(std::move(d));
    }
    if (run.empty())
        return;
    std::vector<netqueue_entry> entries(run.size());
    for (size_t i = 0; i < run.size(); ++i) {
        entries[i].payload = run[i].data();
        entries[i].length = run[i].size();
    }
    const int32_t r = netstream_channel_receive(hs.handle, netstream_channel_reliable, entries.data(), entries.size());
    if (r != netresult_ok && r != netresult_refused)
        __builtin_trap();

    netstream_reliable_info after{};
    if (netstream_reliable_get_info(hs.handle, &after) != netresult_ok)
        __builtin_trap();
    if (after.state < before.state || after.state > netstream_reliable_removed)
        __builtin_trap();
    if (after.state == netstream_reliable_connected && after.expected < before.expected)
        __builtin_trap();
    // The channel counts a delivery once the callback took it.
    if (after.delivered_bytes > delivered.load())
        __builtin_trap();
    if (after.held_bytes > (1u << 16))
        __builtin_trap();
}

} // namespace
