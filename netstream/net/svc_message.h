// Service-stream messages: what two presence services exchange on
// "p2p.svc.strm". Every field is big-endian.
//
//   offset  size       field
//   0       4          u32 total length, header included
//   4       4          u32 code
//   8       total - 8  body by code
//
//   code      name              body                          total
//   0         node field        32-byte field name, value     value length + 40
//   0x3F000   fields complete   4 zero bytes                  12
//   0x80000   announced         4 zero bytes                  12
#pragma once

#include <cstdint>

#include "net/node_fields.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

enum p2p_svc_code_e : uint32_t {
    p2p_svc_field = 0,
    p2p_svc_fields_complete = 0x3F000,
    p2p_svc_announced = 0x80000,
};

constexpr uint64_t P2P_SVC_HEADER_SIZE = 8;
constexpr uint64_t P2P_SVC_FIELD_HEADER_SIZE = 40;
constexpr uint64_t P2P_SVC_MARKER_SIZE = 12;
// Largest value of a received field: the avatar, and every other name.
constexpr uint64_t P2P_AVATAR_VALUE_MAX = 131072;
constexpr uint64_t P2P_FIELD_VALUE_MAX = 256;

// A received message, read in place.
struct p2p_svc_view {
    uint32_t code;
    const uint8_t* name;     // code 0: the 32 name bytes
    const uint8_t* value;    // code 0: the value
    uint64_t value_length;   // code 0
};

// Size of a node-field message of that value length.
inline uint64_t p2p_svc_field_size(uint64_t value_length) { return value_length + P2P_SVC_FIELD_HEADER_SIZE; }

// Writes a node-field message (p2p_svc_field_size bytes) into out.
// netresult_ok; netresult_bad_argument for a null out or name, a null value
// with a length, or a total beyond 32 bits.
int32_t p2p_svc_encode_field(uint8_t* out, const uint8_t name[NETXID_SIZE], const void* value, uint64_t length);
// Writes a 12-byte message of code 0x3F000 or 0x80000 into out.
void p2p_svc_encode_marker(uint8_t* out, uint32_t code);

// Reads one message delivered whole.
//   netresult_ok       *view holds it (a field within its name's limit, or a marker)
//   netresult_no       ignored: shorter than 8 bytes, a total that is not the
//                      bytes delivered, an unknown code, or a field whose total
//                      is below 40 or whose value is over its name's limit
int32_t p2p_svc_parse(const void* data, uint64_t length, p2p_svc_view* view);
