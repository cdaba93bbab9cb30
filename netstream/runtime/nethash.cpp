/*
 * Computes SHA-256 digests, derives a codec record's identifier from one, and folds 64-bit values
 * into a check word through a table built at compile time. A digest takes netsha256_init, then
 * netsha256_update as often as needed, then netsha256_final; between calls the context keeps the
 * chaining value, the bytes waiting for a full block and the count of compressed bits. Compression
 * goes through compress_blocks, which picks the SHA-extension or the portable routine. The two
 * must stay interchangeable, since one message may be hashed partly by each.
 */
#include "runtime/nethash.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t sha256_h0[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be 1 to 31: at 0 the left shift would be by 32 bits, which is undefined for a 32-bit
// value. The callers pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void compress_portable(uint32_t state[8], const uint8_t* block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    // Each further word is built from those 2, 7, 15 and 16 places back, so w[16] uses w[14],
    // w[9], w[1] and w[0]. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + sha256_k[i] + w[i];
        uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        // The shift runs from h down to a so that each variable is copied before it is
        // overwritten; e needs the old d, so it is set before d.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void compress_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += NETSHA256_BLOCK_SIZE)
        compress_portable(state, data);
}

#if defined(__x86_64__)
// The processor's SHA extensions: the same compression, four rounds per pair
// of instructions. The state lives in two registers as ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks_shani(uint32_t state[8], const uint8_t* data,
                                                                       size_t blocks)
{
    // Reverses the bytes inside each 32-bit lane, doing what load_be32 does for four words at
    // once.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);    // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0); // CDGH

    for (; blocks > 0; --blocks, data += NETSHA256_BLOCK_SIZE) {
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4];
        for (int i = 0; i < 16; ++i) {
            // m is a ring of the last 16 schedule words, four per entry. At i = 4 the entry
            // overwritten is m[0] with W[0..3], the W[t-16] terms of W[16..19], while x1, x2 and
            // x3 hold W[4..7], W[8..11] and W[12..15].
            __m128i& w = m[i & 3];
            if (i < 4) {
                w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                const __m128i x1 = m[(i + 1) & 3], x2 = m[(i + 2) & 3], x3 = m[(i + 3) & 3];
                w = _mm_sha256msg1_epu32(w, x1);
                // Adds W[t-7]: for W[16..19] the 4-byte shift across x3 and x2 yields W[9..12].
                // This must precede the msg2 step, which derives its last two words from the first
                // two it completes.
                w = _mm_add_epi32(w, _mm_alignr_epi8(x3, x2, 4));
                w = _mm_sha256msg2_epu32(w, x3);
            }
            __m128i msg = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&sha256_k[4 * i])));
            // Each instruction does two rounds with the low two words of msg. Its result is the
            // new ABEF, and the old ABEF serves as the new CDGH, so the two variables swap roles
            // and are back in place after the second instruction.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // ABEF
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpu_has_sha()
{
    // compress_blocks_shani also uses SSSE3 and SSE4.1 instructions, so the SHA bit alone is not
    // enough. A processor without leaf 7 gets the portable code.
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & bit_SHA) != 0;
}

// Probed once at start-up. Code that hashes from an earlier static initialiser may still read
// false; it then takes the portable path and gets the same digest.
const bool have_sha = cpu_has_sha();
#else
const bool have_sha = false;
#endif

std::atomic<bool> force_portable{false};

void compress_blocks(uint32_t state[8], const uint8_t* data, size_t blocks)
{
#if defined(__x86_64__)
    if (have_sha && !force_portable.load(std::memory_order_relaxed)) {
        compress_blocks_shani(state, data, blocks);
        return;
    }
#endif
    compress_blocks_portable(state, data, blocks);
}

// The table is a pure function of the index, so it is computed once at
// compile time: no first-use flag, and no data race between two threads that
// would otherwise both build it.
constexpr std::array<uint32_t, 256> build_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Seven steps apply the polynomial when the low bit is 0; the eighth does the same with
        // 0xFF000000 mixed into both branches (0xEDB88320 ^ 0xFF000000 is 0x12B88320). Entry 0
        // comes out as 0xD202EF8D. This folds the usual CRC-32 inversions before and after the
        // data into the table, so netcrc32 can start from 0 and return c as it is.
        for (int k = 0; k < 7; ++k)
            c = (c >> 1) ^ ((c & 1) == 0 ? 0xEDB88320u : 0u);
        c = (c >> 1) ^ ((c & 1) == 0 ? 0x12B88320u : 0xFF000000u);
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = build_crc_table();

} // namespace

int32_t netsha256_init(netsha256* ctx)
{
    if (!ctx)
        return netresult_bad_argument;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->fill = 0;
    ctx->bit_count = 0;
    std::memcpy(ctx->state, sha256_h0, sizeof ctx->state);
    return netresult_ok;
}

