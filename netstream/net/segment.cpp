/*
 * Turns segment headers and payloads into encrypted datagrams and back. On the way out, a caller
 * fills a header with one of the typed setters and the route function, then encode copies the
 * payload, pads it, packs the header and seals both parts in place. On the way in, decode peeks at
 * the header, verifies it and only then decrypts the payload. The nonce source is the one part
 * with state: a block of random bytes per thread and a process-wide fork counter.
 */
#include "net/segment.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "netcrypto/crypto.h"
#include "runtime/nettime.h"

namespace {

// Shifting the value instead of copying its memory gives big-endian bytes on a host of either byte
// order. The wider writers split their value into halves and end up here, so the order is decided
// in this one place.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

void put64(uint8_t* p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// The bytes are promoted to int before the shift, so the high byte keeps its bits: 0x12, 0x34
// reads as 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

uint64_t get64(const uint8_t* p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }

// Offsets of the type fields relative to header byte 16.
constexpr size_t at16 = 0, at20 = 4, at24 = 8, at26 = 10, at28 = 12;

// A datagram of len bytes can hold a segment: 32 to 1440 bytes, payload a
// whole number of AES blocks.
bool plausible_size(size_t len)
{
    // The lower bound has to be tested first, because the subtraction is unsigned and would wrap
    // for a shorter datagram. A length of 32 passes with no payload, 48 passes with one block, and
    // 47 fails because 15 is not a multiple of 16.
    return len >= NETSTREAM_SEGMENT_HEADER_SIZE && len <= NETSTREAM_SEGMENT_MAX_SIZE &&
           (len - NETSTREAM_SEGMENT_HEADER_SIZE) % 16 == 0;
}

} // namespace

void netstream_segment_header_pack(const netstream_segment_header* h, uint8_t out[NETSTREAM_SEGMENT_HEADER_SIZE])
{
    if (!h || !out)
        return;
    // Each number is written at its fixed offset rather than copying the struct, whose alignment
    // padding and byte order need not match the wire.
    put16(out, h->length);
    put16(out + 2, h->nonce);
    put64(out + 4, h->sequence);
    put16(out + 12, h->flags);
    put16(out + 14, h->destination);
    // These bytes are already in wire order, put there by the typed setters, so they are copied
    // without conversion.
    std::memcpy(out + 16, h->fields, sizeof h->fields);
    put16(out + 30, h->source_check);
}

void netstream_segment_header_unpack(const uint8_t in[NETSTREAM_SEGMENT_HEADER_SIZE], netstream_segment_header* h)
{
    if (!in || !h)
        return;
    h->length = get16(in);
    h->nonce = get16(in + 2);
    h->sequence = get64(in + 4);
    h->flags = get16(in + 12);
    h->destination = get16(in + 14);
    std::memcpy(h->fields, in + 16, sizeof h->fields);
    h->source_check = get16(in + 30);
}

namespace {

// Every datagram draws a nonce, and one call into the generator per
// datagram (its locks and its fork check) cost as much as the datagram's
// encryption. So each thread draws a block of bytes at a time and hands
// them out in pairs; a block serves 2048 datagrams, so that even a broadcast
// to many viewers calls the generator rarely. A forked child drops the block
// it inherited: parent and child never hand out the same bytes.
constexpr size_t nonce_block = 4096;
// Counts forks as seen from the child. A thread's block is valid only while the generation stored
// with it equals this counter.
std::atomic<uint64_t> fork_generation{0};
std::once_flag fork_handler;

// Random bytes of one thread. Starting with the position at the end marks the block as empty, so a
// thread's first request fills it.
struct nonce_bytes {
    unsigned char bytes[nonce_block];
    size_t at = nonce_block;
    uint64_t generation = 0;
};
thread_local nonce_bytes thread_nonces;

} // namespace

int32_t netstream_segment_nonce(uint16_t* out)
{
    if (!out)
        return netresult_bad_argument;
    // The handler is registered before this process draws its first block here, so a block
    // inherited by a later child is recognised as stale. It runs in the child only and touches
    // nothing but an atomic, which suits the restricted state after a fork in a threaded process.
    std::call_once(fork_handler, [] {
        pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    });
    nonce_bytes& b = thread_nonces;
    // Relaxed order is enough: a forked child starts with just the thread that called fork, and
    // that same thread ran the handler.
    const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    // Refills when fewer than two bytes are left or the block dates from before a fork. The last
    // pair starts at 4094; after it the position is 4096, and 4098 exceeds the block size.
    if (b.at + 2 > nonce_block || b.generation != generation) {
        if (RAND_bytes(b.bytes, sizeof b.bytes) != 1) {
            // Marks the block as empty, so the next call asks the generator again instead of
            // handing out bytes from a failed fill.
            b.at = nonce_block;
            *out = 0;
            return netresult_refused;
        }
        b.at = 0;
        b.generation = generation;
    }
    // Two bytes give 15 random bits, as the top bit is forced on: 0x12 and 0x34 become 0x9234,
    // while 0xAB and 0xCD become 0xABCD.
    const unsigned char* r = b.bytes + b.at;
    b.at += 2;
    *out = static_cast<uint16_t>(0x8000u | ((static_cast<unsigned>(r[0]) << 8) & 0x7F00u) | r[1]);
    return netresult_ok;
}

void netstream_segment_route(netstream_segment_header* h, uint16_t nonce, uint16_t destination, uint16_t own_id)
{
    if (!h)
        return;
    h->nonce = nonce;
    h->destination = destination;
    // The receiver gets the sender's id back by applying the same XOR: nonce 0x9234 with own id 5
    // gives 0x9231, and 0x9234 XOR 0x9231 is 5 again. Changing the nonce later without redoing
    // this would make the segment appear to come from another channel.
    h->source_check = static_cast<uint16_t>(nonce ^ own_id);
}

// ---- Type fields ------------------------------------------------------------------

void netstream_paced_fields_set(netstream_segment_header* h, const netstream_paced_fields* f)
{
    if (!h || !f)
        return;
    std::memset(h->fields, 0, sizeof h->fields);
    put32(h->fields + at16, f->total_length);
    put16(h->fields + at20, f->message);
}

void netstream_paced_fields_get(const netstream_segment_header* h, netstream_paced_fields* out)
{
    if (!out)
        return;
    *out = {};
    if (!h)
        return;
    out->total_length = get32(h->fields + at16);
    out->message = get16(h->fields + at20);
}

void netstream_flow_fields_set(netstream_segment_header* h, const netstream_flow_fields* f)
{
    if (!h || !f)
        return;
    std::memset(h->fields, 0, sizeof h->fields);
    put32(h->fields + at16, f->index);
    put32(h->fields + at20, f->count);
    put16(h->fields + at24, f->message);
}

void netstream_flow_fields_get(const netstream_segment_header* h, netstream_flow_fields* out)
{
    if (!out)
        return;
    *out = {};
    if (!h)
        return;
    out->index = get32(h->fields + at16);
    out->count = get32(h->fields + at20);
    out->message = get16(h->fields + at24);
}

void netstream_flow_ranges_set(netstream_segment_header* h, const netstream_flow_ranges* r)
{
    if (!h || !r)
        return;
    std::memset(h->fields, 0, sizeof h->fields);
    // The first range travels in the header's own sequence field, so a caller must not assign a
    // sequence after this call.
    h->sequence = r->first[0];
    put64(h->fields + at16, r->first[1]);
    put16(h->fields + at24, r->count[0]);
    put16(h->fields + at26, r->count[1]);
}

void netstream_flow_ranges_get(const netstream_segment_header* h, netstream_flow_ranges* out)
{
    if (!out)
        return;
    *out = {};
    if (!h)
        return;
    out->first[0] = h->sequence;
    out->first[1] = get64(h->fields + at16);
    out->count[0] = get16(h->fields + at24);
    out->count[1] = get16(h->fields + at26);
}

void netstream_flow_report_set(netstream_segment_header* h, const netstream_flow_report* r)
{
    if (!h || !r)
        return;
    std::memset(h->fields, 0, sizeof h->fields);
    // The first message number takes the place of the random nonce. Routing with a freshly drawn
    // nonce afterwards would overwrite it.
    h->nonce = r->message[0];
    // Two byte counts share the 64-bit sequence: 1500 and 3000 become 0x000005DC00000BB8. The cast
    // comes before the shift because shifting a 32-bit value by 32 is undefined.
    h->sequence = (static_cast<uint64_t>(r->bytes[0]) << 32) | r->bytes[1];
    put16(h->fields + at24, r->message[1]);
    put32(h->fields + at16, r->bytes[2]);
    put16(h->fields + at26, r->message[2]);
    put16(h->fields + at28, r->message[3]);
    put32(h->fields + at20, r->bytes[3]);
}

void netstream_flow_report_get(const netstream_segment_header* h, netstream_flow_report* out)
{
    if (!out)
        return;
    *out = {};
    if (!h)
        return;
    // All four pairs are copied out, including those behind a message number of 0; stopping at the
    // end of the list is left to the caller.
    out->message[0] = h->nonce;
    out->bytes[0] = static_cast<uint32_t>(h->sequence >> 32);
    out->message[1] = get16(h->fields + at24);
    out->bytes[1] = static_cast<uint32_t>(h->sequence);
    out->message[2] = get16(h->fields + at26);
    out->bytes[2] = get32(h->fields + at16);
    out->message[3] = get16(h->fields + at28);
    out->bytes[3] = get32(h->fields + at20);
}

void netstream_reliable_fields_set(netstream_segment_header* h, const netstream_reliable_fields* f)
{
    if (!h || !f)
        return;
    std::memset(h->fields, 0, sizeof h->fields);
    put32(h->fields + at16, f->value);
    // The 64-bit value fills header bytes 20 to 27, so it overlaps the places where the flow
    // records keep their message numbers and counts. Only the channel type tells which reading
    // applies.
    put64(h->fields + at20, f->control);
}

void netstream_reliable_fields_get(const netstream_segment_header* h, netstream_reliable_fields* out)
{
    if (!out)
        return;
    *out = {};
    if (!h)
        return;
    out->value = get32(h->fields + at16);
    out->control = get64(h->fields + at20);
}

bool netstream_reliable_flags_valid(uint16_t flags)
{
    constexpr uint16_t c = NETSTREAM_RELIABLE_CONNECT, r = NETSTREAM_RELIABLE_REPLY, x = NETSTREAM_RELIABLE_CLOSE;
    // True only when both bits are set. Flags 0x003 (connect and reply) are therefore rejected,
    // while 0x009 (connect and acknowledge) pass.
    auto both = [flags](uint16_t a, uint16_t b) { return (flags & a) && (flags & b); };
    return !both(c, r) && !both(c, x) && !both(r, x);
}

// ---- Encoding ---------------------------------------------------------------------

int32_t netstream_segment_seal(uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                               netcrypto_aes_ctx* payload_key)
{
    if (!datagram || !header_key || (len > NETSTREAM_SEGMENT_HEADER_SIZE && !payload_key))
        return netresult_bad_argument;
    // Runs before any byte is changed, so a datagram refused for its size is left as it was,
    // unlike one whose encryption fails.
    if (!plausible_size(len))
        return netresult_refused;
    const size_t body = len - NETSTREAM_SEGMENT_HEADER_SIZE;
    // Input and output are the same buffer. Header and payload need separate calls because they
    // use different keys, and the payload is skipped once the header has failed.
    int32_t r = netcrypto_aes_encrypt(header_key, datagram, NETSTREAM_SEGMENT_HEADER_SIZE, datagram,
                                      NETSTREAM_SEGMENT_HEADER_SIZE);
    if (r == netresult_ok && body > 0)
        r = netcrypto_aes_encrypt(payload_key, datagram + NETSTREAM_SEGMENT_HEADER_SIZE, body,
                                  datagram + NETSTREAM_SEGMENT_HEADER_SIZE, body);
    if (r != netresult_ok) {
        // Never leave a half-encrypted datagram that could be sent by mistake.
        std::memset(datagram, 0, len);
        return netresult_refused;
    }
    return netresult_ok;
}

int32_t netstream_segment_encode(const netstream_segment_header* h, const void* payload, size_t payload_len,
                                 netcrypto_aes_ctx* header_key, netcrypto_aes_ctx* payload_key, uint8_t* out,
                                 size_t capacity, size_t* out_len)
{
    // Cleared ahead of every check, so each failing return leaves a size of 0.
    if (out_len)
        *out_len = 0;
    if (!h || !out || !out_len || !header_key || (payload_len > 0 && (!payload || !payload_key)))
        return netresult_bad_argument;
    if (payload_len > NETSTREAM_SEGMENT_MAX_PAYLOAD)
        return netresult_refused;
    // The receiver learns the unpadded payload size from this field alone, as the datagram size
    // only shows whole blocks. With the payload limit checked first, the sum is at most 1440 and
    // fits the 16-bit field.
    if (h->length != NETSTREAM_SEGMENT_HEADER_SIZE + payload_len)
        return netresult_bad_argument;
    // For 100 payload bytes the padded payload is 112 and the datagram 144 bytes, while the length
    // field says 132.
    const size_t size = netstream_segment_size(payload_len);
    if (capacity < size)
        return netresult_bad_argument;

    uint8_t* body = out + NETSTREAM_SEGMENT_HEADER_SIZE;
    // The payload may overlap the output buffer, which memmove allows and memcpy does not. A
    // payload already built in place is not moved at all.
    if (payload_len > 0 && payload != body)
        std::memmove(body, payload, payload_len);
    // Fills the rest of the last block, 12 bytes for a payload of 100 and none for one of 112. The
    // padding has to be written, or old contents of the buffer would be sent encrypted.
    for (size_t i = payload_len; i < size - NETSTREAM_SEGMENT_HEADER_SIZE; ++i)
        body[i] = static_cast<uint8_t>(netrand15());
    // The header goes in after the payload: a payload handed in at out + 32
    // must not be overwritten, and one lying below out + 32 is already moved.
    netstream_segment_header_pack(h, out);

    // When sealing fails it has zeroed the datagram, and the reported size is still 0.
    int32_t r = netstream_segment_seal(out, size, header_key, payload_key);
    if (r != netresult_ok)
        return r;
    *out_len = size;
    return netresult_ok;
}

// ---- Decoding ---------------------------------------------------------------------

int32_t netstream_segment_verify(const netstream_segment_header* h, size_t datagram_len,
                                 const netstream_segment_check* check)
{
    if (!h || !check)
        return netresult_bad_argument;
    // The lower bound keeps the subtraction of 32 in decode from wrapping, and the upper bound
    // keeps the payload size within the bytes that arrived.
    if (h->length < NETSTREAM_SEGMENT_HEADER_SIZE || h->length > datagram_len)
        return netresult_refused;
    if (h->destination != check->local_id || netstream_segment_sender(h) != check->remote_id)
        return netresult_refused;
    // Any flag outside the mask refuses the segment: with 0x3F allowed, flags 0x41 leave 0x40 and
    // fail. If either the switch or the mask is zero, every flag passes this step.
    if (check->filter_switch != 0 && check->allowed_flags != 0 && (h->flags & ~check->allowed_flags) != 0)
        return netresult_refused;
    // Limited to type 3 because the same bits mean other things elsewhere; 0x1 marks a redundant
    // copy on a paced or flow channel.
    if (check->channel_type == 3 && !netstream_reliable_flags_valid(h->flags))
        return netresult_refused;
    return netresult_ok;
}

int32_t netstream_segment_peek(const uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                               netstream_segment_header* out)
{
    if (!datagram || !header_key || !out)
        return netresult_bad_argument;
    if (!plausible_size(len))
        return netresult_refused;
    // Decrypting into a local buffer leaves the datagram encrypted, so decode can still run on it
    // after a peek, and the caller's header is written only on success.
    uint8_t plain[NETSTREAM_SEGMENT_HEADER_SIZE];
    if (netcrypto_aes_decrypt(header_key, plain, sizeof plain, datagram, sizeof plain) != netresult_ok)
        return netresult_refused;
    netstream_segment_header_unpack(plain, out);
    return netresult_ok;
}

int32_t netstream_segment_decode(const uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                                 netcrypto_aes_ctx* payload_key, const netstream_segment_check* check,
                                 netstream_segment_header* h, uint8_t* payload_out, size_t capacity,
                                 size_t* payload_len)
{
    // Unlike sealing, decoding demands the payload key even for a datagram that is only a header.
    if (!datagram || !header_key || !payload_key || !check || !h || !payload_len)
        return netresult_bad_argument;
    *payload_len = 0;
    *h = {};
    if (!plausible_size(len))
        return netresult_refused;
    const size_t body = len - NETSTREAM_SEGMENT_HEADER_SIZE;
    // The capacity is compared with the padded size, since decryption writes whole blocks: a
    // payload of 100 bytes needs room for 112.
    if (body > 0 && (!payload_out || capacity < body))
        return netresult_bad_argument;

    // The header is kept in a local until the payload has been decrypted as well, so the caller's
    // copy stays zeroed on each refusal from here on.
    netstream_segment_header head;
    if (netstream_segment_peek(datagram, len, header_key, &head) != netresult_ok)
        return netresult_refused;
    // The header is checked before the payload is touched: a segment for
    // another channel, or a forged one, costs one block pair only.
    if (netstream_segment_verify(&head, len, check) != netresult_ok)
        return netresult_refused;
    // Skipped for a header-only datagram, which is why the output buffer may then be null. For a
    // 144-byte datagram with length 132 this decrypts 112 bytes, and the payload size reported is
    // 100.
    if (body > 0 && netcrypto_aes_decrypt(payload_key, payload_out, capacity, datagram + NETSTREAM_SEGMENT_HEADER_SIZE,
                                          body) != netresult_ok)
        return netresult_refused;
    *h = head;
    *payload_len = head.length - NETSTREAM_SEGMENT_HEADER_SIZE;
    return netresult_ok;
}
