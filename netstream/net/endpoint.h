// Endpoint and group identifiers, and the announce datagram.
//
// Three 32-byte identifiers name a node's UDP endpoints to its peers and let a
// receiver check, from a datagram's source address alone, that the sender
// belongs to the same deployment:
// - endpoint id: address, port, a tag, the endpoint constant and the folded
//   instance id, in the clear (layout below);
// - keyed endpoint id: SHA-256(endpoint id || network key), what hellos and
//   key records carry; only a holder of the network key can make or check it;
// - node group id: SHA-256 of the address and port with fixed salts, what an
//   announce carries; anyone can check it against the announce's source.
//
// Endpoint id layout: bytes 0-3 IPv4 address (network order), 4-5 port
// (network order), 6-11 a tag of the endpoint tag table, 12-15 the endpoint
// constant big-endian, 16-31 instance id bytes 0-15 XOR bytes 16-31.
//
// All functions are pure apart from the process-wide tag index. Statuses:
// netresult_ok; netresult_no (1) for the node's own announce;
// netresult_bad_argument (-91) for null pointers; netresult_refused (-100) for
// a record that does not check or a failing SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

// An IPv4 endpoint as the socket layer holds it: both fields in network byte
// order (the in-memory bytes are the wire bytes).
struct netaddr4 {
    uint32_t address; // IPv4 address, network order
    uint16_t port;    // UDP port, network order
};

// a.b.c.d:port with port given in host order.
netaddr4 netaddr4_make(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

// The anonymous endpoint 255.255.255.255:65535.
netaddr4 netaddr4_anonymous();

// Writes the 6-byte address record (4 address bytes, 2 port bytes).
void netaddr4_record(const netaddr4* addr, uint8_t record[6]);

// ---- Tag index --------------------------------------------------------------

// Reads the process-wide tag index (0..31) and advances it by one, 31 wrapping
// to 0. The index starts at a random value on first use. Safe from any thread;
// two threads drawing at once may get the same index, which is harmless since
// receivers try every tag.
uint32_t netcrypto_tag_index_draw();

// Sets the tag index to value AND 31 (tests, and a runtime that seeds it).
void netcrypto_tag_index_set(uint32_t value);

// ---- Identifiers -----------------------------------------------------------

// Builds the endpoint id of addr for instance_id with the tag entry `tag`
// (0..31) into 32 raw bytes. netresult_bad_argument for null pointers or a
// tag above 31.
int32_t netcrypto_endpoint_id_raw(const netaddr4* addr, const uint8_t instance_id[32], uint32_t tag,
                                  uint8_t out[32]);

// Draws a tag index, builds the endpoint id of addr into *endpoint_id and,
// when keyed_endpoint_id is not null, the keyed endpoint id SHA-256(endpoint
// id || network_key) into it; both normalised. network_key may be null only
// when keyed_endpoint_id is.
// netresult_ok; netresult_bad_argument for null pointers;
// netresult_refused when SHA-256 fails (the endpoint id is filled already,
// the keyed output is untouched).
int32_t netcrypto_endpoint_id(const netaddr4* addr, const uint8_t instance_id[32], const uint8_t network_key[32],
                              netxid* endpoint_id, netxid* keyed_endpoint_id);

// The receiver's check of a keyed endpoint id: tries the 32 tags in table
// order; for each, builds the endpoint id of addr and instance_id, hashes it
// with network_key and compares with keyed_id. On a match *endpoint_id holds
// that endpoint id (normalised) and tag_out, when not null, its tag.
// netresult_ok on a match; netresult_refused after 32 misses or when SHA-256
// fails; netresult_bad_argument for null pointers.
int32_t netcrypto_match_endpoint_id(const netaddr4* addr, const uint8_t network_key[32], const uint8_t keyed_id[32],
                                    const uint8_t instance_id[32], netxid* endpoint_id, uint8_t tag_out[6]);

// The node group id of an endpoint: SHA-256 over the 16-byte group address
// record (address, port, group salt, endpoint constant), the group constant
// and the group salt table (4128 bytes in all), normalised into *out.
// netresult_ok; netresult_bad_argument for null pointers; netresult_refused
// when SHA-256 fails.
int32_t netcrypto_node_group_id(const netaddr4* addr, netxid* out);

// ---- Announce ------------------------------------------------------------------

// The cheap look at an announce datagram: netresult_refused unless len is 32;
// netresult_no when it is the node's own node group id (own_node_group_id may
// be null: never own); otherwise netresult_ok, meaning "look it up, then
// check it". netresult_bad_argument for a null body.
int32_t netcrypto_announce_classify(const uint8_t* body, size_t len, const uint8_t own_node_group_id[32]);

// The whole check of an announce from source: netcrypto_announce_classify,
// then the 32 bytes must equal the node group id computed for source.
// netresult_ok valid; netresult_no own announce; netresult_refused wrong
// length, group id of another endpoint, or SHA-256 failure;
// netresult_bad_argument for a null body or source.
int32_t netcrypto_announce_verify(const netaddr4* source, const uint8_t* body, size_t len,
                                  const uint8_t own_node_group_id[32]);
