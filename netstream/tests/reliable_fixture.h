// Two reliable channels wired to each other: each side's send callback hands
// its datagrams to a wire (a seeded impairment stage, then a queue), and a
// thread per wire hands them to the other side's receive, the way a channel
// manager's slot queue would. Links can tap (decode what passes), drop by a
// rule, or be cut (a vanished peer). A test clock runs ahead of the real one
// on demand, so the protocol's 15, 30 and 60 s times pass in an instant.
//
// No gtest assertions in here: the benchmark uses it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "net/channel_reliable.h"
#include "net/impair.h"
#include "net/segment.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace relfix {

// The test clock: the monotonic clock plus an offset that only grows, or,
// while frozen, a time that moves only when the test moves it (advance), so
// that the channels' own times do not depend on how the machine's load
// spreads real time. It never goes back.
inline std::atomic<uint64_t>& clock_offset()
{
    static std::atomic<uint64_t> offset{0};
    return offset;
}
inline std::atomic<uint64_t>& clock_frozen_at() // 0: running
{
    static std::atomic<uint64_t> at{0};
    return at;
}
inline std::atomic<uint64_t>& clock_last() // the latest time handed out
{
    static std::atomic<uint64_t> last{0};
    return last;
}
// The time the test clock last handed to the calling thread, 0 before.
inline uint64_t& clock_seen_here()
{
    thread_local uint64_t seen = 0;
    return seen;
}
inline uint64_t test_clock(void*)
{
    const uint64_t frozen = clock_frozen_at().load();
    const uint64_t t = frozen ? frozen : nettime_mono_ms() + clock_offset().load();
    uint64_t last = clock_last().load();
    while (t > last && !clock_last().compare_exchange_weak(last, t)) {
    }
    clock_seen_here() = t > last ? t : last;
    return clock_seen_here();
}
// The time at which a channel acts: a channel reads the clock as a pass of
// its task (or a receive) begins and sends from that same thread, so a
// datagram it sends is stamped with the time it decided on, however long a
// loaded machine held the thread up in between.
inline uint64_t acting_time()
{
    const uint64_t seen = clock_seen_here();
    return seen ? seen : test_clock(nullptr);
}
inline void install_clock()
{
    clock_offset().store(0);
    clock_frozen_at().store(0);
    clock_last().store(0);
    netstream_reliable_set_clock(test_clock, nullptr);
}
// Stops the test clock where it is (a time read meanwhile elsewhere may be a
// little later; the clock then stands there).
inline void freeze_clock()
{
    clock_frozen_at().store(test_clock(nullptr));
}
// Lets it run again from where it stood.
inline void thaw_clock()
{
    const uint64_t stood = test_clock(nullptr);
    clock_frozen_at().store(0);
    const uint64_t running = nettime_mono_ms() + clock_offset().load();
    if (stood > running)
        clock_offset() += stood - running;
}
inline void remove_clock() { netstream_reliable_set_clock(nullptr, nullptr); }

inline void key_blocks(netstream_key_block* header, netstream_key_block* payload)
{
    *header = {};
    *payload = {};
    header->key_mode = 1;
    header->key_length = 16;
    payload->key_mode = 2;
    payload->key_length = 32;
    for (int i = 0; i < 32; ++i) {
        if (i < 16)
            header->key[i] = static_cast<uint8_t>(0x41 + i * 7);
        payload->key[i] = static_cast<uint8_t>(0x90 ^ (i * 13));
    }
}

// One decoded datagram seen on a wire.
struct tapped {
    uint64_t at_ms;            // test clock: when the sending channel acted (acting_time)
    netstream_segment_header h;
    size_t payload;
    bool dropped;              // by the rule or the cut
};

