// Bind records: the one message two binding services exchange on
// "p2p.bnd.strm". A record names a binding by its channel and sequence
// names, carries the binding parameter, the text of the engine's session
// descriptor and, for offers, answers, channel updates and broadcast
// announcements, one entry per channel taken from the engine's channel
// descriptors.
//
// On the wire a record is a run of TLV records: 8 header records; when it
// has entries, a list marker, 133 records per entry and a closing marker;
// then the end record. Decoded (the values joined, integers in host order)
// it is exactly the flat layout of p2p_bind_record below.
#pragma once

#include <cstdint>

#include "net/binding_records.h"
#include "runtime/nettlv.h"

enum p2p_bind_type : uint32_t {
    p2p_bind_offer = 0x10,
    p2p_bind_answer = 0x20,
    p2p_bind_confirm = 0x30,
    p2p_bind_drop = 0x40,
    p2p_bind_busy = 0x50,
    p2p_bind_refuse = 0x60,
    p2p_bind_update = 0x70,
    p2p_bind_broadcast_announce = 0x1010,
    p2p_bind_broadcast_end = 0x1020,
};

#pragma pack(push, 1)
// One channel, 712 bytes.
struct p2p_bind_entry {
    uint8_t channel[NETXID_SIZE];       // the descriptor's channel (slot) name
    int32_t value;                      // the descriptor's flags word
    int32_t flags;                      // the descriptor's kind word (0x10: a codec stream)
    uint8_t codec_stream[NETXID_SIZE];  // the descriptor's stream name
    engine_property_slots properties;
};

// The header, 344 bytes, followed by n entries.
struct p2p_bind_record {
    uint32_t size;                      // 344 + 712 × n
    uint32_t type;                      // p2p_bind_type
    uint32_t zero;
    uint64_t sequence;                  // the sending channel's record sequence number
    uint8_t sequence_name[NETXID_SIZE]; // address 3: "bnd.seq." + 16 hex digits
    uint8_t channel[NETXID_SIZE];       // address 0: the binding channel name
    int32_t parameter;                  // binding parameter; -1 in records without content
    uint8_t text[SESSION_TEXT_SIZE];     // the session descriptor's text, zero when none
    p2p_bind_entry entries[];
};
#pragma pack(pop)

static_assert(sizeof(p2p_bind_entry) == 712, "bind entry layout");
static_assert(sizeof(p2p_bind_record) == 344, "bind record header layout");

// TLV records of a record of n entries: 8 + 1 for n = 0, else 8 + 133 n + 3.
constexpr uint64_t P2P_BIND_HEADER_FIELDS = 8;
constexpr uint64_t P2P_BIND_ENTRY_FIELDS = 5 + 2 * PROPERTY_SLOT_COUNT;
uint64_t p2p_bind_record_field_count(uint64_t n);

// Size of a record of n entries; 0 when n is above BINDING_CHANNELS_MAX.
uint64_t p2p_bind_record_size(uint64_t n);

// The entry count of a received record, or -1 unless its length is
// 344 + 712 × n, its size field says the same and n is at most
// BINDING_CHANNELS_MAX.
int64_t p2p_bind_record_check(const void* record, uint64_t length);

// The TLV fields of the record in wire order (the end record last), pointing
// into the record. fields must hold p2p_bind_record_field_count(n) items for
// the n of the record's size field. The count written, 0 for a record whose
// size field is not 344 + 712 × n.
uint64_t p2p_bind_record_fields(const p2p_bind_record* record, nettlv_field* fields);

// A new record (free it with p2p_bind_record_free): size, type, sequence
// number, address 3 and 0 of the set, the 256-byte text when given (else
// zero), the parameter, one entry per descriptor. Null for a null set, a
// null descriptor array with n > 0, n above BINDING_CHANNELS_MAX, or no
// memory.
p2p_bind_record* p2p_bind_record_build(uint32_t type, uint64_t sequence, const engine_address_set* set,
                                       const uint8_t* text, int32_t parameter, const engine_channel_desc* channels,
                                       uint64_t n);
void p2p_bind_record_free(p2p_bind_record* record);

// Builds the record (the sender's next sequence number, address 3 and 0 of
// the set, the text when given, the parameter, one entry per descriptor)
// and queues it whole as one message. The write's result (0, 1 when the
// sender's queue is over its limit, or its failure); -91 for a null set, a
// null descriptor array with n > 0 or n above BINDING_CHANNELS_MAX; -100 when
// no memory.
int32_t p2p_bind_record_send(uint64_t sender, uint32_t type, const engine_address_set* set, int32_t level,
                             const uint8_t* text, int32_t parameter, const engine_channel_desc* channels,
                             uint64_t n);

// Queues the record's encoding as one message with flag 0: all of it or
// nothing. p2p_channel_write's result; -91 for a record whose size field does
// not fit its layout; -100 when no memory. The peer's protocol level does
// not change the encoding.
int32_t p2p_bind_record_serialize(uint64_t sender, const p2p_bind_record* record, int32_t level);

// The engine channel table of a received record: the text (or none), the
// address set and the parameter as the session descriptor's leading word;
// one descriptor per entry with the record's binding channel name as its
// first name. Null for a record p2p_bind_record_check refuses, a null set,
// or when the table cannot be made.
engine_channel_table* p2p_bind_record_to_channel_table(const void* record, uint64_t length,
                                                       const engine_address_set* set, const uint8_t* text,
                                                       int32_t parameter);
