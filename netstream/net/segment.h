// Segments: the one datagram form of every channel.
//
// A segment is a 32-byte header followed by the payload padded to a multiple
// of 16 bytes. The header is AES-ECB encrypted (two blocks) with the header
// key that every channel of one peer shares, so a receiver can read the
// destination channel before it knows which channel (and payload key) the
// segment belongs to; the padded payload is AES-ECB encrypted block by block
// with the stream's own payload key.
//
// Datagram:
//   0-31      header, encrypted with the header key
//   32-       payload, padded to P = round_up(n, 16) bytes (0 stays 0),
//             encrypted with the payload key; n is 0 to 1408, so a datagram
//             is 32 to 1440 bytes
//
// Header (all numbers big-endian):
//   0-1       length: 32 + n (the payload length before padding)
//   2-3       nonce: random with bit 15 set (a flow receiver report carries
//             its first message number here instead)
//   4-11      sequence, per channel type
//   12-13     flags, per channel type
//   14-15     destination: the receiver's local channel id
//   16-29     type fields, per channel type; unused bytes zero
//   30-31     source check: nonce XOR the sender's local channel id
//
// Everything here is a pure function over bytes: building, encrypting,
// decrypting and checking one datagram at a time, so that a receiver drops
// exactly the datagrams that fail and keeps the rest of a batch.
//
// Statuses: netresult_ok; netresult_bad_argument (-91) for null pointers, a
// missing key or an undersized output buffer; netresult_refused (-100) for a
// datagram or segment that breaks the format, fails a check, or when
// OpenSSL fails. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"

struct netcrypto_aes_ctx;

constexpr size_t NETSTREAM_SEGMENT_HEADER_SIZE = 32;
constexpr size_t NETSTREAM_SEGMENT_MAX_PAYLOAD = 1408;
constexpr size_t NETSTREAM_SEGMENT_MAX_SIZE = 1440;

// Padded size of n payload bytes: n rounded up to a multiple of 16.
constexpr size_t netstream_segment_padded(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }
// Datagram size of a segment with n payload bytes.
constexpr size_t netstream_segment_size(size_t n) { return NETSTREAM_SEGMENT_HEADER_SIZE + netstream_segment_padded(n); }

// ---- Flags ------------------------------------------------------------------------

// Paced channel (type 1).
constexpr uint16_t NETSTREAM_PACED_COPY = 0x1;      // redundant copy of a fragment

// Flow channel (type 2). Data segments may combine KEY, COPY and RESEND;
// RANGES, LOSS and REPORT mark header-only control segments.
constexpr uint16_t NETSTREAM_FLOW_COPY = 0x1;       // redundant copy
constexpr uint16_t NETSTREAM_FLOW_RANGES = 0x2;     // missing ranges
constexpr uint16_t NETSTREAM_FLOW_RESEND = 0x4;     // retransmission
constexpr uint16_t NETSTREAM_FLOW_LOSS = 0x8;       // loss signal
constexpr uint16_t NETSTREAM_FLOW_REPORT = 0x10;    // receiver report
constexpr uint16_t NETSTREAM_FLOW_KEY = 0x20;       // fragment of a key message
constexpr uint16_t NETSTREAM_FLOW_CONTROL = NETSTREAM_FLOW_RANGES | NETSTREAM_FLOW_LOSS | NETSTREAM_FLOW_REPORT;

// Reliable channel (type 3).
constexpr uint16_t NETSTREAM_RELIABLE_CONNECT = 0x001;   // connect request; value 1
constexpr uint16_t NETSTREAM_RELIABLE_REPLY = 0x002;     // connect reply; value 1
constexpr uint16_t NETSTREAM_RELIABLE_CLOSE = 0x004;     // close; value = reason
constexpr uint16_t NETSTREAM_RELIABLE_ACK = 0x008;       // control sequence = highest in order
constexpr uint16_t NETSTREAM_RELIABLE_GOBACK = 0x010;    // control sequence = first missing
constexpr uint16_t NETSTREAM_RELIABLE_MISSING = 0x020;   // control sequence = one missing
constexpr uint16_t NETSTREAM_RELIABLE_WINDOW = 0x040;    // value = free receive bytes
constexpr uint16_t NETSTREAM_RELIABLE_PROBE = 0x080;     // window probe
constexpr uint16_t NETSTREAM_RELIABLE_KEEPALIVE = 0x100; // keep-alive
// Flags whose segment takes a sequence number (a payload always does).
constexpr uint16_t NETSTREAM_RELIABLE_SEQUENCED = 0xFF07;