// One side: what its callbacks saw.
struct side {
    uint64_t handle = 0;
    std::mutex lock;
    std::vector<uint8_t> received;
    std::vector<std::pair<uint32_t, uint64_t>> events; // code, test clock
    std::vector<std::vector<uint8_t>> payloads;        // of each event, beside events
    std::atomic<int64_t> refuse_event{-1};             // the event callback refuses this code
    std::atomic<int> refuse_data{0};                   // the data callback refuses while set
    std::atomic<uint64_t> refusals{0};
    std::atomic<uint64_t> received_bytes{0};
    bool keep_bytes = true;                            // false: count only (long transfers)
    std::function<void(const uint8_t*, uint64_t)> on_bytes; // optional check of each delivery

    bool has_event(uint32_t code)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& e : events)
            if (e.first == code)
                return true;
        return false;
    }
    uint64_t event_time(uint32_t code)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& e : events)
            if (e.first == code)
                return e.second;
        return 0;
    }
    std::vector<uint32_t> codes()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint32_t> c;
        for (const auto& e : events)
            c.push_back(e.first);
        return c;
    }
};

// One direction.
struct wire {
    netimpair* stage = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    std::thread th;
    std::atomic<bool> stop{false};
    std::atomic<bool> cut{false};
    std::atomic<uint64_t> to_handle{0};
    std::atomic<uint64_t> passed{0};
    // Tap: decode what goes over the wire with the receiver's view.
    bool tap = false;
    netcrypto_aes_ctx* hk = nullptr;
    netcrypto_aes_ctx* pk = nullptr;
    netstream_segment_check check{};
    std::mutex tap_lock;
    std::vector<tapped> seen;
    std::function<bool(const netstream_segment_header&, size_t)> drop_if; // under tap_lock

    static void output(void* context, netstream_udp_socket*, const uint8_t* data, size_t length, uint32_t, uint16_t)
    {
        auto* l = static_cast<wire*>(context);
        std::lock_guard<std::mutex> g(l->m);
        l->q.emplace_back(data, data + length);
        l->cv.notify_one();
    }

    static int on_send(uint16_t, const netqueue_entry* d, uint64_t count, void** context)
    {
        auto* l = static_cast<wire*>(context[0]);
        for (uint64_t i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const uint8_t*>(d[i].payload);
            bool drop = l->cut.load();
            if (l->tap) {
                netstream_segment_header h;
                uint8_t payload[NETSTREAM_SEGMENT_MAX_SIZE];
                size_t n = 0;
                if (netstream_segment_decode(bytes, d[i].length, l->hk, l->pk, &l->check, &h, payload,
                                             sizeof payload, &n) == netresult_ok) {
                    std::lock_guard<std::mutex> g(l->tap_lock);
                    if (!drop && l->drop_if && l->drop_if(h, n))
                        drop = true;
                    l->seen.push_back({acting_time(), h, n, drop});
                }
            }
            if (drop)
                continue;
            if (l->stage)
                netimpair_submit(l->stage, nullptr, bytes, d[i].length, 0, 0, nettime_mono_ms());
            else
                output(l, nullptr, bytes, d[i].length, 0, 0);
        }
        return 0;
    }

    void run()
    {
        std::vector<std::vector<uint8_t>> batch;
        std::vector<netqueue_entry> entries;
        while (!stop.load()) {
            if (stage)
                netimpair_release_due(stage, nettime_mono_ms());
            {
                std::unique_lock<std::mutex> g(m);
                if (q.empty())
                    cv.wait_for(g, std::chrono::milliseconds(1));
                batch.clear();
                while (!q.empty() && batch.size() < 256) {
                    batch.push_back(std::move(q.front()));
                    q.pop_front();
                }
            }
            if (batch.empty())
                continue;
            entries.assign(batch.size(), netqueue_entry{});
            for (size_t i = 0; i < batch.size(); ++i) {
                entries[i].length = batch[i].size();
                entries[i].payload = batch[i].data();
            }
            passed += batch.size();
            const uint64_t h = to_handle.load();
            if (h)
                netstream_channel_receive(h, netstream_channel_reliable, entries.data(), entries.size());
        }
    }