int32_t netsha256_update(netsha256* ctx, const void* bytes, size_t n)
{
    // A fill above 64 would make the subtraction for take wrap, and the copy would run past block.
    if (!ctx || ctx->fill >= NETSHA256_BLOCK_SIZE)
        return netresult_bad_argument;
    if (n == 0)
        return netresult_ok;
    if (!bytes)
        return netresult_bad_argument;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        // Blocks may be taken directly only while the buffer is empty, because waiting bytes come
        // first in the message. With fill 10 and n = 200, 54 bytes complete the buffered block,
        // 128 are compressed in place and 18 stay in block.
        if (ctx->fill == 0 && n >= NETSHA256_BLOCK_SIZE) {
            // Whole blocks straight from the caller's bytes: the same result
            // as copying them through block, without the copy.
            size_t blocks = n / NETSHA256_BLOCK_SIZE;
            compress_blocks(ctx->state, p, blocks);
            ctx->bit_count += 512 * uint64_t(blocks);
            p += blocks * NETSHA256_BLOCK_SIZE;
            n -= blocks * NETSHA256_BLOCK_SIZE;
            continue;
        }
        size_t take = NETSHA256_BLOCK_SIZE - ctx->fill;
        if (take > n)
            take = n;
        std::memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (ctx->fill == NETSHA256_BLOCK_SIZE) {
            compress_blocks(ctx->state, ctx->block, 1);
            ctx->bit_count += 512;
            ctx->fill = 0;
        }
    }
    return netresult_ok;
}

int32_t netsha256_transform(netsha256* ctx, const uint8_t block[NETSHA256_BLOCK_SIZE])
{
    if (!ctx || !block)
        return netresult_bad_argument;
    compress_blocks(ctx->state, block, 1);
    return netresult_ok;
}

int32_t netsha256_final(netsha256* ctx, uint8_t digest[NETSHA256_DIGEST_SIZE])
{
    if (!ctx || !digest || ctx->fill >= NETSHA256_BLOCK_SIZE)
        return netresult_bad_argument;
    // Taken before padding, which does not count towards the length. A message of 70 bytes gives
    // 512 + 6 * 8 = 560.
    uint64_t total_bits = ctx->bit_count + uint64_t(ctx->fill) * 8;
    uint32_t i = ctx->fill;
    ctx->block[i++] = 0x80;
    // The length needs bytes 56 to 63. With fill 55 the 0x80 lands at 55 and everything fits; with
    // fill 56, i becomes 57, so this block is zero-filled and compressed, and the length goes into
    // a second one.
    if (i > NETSHA256_BLOCK_SIZE - 8) {
        std::memset(ctx->block + i, 0, NETSHA256_BLOCK_SIZE - i);
        compress_blocks(ctx->state, ctx->block, 1);
        i = 0;
    }
    std::memset(ctx->block + i, 0, NETSHA256_BLOCK_SIZE - 8 - i);
    for (int k = 0; k < 8; ++k)
        ctx->block[NETSHA256_BLOCK_SIZE - 1 - k] = uint8_t(total_bits >> (8 * k));
    compress_blocks(ctx->state, ctx->block, 1);
    for (int k = 0; k < 8; ++k)
        store_be32(digest + 4 * k, ctx->state[k]);
    ctx->fill = 0;
    ctx->bit_count = total_bits;
    return netresult_ok;
}

int32_t netsha256_digest(const void* bytes, size_t n, uint8_t digest[NETSHA256_DIGEST_SIZE])
{
    if (!digest || (!bytes && n > 0))
        return netresult_bad_argument;
    netsha256 ctx;
    netsha256_init(&ctx);
    netsha256_update(&ctx, bytes, n);
    return netsha256_final(&ctx, digest);
}

netxid* netxid_from_sha256(const void* record, int32_t prefix, netxid* out)
{
    if (!record || !out)
        return nullptr;
    const uint8_t* r = static_cast<const uint8_t*>(record);
    netsha256 ctx;
    netsha256_init(&ctx);
    uint8_t word[4];
    // A prefix of 0 is still hashed, as four zero bytes, so it is not the same input as -1, which
    // adds nothing.
    if (prefix != -1) {
        store_le32(word, static_cast<uint32_t>(prefix));
        netsha256_update(&ctx, word, sizeof word);
    }
    netsha256_update(&ctx, r, NETCODEC_RECORD_FIELDS_SIZE);
    // The record is little-endian whatever the host, so its position bytes
    // are already the least-significant-first form that is hashed.
    const uint8_t* position = r + NETCODEC_RECORD_POSITION_OFFSET;
    if (!(position[0] == 0xFF && position[1] == 0xFF && position[2] == 0xFF && position[3] == 0xFF))
        netsha256_update(&ctx, position, 4);
    const char* name = reinterpret_cast<const char*>(r + NETCODEC_RECORD_NAME_OFFSET);
    netsha256_update(&ctx, name, strnlen(name, NETCODEC_RECORD_NAME_SIZE));
    std::memset(out, 0, sizeof *out);
    netsha256_final(&ctx, out->raw);
    return netxid_normalize(out);
}

uint32_t netcrc32(uint64_t value)
{
    uint32_t c = 0;
    for (int i = 0; i < 8; ++i) {
        // Shifting picks bytes by value, not by memory layout, so the result does not depend on
        // the host's byte order.
        uint8_t b = uint8_t(value >> (8 * i));
        c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c;
}

uint32_t netcrc32_table_entry(unsigned i)
{
    return crc_table[i & 0xFF];
}

bool netsha256_accelerated()
{
    return have_sha && !force_portable.load();
}

void netsha256_force_portable(bool on)
{
    force_portable.store(on);
}