// Every header flag a type may send: the masks of the flag filter.
constexpr uint16_t NETSTREAM_PACED_FLAGS = 0x1;
constexpr uint16_t NETSTREAM_FLOW_FLAGS = 0x3F;
constexpr uint16_t NETSTREAM_RELIABLE_FLAGS = 0x1FF;

// ---- Header -----------------------------------------------------------------------

// The header in host form. fields holds bytes 16 to 29 exactly as on the
// wire; the typed helpers below read and write them.
struct netstream_segment_header {
    uint16_t length;        // 32 + payload bytes before padding
    uint16_t nonce;
    uint64_t sequence;
    uint16_t flags;
    uint16_t destination;   // the receiver's local channel id
    uint8_t fields[14];     // header bytes 16..29, big-endian, per channel type
    uint16_t source_check;  // nonce XOR the sender's local channel id
};

// Writes h in wire order into out[0..31]. Nothing for a null argument.
void netstream_segment_header_pack(const netstream_segment_header* h, uint8_t out[NETSTREAM_SEGMENT_HEADER_SIZE]);

// Reads the 32 plain header bytes of in into *h. Nothing for a null argument.
void netstream_segment_header_unpack(const uint8_t in[NETSTREAM_SEGMENT_HEADER_SIZE], netstream_segment_header* h);

// A fresh nonce from RAND_bytes (drawn in blocks per thread, renewed in a
// forked child): 0x8000 | (r1 << 8 & 0x7F00) | r2.
// netresult_bad_argument for a null out; netresult_refused when the
// generator fails (*out is then 0).
int32_t netstream_segment_nonce(uint16_t* out);

// Sets the nonce, the destination (the peer's id of the channel) and the
// source check (nonce XOR the sender's own channel id). Nothing for null.
void netstream_segment_route(netstream_segment_header* h, uint16_t nonce, uint16_t destination, uint16_t own_id);

// The channel id of the sender: nonce XOR source check.
inline uint16_t netstream_segment_sender(const netstream_segment_header* h)
{
    return static_cast<uint16_t>(h->nonce ^ h->source_check);
}

// ---- Type fields ------------------------------------------------------------------
// Each set clears the type fields it owns and writes the record; each get
// reads them back. Null arguments do nothing (get leaves *out zeroed when
// only h is null).

// Paced segment: sequence = fragment sequence (from 0), flags 0 or COPY.
struct netstream_paced_fields {
    uint32_t total_length;  // bytes of the whole message
    uint16_t message;       // message number, 1.. (0 skipped)
};
void netstream_paced_fields_set(netstream_segment_header* h, const netstream_paced_fields* f);
void netstream_paced_fields_get(const netstream_segment_header* h, netstream_paced_fields* out);

// Flow data segment: sequence = fragment sequence (from 1).
struct netstream_flow_fields {
    uint32_t index;         // fragment index within its message, from 0
    uint32_t count;         // fragments of the message
    uint16_t message;       // message number, 1.. (0 skipped)
};
void netstream_flow_fields_set(netstream_segment_header* h, const netstream_flow_fields* f);
void netstream_flow_fields_get(const netstream_segment_header* h, netstream_flow_fields* out);

// Flow missing-ranges segment (flag RANGES): range 1 starts in the sequence
// field, range 2 in bytes 16-23; counts at 24 and 26. A first sequence of 0
// means no range; a count of 0 counts as 1 (left to the reader).
struct netstream_flow_ranges {
    uint64_t first[2];
    uint16_t count[2];
};
void netstream_flow_ranges_set(netstream_segment_header* h, const netstream_flow_ranges* r);
void netstream_flow_ranges_get(const netstream_segment_header* h, netstream_flow_ranges* out);

// Flow receiver report (flag REPORT): up to four (message number, received
// bytes) pairs; a message number 0 ends the list. Pair 1 lives in the nonce
// (message) and the high half of the sequence (bytes), pair 2 at 24 and the
// low half of the sequence, pair 3 at 26 and 16, pair 4 at 28 and 20. set
// writes the nonce too, so the sender then routes the segment with
// netstream_segment_route(h, h->nonce, ...).
struct netstream_flow_report {
    uint16_t message[4];
    uint32_t bytes[4];
};
void netstream_flow_report_set(netstream_segment_header* h, const netstream_flow_report* r);
void netstream_flow_report_get(const netstream_segment_header* h, netstream_flow_report* out);