    void start(const netimpair_config* cfg)
    {
        if (cfg)
            netimpair_create(&stage, cfg, output, this, false);
        th = std::thread([this] { run(); });
    }
    void finish()
    {
        stop.store(true);
        if (th.joinable())
            th.join();
        netimpair_destroy(&stage);
        netcrypto_aes_destroy(&hk);
        netcrypto_aes_destroy(&pk);
    }
    std::vector<tapped> snapshot()
    {
        std::lock_guard<std::mutex> g(tap_lock);
        return seen;
    }
};

inline int on_event(uint16_t, uint32_t code, const netxid*, const netxid*, const void* payload, uint64_t length,
                    void** context)
{
    auto* s = static_cast<side*>(context[0]);
    std::lock_guard<std::mutex> g(s->lock);
    s->events.emplace_back(code, test_clock(nullptr));
    const auto* b = static_cast<const uint8_t*>(payload);
    s->payloads.emplace_back(b, b + (b ? length : 0));
    return s->refuse_event.load() == static_cast<int64_t>(code) ? 1 : 0;
}

inline int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void** context)
{
    auto* s = static_cast<side*>(context[0]);
    if (s->refuse_data.load()) {
        ++s->refusals;
        return 1;
    }
    const auto* b = static_cast<const uint8_t*>(data);
    if (s->on_bytes)
        s->on_bytes(b, length);
    if (s->keep_bytes) {
        std::lock_guard<std::mutex> g(s->lock);
        s->received.insert(s->received.end(), b, b + length);
    }
    s->received_bytes += length;
    return 0;
}

// Parameters as a channel manager would fill them, with short times.
inline netstream_channel_params params_for(side* s, wire* out, bool initiator, uint16_t local_id, uint16_t remote_id)
{
    netstream_channel_params p{};
    p.on_event = on_event;
    p.on_data = on_data;
    p.send = wire::on_send;
    p.event_context[0] = s;
    p.data_context[0] = s;
    p.send_context[0] = out;
    netxid_from_str(&p.local_node, initiator ? "node.a" : "node.b");
    netxid_from_str(&p.peer_node, initiator ? "node.b" : "node.a");
    p.local_id = local_id;
    p.remote_id = remote_id;
    p.initial_sequence = initiator ? 1000 : 500000;
    p.sequence_limit = 0xFFFFFFFFFFFF0000ull;
    p.send_buffer = 1 << 20;
    p.receive_buffer = 1 << 20;
    p.type = netstream_channel_reliable;
    p.flags = initiator ? NETSTREAM_CHANNEL_INITIATOR : 0;
    p.peer_address = 0x0100007Fu;
    p.peer_port = 0x3930;
    p.handshake_interval_ms = 100;
    p.min_rto_ms = 200; // above the 50 ms acknowledgement delay plus the test links' round trip
    p.max_rto_ms = 1000;
    key_blocks(&p.header_key, &p.payload_key);
    return p;
}

// The pair. a initiates; a's local id is a_id, b's is b_id.
struct chan_pair {
    side a, b;
    wire ab, ba; // a -> b, b -> a
    netstream_channel_params pa{}, pb{};

    chan_pair(uint16_t a_id = 5, uint16_t b_id = 9)
    {
        pa = params_for(&a, &ab, true, a_id, b_id);
        pb = params_for(&b, &ba, false, b_id, a_id);
    }

    void enable_tap(wire* l, const netstream_channel_params& receiver)
    {
        l->tap = true;
        l->hk = netcrypto_aes_create(receiver.header_key.key, receiver.header_key.key_length);
        l->pk = netcrypto_aes_create(receiver.payload_key.key, receiver.payload_key.key_length);
        l->check.local_id = receiver.local_id;
        l->check.remote_id = receiver.remote_id;
        l->check.channel_type = netstream_channel_reliable;
    }

    // Creates both channels and starts the links (cfg nullptr: no impairment).
    bool create(const netimpair_config* to_b = nullptr, const netimpair_config* to_a = nullptr)
    {
        a.handle = netstream_channel_create(&pa);
        b.handle = netstream_channel_create(&pb);
        ab.to_handle = b.handle;
        ba.to_handle = a.handle;
        ab.start(to_b);
        ba.start(to_a);
        return a.handle && b.handle;
    }

