// links: netstream
// Segment decoding: any datagram a peer or a stranger may send to a channel.
// Keys are fixed. The input is used twice:
//  - as received ciphertext, decoded against a fixed channel pair: nothing
//    may crash, and whatever decodes must be self-consistent;
//  - as plaintext (first byte: which checks apply), sealed and decoded again:
//    the round trip must give back exactly the plaintext's header and
//    payload whenever the header passes its checks, and be refused otherwise.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/segment.h"
#include "netcrypto/crypto.h"

namespace {

struct keys {
    netcrypto_aes_ctx* header;
    netcrypto_aes_ctx* payload;
};

const keys& fixed_keys()
{
    static const keys k = [] {
        uint8_t h[16], p[32];
        for (int i = 0; i < 16; ++i)
            h[i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 32; ++i)
            p[i] = static_cast<uint8_t>(0x20 + i);
        return keys{netcrypto_aes_create(h, sizeof h), netcrypto_aes_create(p, sizeof p)};
    }();
    return k;
}

bool plausible(size_t len) { return len >= 32 && len <= 1440 && (len - 32) % 16 == 0; }

void check_decoded(const uint8_t* datagram, size_t len, int32_t r, const netstream_segment_header& h,
                   const netstream_segment_check& check, size_t n)
{
    if (r == netresult_ok) {
        if (!plausible(len) || h.length < 32 || h.length > len || n != h.length - 32u)
            __builtin_trap();
        if (netstream_segment_verify(&h, len, &check) != netresult_ok)
            __builtin_trap();
    } else if (r != netresult_refused || n != 0 || h.length != 0) {
        __builtin_trap();
    }
    if (len < 32 && r != netresult_refused)
        __builtin_trap();
    (void)datagram;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const keys& k = fixed_keys();
    static uint8_t payload[1440];
    netstream_segment_header h{};
    size_t n = 0;

    // 1. Ciphertext from the wire.
    const netstream_segment_check wire_check{0x0001, 0x0002, NETSTREAM_RELIABLE_FLAGS, NETSTREAM_RELIABLE_FLAGS, 3};
    int32_t r = netstream_segment_decode(data, size, k.header, k.payload, &wire_check, &h, payload, sizeof payload, &n);
    check_decoded(data, size, r, h, wire_check, n);
    netstream_segment_header peeked{};
    int32_t p = netstream_segment_peek(data, size, k.header, &peeked);
    if ((p == netresult_ok) != plausible(size) || (r == netresult_ok && p != netresult_ok))
        __builtin_trap();

    // 2. Plaintext: seal it, decode it, compare.
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t* plain = data + 1;
    const size_t len = size - 1;
    if (!plausible(len))
        return 0;
    static uint8_t sealed[1440];
    std::memcpy(sealed, plain, len);
    if (netstream_segment_seal(sealed, len, k.header, k.payload) != netresult_ok)
        __builtin_trap();
    netstream_segment_header want{};
    netstream_segment_header_unpack(plain, &want);
    netstream_segment_check check{want.destination, netstream_segment_sender(&want), 0, 0, 0};
    if (mode & 1)
        check.local_id ^= mode; // usually a different destination
    if (mode & 2) {
        check.filter_switch = NETSTREAM_FLOW_FLAGS;
        check.allowed_flags = static_cast<uint16_t>(mode >> 2);
    }
    if (mode & 0x80)
        check.channel_type = 3;
    const bool should_pass = netstream_segment_verify(&want, len, &check) == netresult_ok;
    r = netstream_segment_decode(sealed, len, k.header, k.payload, &check, &h, payload, sizeof payload, &n);
    check_decoded(sealed, len, r, h, check, n);
    if ((r == netresult_ok) != should_pass)
        __builtin_trap();
    if (r == netresult_ok) {
        uint8_t again[32];
        netstream_segment_header_pack(&h, again);
        if (std::memcmp(again, plain, 32) != 0 || std::memcmp(payload, plain + 32, n) != 0)
            __builtin_trap();
        // Encoding the decoded segment gives back the sealed header blocks.
        static uint8_t out[1440];
        size_t out_len = 0;
        if (netstream_segment_encode(&h, payload, n, k.header, k.payload, out, sizeof out, &out_len) != netresult_ok ||
            out_len != netstream_segment_size(n) || std::memcmp(out, sealed, 32) != 0)
            __builtin_trap();
    }
    return 0;
}
