// Session control messages: what two stream cores say to each other on
// channel 0 of their session.
//
// A message is one TLV message (runtime/nettlv.h): four leading records
// (u32 length = the sum of all value sizes, u32 code, u32 third field, u64
// sequence), the code's records, the end record. The receiving decoder hands
// over the concatenated values with integers in host order, which is what
// netstream_session_msg_parse reads.
//
//   code      length   records after the sequence
//   0         24       u32 protocol level (4)
//   1         24 + n   u32 n, bytes[n] service-stream payload
//   2         60       u64 stamp, name[32] node id
//   3         28       u64 0                            (closing)
//   0xF000    28       u64 0; third field: key flag      (established)
//   0x10000   70 + k   u16 channel, u32 type word, u32 class bits, name[32],
//                      u32 key mode, u32 k, bytes[k]; third field: filter mask
//   0x10001   32 + k   u16 channel, u16 requester's channel, u32 key mode,
//                      u32 k, bytes[k]; third field: filter mask
//
// Encoding and parsing are pure functions over bytes; the writers put the
// encoded message on the session's queue, the dispatcher acts on a parsed
// one.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/nettlv.h"
#include "runtime/netxid.h"

struct netstream_core;
struct netstream_session;

enum netstream_session_code_e : uint32_t {
    netstream_msg_level = 0,
    netstream_msg_service = 1,
    netstream_msg_node_id = 2,
    netstream_msg_closing = 3,
    netstream_msg_established = 0xF000,
    netstream_msg_open_request = 0x10000,
    netstream_msg_open_reply = 0x10001,
};

// The protocol level this core announces.
constexpr uint32_t NETSTREAM_PROTOCOL_LEVEL = 4;
// Bytes of the four leading values.
constexpr uint64_t NETSTREAM_MSG_HEAD = 20;
// Most records of one message (the end record included).
constexpr unsigned NETSTREAM_MSG_FIELDS_MAX = 12;

// One message, decoded or to encode. Pointers refer to the bytes it was
// parsed from, or to the writer's bytes.
struct netstream_session_msg {
    uint32_t code;
    uint32_t third;            // key flag (0xF000), filter mask (0x10000, 0x10001), else 0
    uint64_t sequence;
    uint32_t level;            // code 0
    const uint8_t* payload;    // code 1
    uint32_t payload_length;
    uint64_t stamp;            // code 2
    uint8_t node_id[NETXID_SIZE];
    uint16_t channel;          // 0x10000, 0x10001: the sender's channel id
    uint16_t requester_channel;// 0x10001
    uint32_t type_word;        // 0x10000
    uint32_t class_bits;       // 0x10000
    uint8_t name[NETXID_SIZE]; // 0x10000
    uint32_t key_mode;         // 0x10000, 0x10001
    uint32_t key_length;
    const uint8_t* key;
};

// The value of the length field of a message: the sum of its value sizes.
// 0 for an unknown code or a null message.
uint64_t netstream_session_msg_length(const netstream_session_msg* msg);

// The records of the message (its sequence included) with the end record,
// into fields (room for NETSTREAM_MSG_FIELDS_MAX); *count receives how
// many. The fields point into *msg and *scratch, which must outlive them.
// netresult_ok; netresult_bad_argument for nulls, an unknown code, or a key
// longer than the key area.
struct netstream_msg_scratch {
    uint32_t length;
};
int32_t netstream_session_msg_fields(const netstream_session_msg* msg, netstream_msg_scratch* scratch,
                                     nettlv_field* fields, uint64_t* count);

// Encodes the message into out: netresult_ok and *written; the faults of
// netstream_session_msg_fields and nettlv_encode.
int32_t netstream_session_msg_encode(const netstream_session_msg* msg, uint8_t* out, uint64_t capacity,
                                     uint64_t* written);

// Reads a decoded message (the concatenated values). netresult_ok;
// netresult_bad_argument (-91) when the bytes cannot be the message they
// claim: fewer than the leading values, a length field other than the
// length, a size other than its code's, n or k beyond the bytes, k other
// than 16 or 32 or not matching its key mode. Unknown codes parse with
// their leading values only. Nothing is read beyond length.
int32_t netstream_session_msg_parse(const uint8_t* values, uint64_t length, netstream_session_msg* out);

// Writers: advance the session's counter, encode and queue the message on
// the session's queue. netresult_ok queued; netresult_bad_argument for
// nulls or a bad message; netresult_no_resource when it could not be queued.
int32_t netstream_session_post(netstream_session* session, netstream_session_msg* msg);

// Queues codes 0, 2 and 0xF000 once per session (a later call answers
// netresult_ok and queues nothing); stops at the first failure and answers
// it.
int32_t netstream_send_session_opening(netstream_core* core, netstream_session* session);

// Makes the sessions opened from now on announce another protocol level (0
// restores NETSTREAM_PROTOCOL_LEVEL), so that a test copy can play an older
// peer. Test use only.
void netstream_set_announced_level(uint32_t level);

// Acts on one decoded message of the session (a well-formed one first keeps
// the peer's pinned identity in use: identity_pins.h): netresult_ok handled;
// netresult_no a reply for an unknown channel; netresult_duplicate (-81) a
// blocked node id; any negative answer: the session must go (malformed
// message, failed answering side of a stream-open request, a node id that
// is the core's own or, when the core's node id is its instance id, not the
// instance id of the peer's hello: netresult_refused, counted in the core's
// refused_node_ids).
int32_t netstream_on_session_message(netstream_core* core, netstream_session* session, const uint8_t* values,
                                     uint64_t length);
