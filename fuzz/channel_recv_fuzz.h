// Shared part of the channel receive fuzz targets: one channel of the given
// type with fixed keys (local id 5, peer id 9), made once, and a reader that
// turns the fuzzer's bytes into runs of received datagrams.
//
// Input: records of [control byte][length, 2 bytes little-endian][bytes].
//   control bit 0 clear: the bytes are a datagram as received (garbage)
//   control bit 0 set:   the bytes are a plain segment (32-byte header, then
//                        payload), sealed with the fixed keys; with bit 1 the
//                        length, destination and source check are first made
//                        right, so the segment reaches the channel's own checks
//   control bit 2:       hand the run to the channel after this record
// Whatever remains is handed over at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/channel.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"

namespace fuzzchan {

constexpr uint16_t LOCAL_ID = 5;
constexpr uint16_t PEER_ID = 9;

inline std::atomic<uint64_t> delivered_bytes{0};

inline int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void* payload, uint64_t length, void**)
{
    if (length && !payload)
        __builtin_trap();
    return 0;
}
inline int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void**)
{
    if (!data || length == 0 || length > 0x2000000)
        __builtin_trap();
    // Touch every byte so that a bad pointer or length shows.
    const auto* b = static_cast<const uint8_t*>(data);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < length; ++i)
        sum += b[i];
    delivered_bytes += length + (sum & 1);
    return 0;
}
inline int on_send(uint16_t, const netqueue_entry* d, uint64_t count, void**)
{
    for (uint64_t i = 0; i < count; ++i)
        if (!d[i].payload || d[i].length < 32 || d[i].length > 1440 || (d[i].length - 32) % 16)
            __builtin_trap();
    return 0;
}

struct fixture {
    uint64_t handle = 0;
    uint32_t type = 0;
    netcrypto_aes_ctx* header_key = nullptr;
    netcrypto_aes_ctx* payload_key = nullptr;
};

inline fixture* the_fixture = nullptr;

inline void teardown()
{
    fixture* f = the_fixture;
    if (!f)
        return;
    const uint64_t h = f->handle;
    netstream_channel_destroy(&f->handle);
    nethandle_wait_gone(netstream_channel_table(), h);
    netcrypto_aes_destroy(&f->header_key);
    netcrypto_aes_destroy(&f->payload_key);
    netruntime_term();
    delete f;
    the_fixture = nullptr;
}

// The channel of this type, made on first use.
inline fixture* get(uint32_t type, uint32_t flags)
{
    if (the_fixture)
        return the_fixture;
    if (netruntime_init(0) != 0)
        __builtin_trap();
    auto* f = new fixture();
    f->type = type;
    netstream_channel_params p{};
    p.on_event = on_event;
    p.on_data = on_data;
    p.send = on_send;
    netxid_from_str(&p.local_node, "fuzz.local");
    netxid_from_str(&p.peer_node, "fuzz.peer");
    p.local_id = LOCAL_ID;
    p.remote_id = PEER_ID;
    p.send_buffer = p.receive_buffer = 1 << 20;
    p.type = type;
    p.flags = flags;
    p.min_rto_ms = 1000;
    p.max_rto_ms = 2010;
    p.handshake_interval_ms = 250;
    p.header_key.key_mode = 1;
    p.header_key.key_length = 16;
    p.payload_key.key_mode = 2;
    p.payload_key.key_length = 32;
    uint8_t hk[16], pk[32];
    for (int i = 0; i < 32; ++i) {
        if (i < 16)
            hk[i] = p.header_key.key[i] = static_cast<uint8_t>(0x10 + i);
        pk[i] = p.payload_key.key[i] = static_cast<uint8_t>(0x40 + i);
    }
    p.redundant_copies = 1;
    p.redundancy_group = 8;
    p.bit_rate = 0;
    p.min_bit_rate = 1000000;
    p.max_bit_rate = 8000000;
    p.min_frame_rate_num = 6;
    p.min_frame_rate_den = 1;
    p.max_frame_rate_num = 30;
    p.max_frame_rate_den = 1;
    f->handle = netstream_channel_create(&p);
    f->header_key = netcrypto_aes_create(hk, sizeof hk);
    f->payload_key = netcrypto_aes_create(pk, sizeof pk);
    if (!f->handle || !f->header_key || !f->payload_key)
        __builtin_trap();
    the_fixture = f;
    std::atexit(teardown);
    return f;
}

// Feeds one fuzz input to the channel.
inline void feed(fixture* f, const uint8_t* data, size_t size)
{
    std::vector<std::vector<uint8_t>> datagrams;
    auto flush = [&] {
        std::vector<netqueue_entry> run(datagrams.size());
        for (size_t i = 0; i < datagrams.size(); ++i) {
            run[i] = netqueue_entry{};
            run[i].payload = datagrams[i].empty() ? nullptr : datagrams[i].data();
            run[i].length = datagrams[i].size();
        }
        const int32_t r = netstream_channel_receive(f->handle, f->type, run.data(), run.size());
        if (r != netresult_ok)
            __builtin_trap(); // a bad datagram never refuses the run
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
            if (payload > 1408)
                payload = 1408;
            const size_t padded = (payload + 15) & ~size_t(15);
            bytes.resize(32 + padded, 0);
            if (control & 2) {
                const size_t length = 32 + payload;
                bytes[0] = static_cast<uint8_t>(length >> 8);
                bytes[1] = static_cast<uint8_t>(length);
                bytes[2] |= 0x80;
                bytes[14] = 0;
                bytes[15] = LOCAL_ID;
                bytes[30] = static_cast<uint8_t>(bytes[2] ^ (PEER_ID >> 8));
                bytes[31] = static_cast<uint8_t>(bytes[3] ^ PEER_ID);
            }
            if (netstream_segment_seal(bytes.data(), bytes.size(), f->header_key, f->payload_key) != netresult_ok)
                __builtin_trap();
        }
        datagrams.push_back(std::move(bytes));
        if ((control & 4) || datagrams.size() == 256)
            flush();
    }
    if (!datagrams.empty())
        flush();
}

} // namespace fuzzchan
