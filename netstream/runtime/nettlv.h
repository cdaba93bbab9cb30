// Type-length-value records: the form of every structured message between
// peers (session control, stream API, record channels, bind records).
//
// A record is a kind byte, a big-endian u32 value length and the value;
// integer values are big-endian. A message is a run of records whose last one
// is an empty end record (kind 0xFF). The encoder turns an array of fields
// into those bytes; the stream decoder takes the bytes in arbitrary pieces and
// hands on each complete message as the concatenation of its values, integers
// in host order, markers and the end record contributing nothing.
//
// Both are plain code over bytes: no queue, no thread, no lock. A decoder is
// fed by one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

// Record kinds; every other kind byte is invalid.
enum nettlv_kind : uint8_t {
    nettlv_kind_u8 = 0x00,         // unsigned 8-bit integer, length 1
    nettlv_kind_u16 = 0x01,        // unsigned 16-bit integer, length 2
    nettlv_kind_u32 = 0x02,        // unsigned 32-bit integer, length 4
    nettlv_kind_u64 = 0x03,        // unsigned 64-bit integer, length 8
    nettlv_kind_name = 0x60,       // the 32 raw bytes of a netxid, length 32
    nettlv_kind_text = 0x61,       // text, length 0 to 1024
    nettlv_kind_bytes = 0x62,      // bytes, length 0 to 4 MiB
    nettlv_kind_list_begin = 0xF0, // marker before a list, length 0
    nettlv_kind_list_item = 0xF1,  // marker before each list element, length 0
    nettlv_kind_list_end = 0xF2,   // marker after a list, length 0
    nettlv_kind_end = 0xFF,        // end of message, length 0
};

constexpr uint64_t NETTLV_HEADER_SIZE = 5;
constexpr uint64_t NETTLV_TEXT_MAX = 1024;
constexpr uint64_t NETTLV_BYTES_MAX = 4194304;
// Largest decoded message a decoder keeps when its creator names no limit:
// one largest value plus room for the small records around it. A peer that
// sends more before its end record has its message refused.
constexpr uint64_t NETTLV_MESSAGE_LIMIT_DEFAULT = NETTLV_BYTES_MAX + 65536;
// A decoder keeps its message buffer between messages up to this size, so
// that a stream of ordinary messages needs no allocation per message.
constexpr uint64_t NETTLV_RETAIN_MAX = 65536;

// One record to encode.
struct nettlv_field {
    uint8_t kind;       // nettlv_kind
    uint64_t length;    // value length in bytes
    const void* value;  // length bytes; integers in host order; may be null when length is 0
};

// 0 when length is allowed for kind, else netresult_bad_argument (-91), also
// for an invalid kind.
int32_t nettlv_check_length(uint64_t length, uint8_t kind);

// Checks every field and sums their encoded sizes (length + 5 each) into
// *size. Returns 0, or -91 for a null size, a count of 0, a null fields array,
// a field whose length its kind does not allow, or a null value with a
// non-zero length. *size is untouched on failure.
int32_t nettlv_encoded_size(const nettlv_field* fields, uint64_t count, uint64_t* size);

// Writes one record's header into out (NETTLV_HEADER_SIZE bytes): the kind
// and the big-endian length of the value that follows it. For a caller that
// places the value itself, e.g. leaves it in a block of its own.
void nettlv_encode_header(uint8_t kind, uint32_t length, uint8_t* out);

// Writes the records of the fields in order into out: kind, big-endian
// length, value, integers turned big-endian. *written (may be null) receives
// the number of bytes written. Returns 0, or -91 for the faults of
// nettlv_encoded_size, a null out, or a capacity below the encoded size (then
// nothing is written). The caller supplies the end record as the last field.
int32_t nettlv_encode(const nettlv_field* fields, uint64_t count, uint8_t* out, uint64_t capacity,
                      uint64_t* written);

// A decoded message as the decoder hands it on: the fields of a queue entry.
struct nettlv_message {
    const netxid* sender;   // the name stamped on the input the message came from; may be null
    uint32_t type;          // the input's type
    uint32_t subtype;       // the input's subtype
    uint64_t length;        // payload bytes
    const uint8_t* payload; // the values in record order, integers in host order; null when length is 0
};

// Takes each complete message; valid only during the call. Answers 0 when it
// took the message, a negative value when it could not (the feed then fails).
// It must not feed, reset or destroy its own decoder.
using nettlv_sink = int32_t (*)(const nettlv_message* message, void* context);

// Where a decoder takes its message buffer from. alloc answers n bytes or
// null; free takes back a block alloc gave. Both null: the process heap.
struct nettlv_allocator {
    void* (*alloc)(void* context, uint64_t n);
    void (*free)(void* context, void* block);
    void* context;
};

struct nettlv_decoder_desc {
    uint64_t message_limit;     // largest decoded message kept; 0 = NETTLV_MESSAGE_LIMIT_DEFAULT
    nettlv_sink sink;           // receives each message; required
    void* sink_context;         // handed to the sink
    nettlv_allocator allocator; // message buffer source
};

// The stream decoder. Per record it collects the header, checks kind and
// length, then collects the value straight into the message buffer, which
// grows with the value bytes as they arrive.
struct nettlv_decoder {
    uint64_t collected;        // bytes of the current record seen, header included
    uint8_t header[5];         // a header that arrived split over feeds
    uint8_t flags;             // bit 0: the current header is checked and valid
    uint8_t kind;              // kind of the current record once valid
    uint32_t length;           // value length of the current record once valid
    uint8_t* message;          // values of the message being collected; the current
                               // value lands after message_length, integers turned
                               // to host order when complete
    uint64_t message_length;   // bytes of message in use
    uint64_t message_capacity; // size of the message block
    uint64_t message_limit;    // largest message kept
    nettlv_sink sink;
    void* sink_context;
    nettlv_allocator allocator;
};

constexpr uint8_t NETTLV_HEADER_VALID = 0x01;

// A decoder at the start of a message. Null for a null desc, a null sink, an
// allocator with only one of its two functions, or when memory cannot be had.
nettlv_decoder* nettlv_decoder_create(const nettlv_decoder_desc* desc);

// Frees the message buffer and the decoder and clears *slot. Null or empty
// slots are ignored.
void nettlv_decoder_destroy(nettlv_decoder** slot);

// Forgets the message being collected: the next byte starts a record header.
void nettlv_decoder_reset(nettlv_decoder* decoder);

// Feeds size bytes of the stream. Every message completed by them goes to the
// sink, stamped with sender, type and subtype, in stream order; bytes of an
// unfinished record or message are kept for the next feed.
// Returns 0; netresult_refused (-100) for a header with an invalid kind or a
// length its kind does not allow, a message that would pass the decoder's
// limit, no memory for the message, or a sink that refused a message: the
// partial message is forgotten, the rest of this input is dropped and the
// next feed starts with a record header. -91 for a null decoder, or null data
// with a non-zero size (the state is unchanged). A size of 0 does nothing.
int32_t nettlv_decode_stream(nettlv_decoder* decoder, const netxid* sender, uint32_t type,
                             uint32_t subtype, const void* data, uint64_t size);