    bool open()
    {
        return netstream_channel_accept(b.handle, netstream_channel_reliable) == netresult_ok &&
               netstream_channel_connect(a.handle, netstream_channel_reliable) == netresult_ok;
    }

    // Lets both channels go and waits until they are gone, then stops the
    // links. In that order: a channel's tasks send into its wire's stage
    // until the channel is destroyed (its destroy waits for them), and a
    // wire's thread hands datagrams to the other channel.
    void finish()
    {
        ab.to_handle = 0;
        ba.to_handle = 0;
        for (side* s : {&a, &b}) {
            const uint64_t h = s->handle;
            netstream_channel_destroy(&s->handle);
            if (h)
                nethandle_wait_gone(netstream_channel_table(), h);
        }
        ab.finish();
        ba.finish();
    }
};

// Builds the datagram that the channel of `sender` would send: its keys, its
// ids, the given header fields and payload. Empty when encoding fails.
inline std::vector<uint8_t> craft(const netstream_channel_params& sender, uint64_t seq, uint16_t flags,
                                  uint32_t value, uint64_t control, const std::string& payload = "")
{
    netcrypto_aes_ctx* hk = netcrypto_aes_create(sender.header_key.key, sender.header_key.key_length);
    netcrypto_aes_ctx* pk = netcrypto_aes_create(sender.payload_key.key, sender.payload_key.key_length);
    netstream_segment_header h{};
    h.length = static_cast<uint16_t>(NETSTREAM_SEGMENT_HEADER_SIZE + payload.size());
    h.sequence = seq;
    h.flags = flags;
    const netstream_reliable_fields f{value, control};
    netstream_reliable_fields_set(&h, &f);
    netstream_segment_route(&h, 0x8A5A, sender.remote_id, sender.local_id);
    std::vector<uint8_t> d(netstream_segment_size(payload.size()));
    size_t n = 0;
    if (!hk || !pk ||
        netstream_segment_encode(&h, payload.data(), payload.size(), hk, pk, d.data(), d.size(), &n) != netresult_ok)
        d.clear();
    netcrypto_aes_destroy(&hk);
    netcrypto_aes_destroy(&pk);
    return d;
}

// Hands one datagram to a channel's receive.
inline int32_t inject(uint64_t handle, const std::vector<uint8_t>& d)
{
    netqueue_entry e{};
    e.payload = d.data();
    e.length = d.size();
    return netstream_channel_receive(handle, netstream_channel_reliable, &e, 1);
}

inline netstream_reliable_info info_of(uint64_t handle)
{
    netstream_reliable_info i{};
    netstream_reliable_get_info(handle, &i);
    return i;
}

// Polls pred every 2 ms up to timeout_ms (real time). True when it held.
inline bool wait_for(const std::function<bool()>& pred, uint64_t timeout_ms)
{
    const uint64_t end = nettime_mono_ms() + timeout_ms;
    while (!pred()) {
        if (nettime_mono_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Writes all of data, retrying while the send buffer is full. False when the
// channel stopped taking bytes for timeout_ms.
inline bool write_all(uint64_t handle, const uint8_t* data, uint64_t length, uint64_t timeout_ms = 20000)
{
    uint64_t done = 0;
    uint64_t last_progress = nettime_mono_ms();
    while (done < length) {
        uint64_t n = length - done;
        if (n > (256u << 10))
            n = 256u << 10;
        const int32_t r = netstream_channel_send(handle, netstream_channel_reliable, 0, data + done, &n);
        if (r < 0)
            return false;
        done += n;
        if (n) {
            last_progress = nettime_mono_ms();
        } else {
            if (nettime_mono_ms() - last_progress > timeout_ms)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    return true;
}

// Moves the test clock on by ms and wakes both channels' tasks.
inline void advance(chan_pair& p, uint64_t ms)
{
    if (clock_frozen_at().load())
        clock_frozen_at() += ms;
    else
        clock_offset() += ms;
    netstream_reliable_wake(p.a.handle);
    netstream_reliable_wake(p.b.handle);
}

// Deterministic test bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

} // namespace relfix