// Reliable segment: sequence = the segment's sequence number when it takes
// one, else 0.
struct netstream_reliable_fields {
    uint32_t value;         // close reason, window bytes, or 1 in connect request and reply
    uint64_t control;       // acknowledged, go-back or missing sequence
};
void netstream_reliable_fields_set(netstream_segment_header* h, const netstream_reliable_fields* f);
void netstream_reliable_fields_get(const netstream_segment_header* h, netstream_reliable_fields* out);

// False for the reliable combinations that no sender makes: CONNECT with
// REPLY, CONNECT with CLOSE, REPLY with CLOSE.
bool netstream_reliable_flags_valid(uint16_t flags);

// True when a reliable segment takes a sequence number: it carries payload
// or any flag of NETSTREAM_RELIABLE_SEQUENCED.
inline bool netstream_reliable_sequenced(uint16_t flags, size_t payload_len)
{
    return payload_len > 0 || (flags & NETSTREAM_RELIABLE_SEQUENCED) != 0;
}

// ---- Encoding ---------------------------------------------------------------------

// Encrypts a plain datagram of len bytes in place: bytes 0-31 with the header
// key, the rest with the payload key (not used when len is 32).
// netresult_bad_argument: null datagram or header key, or a null payload key
// with len > 32; netresult_refused: len below 32, above 1440 or not 32 plus a
// multiple of 16, or OpenSSL fails (the datagram is then cleared).
int32_t netstream_segment_seal(uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                               netcrypto_aes_ctx* payload_key);

// Builds and encrypts one segment into out: the header (whose length field
// must be 32 + payload_len), the payload, padding bytes from the thread's
// generator up to a multiple of 16; *out_len gets the datagram size
// (netstream_segment_size(payload_len)), 0 on failure. payload may lie
// anywhere, out + 32 included.
// netresult_bad_argument: h, out, out_len or the header key null, payload
// null with payload_len > 0, a null payload key with payload_len > 0, the
// length field not 32 + payload_len, or capacity below the datagram size;
// netresult_refused: payload_len above 1408, or OpenSSL fails.
int32_t netstream_segment_encode(const netstream_segment_header* h, const void* payload, size_t payload_len,
                                 netcrypto_aes_ctx* header_key, netcrypto_aes_ctx* payload_key, uint8_t* out,
                                 size_t capacity, size_t* out_len);

// ---- Decoding ---------------------------------------------------------------------

// What a receiving channel demands of a segment's header.
struct netstream_segment_check {
    uint16_t local_id;       // destination must equal it
    uint16_t remote_id;      // nonce XOR source check must equal it
    uint16_t filter_switch;  // with allowed_flags: when both are non-zero, flags
    uint16_t allowed_flags;  // outside allowed_flags refuse the segment
    uint32_t channel_type;   // 3: refuse the invalid reliable flag combinations
};

// Checks a decrypted header against the datagram's size and *check:
// 32 <= length <= datagram_len, destination, source check, flag filter and
// (type 3) flag combinations. netresult_ok; netresult_bad_argument for null
// pointers; netresult_refused when a check fails.
int32_t netstream_segment_verify(const netstream_segment_header* h, size_t datagram_len,
                                 const netstream_segment_check* check);

// Decrypts and unpacks only the header of a datagram of len bytes, as the
// demultiplexer does to find the destination channel. The size checks come
// first, so a datagram that cannot be a segment (below 32 bytes, above 1440,
// payload not a multiple of 16) is refused before any decryption and *out
// is left untouched.
// netresult_bad_argument: null datagram, header key or out;
// netresult_refused: the size checks, or OpenSSL fails.
int32_t netstream_segment_peek(const uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                               netstream_segment_header* out);

// Decodes one received datagram: size checks (before any decryption), header
// decryption, netstream_segment_verify, payload decryption into payload_out
// (which must hold the padded payload, len - 32 bytes; only the first
// *payload_len = length - 32 bytes are payload, the padding is left behind
// them). A refused datagram changes nothing the caller relies on: *h and
// *payload_len are cleared.
// netresult_bad_argument: null datagram, keys, check, h or payload_len, or
// payload_out null or smaller than len - 32 for a datagram with payload;
// netresult_refused: the datagram breaks the format or fails a check, or
// OpenSSL fails.
int32_t netstream_segment_decode(const uint8_t* datagram, size_t len, netcrypto_aes_ctx* header_key,
                                 netcrypto_aes_ctx* payload_key, const netstream_segment_check* check,
                                 netstream_segment_header* h, uint8_t* payload_out, size_t capacity,
                                 size_t* payload_len);
