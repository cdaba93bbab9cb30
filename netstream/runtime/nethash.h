// The core's own hashes: SHA-256, the identifier of a codec record derived
// from it, and the 32-bit check word written into bitmap-mode pool blocks.
//
// The network layer's cryptography goes through OpenSSL instead; this SHA-256
// serves where an identifier must be derived from content (codec records,
// capture devices, displays, network adapters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

constexpr size_t NETSHA256_BLOCK_SIZE = 64;
constexpr size_t NETSHA256_DIGEST_SIZE = 32;

// SHA-256 context. Belongs to its caller; no lock.
struct netsha256 {
    uint8_t block[NETSHA256_BLOCK_SIZE]; // bytes of the current block, not yet compressed
    uint32_t fill;                       // bytes in block (0..63)
    uint64_t bit_count;                  // bits already compressed (512 per block)
    uint32_t state[8];                   // chaining value
};

// Sets the FIPS 180-4 initial hash value, fill 0, bit_count 0.
// netresult_ok; netresult_bad_argument for a null context.
int32_t netsha256_init(netsha256* ctx);

// Appends n bytes; every full block is compressed at once.
// netresult_ok (also for n = 0 with no bytes); netresult_bad_argument for a
// null context, or for null bytes with n > 0, or a context whose fill is out
// of range (not initialised). Nothing changes on failure.
int32_t netsha256_update(netsha256* ctx, const void* bytes, size_t n);

// The compression function of FIPS 180-4 over one 64-byte block; state
// changes, fill and bit_count do not. Callers that drive the blocks
// themselves set the initial state with netsha256_init first.
// netresult_ok; netresult_bad_argument for a null context or block.
int32_t netsha256_transform(netsha256* ctx, const uint8_t block[NETSHA256_BLOCK_SIZE]);

// Pads (0x80, zeros, the bit length big-endian; an extra block when fewer
// than 9 bytes are left) and writes the eight state words most significant
// byte first. The context is spent afterwards; init it again to reuse it.
// netresult_ok; netresult_bad_argument for a null context or digest, or a
// context whose fill is out of range.
int32_t netsha256_final(netsha256* ctx, uint8_t digest[NETSHA256_DIGEST_SIZE]);

// One-shot SHA-256 of n bytes. netresult_ok or netresult_bad_argument.
int32_t netsha256_digest(const void* bytes, size_t n, uint8_t digest[NETSHA256_DIGEST_SIZE]);

// True when the processor's SHA instructions do the compression (x86-64
// with the SHA extensions), false for the portable code. Both give the same
// digests.
bool netsha256_accelerated();

// Makes every later compression use the portable code (on = true) or the
// fastest one available (false). For tests and benchmarks that compare the
// two; set it while no other thread hashes.
void netsha256_force_portable(bool on);

// Layout of a codec record (mmfw_codec_descriptor) as far as its identifier
// reads it: five 32-bit fields (direction, kind, origin, input and output
// FourCC) little-endian from offset 0, the 32-bit position at 20, and the
// codec name, a NUL-terminated text of at most 256 bytes, at 24.
constexpr size_t NETCODEC_RECORD_FIELDS_SIZE = 20;
constexpr size_t NETCODEC_RECORD_POSITION_OFFSET = 20;
constexpr size_t NETCODEC_RECORD_NAME_OFFSET = 24;
constexpr size_t NETCODEC_RECORD_NAME_SIZE = 256;
constexpr size_t NETCODEC_RECORD_MIN_SIZE = NETCODEC_RECORD_NAME_OFFSET + NETCODEC_RECORD_NAME_SIZE;

// The identifier of a codec record: SHA-256 over the prefix (4 bytes least
// significant first, left out when it is -1), the record's first 20 bytes,
// the position (4 bytes least significant first, left out when it is -1) and
// the codec name without its NUL (at most 256 bytes are read, so a name that
// fills its field is not read past). The digest becomes out's raw name, the
// rest of out is cleared and normalised.
// record points at an 888- or 912-byte codec record (at least
// NETCODEC_RECORD_MIN_SIZE bytes). Returns out; nullptr when record or out
// is null.
netxid* netxid_from_sha256(const void* record, int32_t prefix, netxid* out);

// The check word over value's 8 bytes, least significant first: a CRC-style
// fold over a table that applies the polynomial when the low bit is 0 (so it
// is not the common CRC-32), starting from 0, with no final inversion.
// Written into bitmap-mode pool block headers over the user address.
uint32_t netcrc32(uint64_t value);

// Entry i of netcrc32's table (i taken modulo 256); exposed for tests.
uint32_t netcrc32_table_entry(unsigned i);
