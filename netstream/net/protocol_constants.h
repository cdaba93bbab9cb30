// Fixed values of the peer-to-peer protocol.
//
// Every copy of Velmora that must talk to another holds exactly these bytes:
// they enter the identifiers and the handshake records, so changing any one of
// them splits the network into copies that no longer admit each other. They
// live here, and only here, so that nobody changes one by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- Sizes on the wire ----------------------------------------------------

constexpr size_t NETPROTO_ID_SIZE = 32;            // every identifier, key and mask
constexpr size_t NETPROTO_ANNOUNCE_SIZE = 32;      // announce datagram: the node group id
constexpr size_t NETPROTO_HELLO_SIZE = 558;        // hello record
constexpr size_t NETPROTO_KEY_RECORD_SIZE = 288;   // key record
constexpr size_t NETPROTO_MAX_DATAGRAM = 1440;     // largest datagram the transport sends
constexpr size_t NETPROTO_SALT_TABLE_SIZE = 4096;  // key salt table and group salt table
constexpr size_t NETPROTO_TAG_SIZE = 6;            // one entry of the endpoint tag table
constexpr size_t NETPROTO_TAG_COUNT = 32;          // entries of the endpoint tag table

// The only RSA key size the handshake admits: the hello and key record
// layouts are cut for exactly one 256-byte RSA block.
constexpr int NETPROTO_RSA_BITS = 2048;
constexpr size_t NETPROTO_RSA_BYTES = 256;
constexpr unsigned long NETPROTO_RSA_EXPONENT = 65537;

// ---- Masks (given by the protocol) -----------------------------------------

// XORed over the instance id wherever it travels inside a hello or key
// record, so the plain instance id never appears on the wire.
extern const uint8_t netproto_identity_mask[NETPROTO_ID_SIZE];

// XORed into the key check of a key record, binding the check to this
// protocol rather than to the two node group ids alone.
extern const uint8_t netproto_key_mask[NETPROTO_ID_SIZE];

// ---- Values chosen for Velmora ----------------------------------------------

// Hashed after the sender/receiver mix of a key record's key check
// (SHA-256 over 32 + 4096 bytes); makes the check costly to tabulate.
extern const std::array<uint8_t, NETPROTO_SALT_TABLE_SIZE> netproto_key_salt_table;

// The 32 tags of an endpoint id (bytes 6-11). A sender draws one; a receiver
// tries all of them, so two ids of one endpoint need not look alike.
extern const uint8_t netproto_endpoint_tags[NETPROTO_TAG_COUNT][NETPROTO_TAG_SIZE];

// Bytes 12-15 of every endpoint id and of the group address record,
// big-endian: marks the identifier as one of this protocol.
constexpr uint32_t NETPROTO_ENDPOINT_CONSTANT = 0x3F033E2Eu;

// Fills the group address record (address 4 + port 2 + these 6 + the
// endpoint constant 4 = 16 bytes) hashed into a node group id.
extern const uint8_t netproto_group_salt[NETPROTO_TAG_SIZE];

// Follows the group address record in the node group id's hash (given by
// the protocol: 7E3A91C45B08D2F6A1E47C39B5D0826F).
extern const uint8_t netproto_group_constant[16];

// Ends the node group id's hash (SHA-256 over 16 + 16 + 4096 bytes), so that
// an announce cannot be checked, or forged, by a cheap table of addresses.
extern const std::array<uint8_t, NETPROTO_SALT_TABLE_SIZE> netproto_group_salt_table;

// The anonymous endpoint 255.255.255.255:65535 (every bit set): the address
// that connect-mode records carry instead of the sender's real one.
constexpr uint32_t NETPROTO_ANONYMOUS_ADDRESS = 0xFFFFFFFFu;
constexpr uint16_t NETPROTO_ANONYMOUS_PORT = 0xFFFFu;

// ---- Record versions ----------------------------------------------------------

constexpr uint32_t NETPROTO_HELLO_VERSION = 32;      // sent; 32..47 accepted
constexpr uint32_t NETPROTO_HELLO_VERSION_MAX = 47;
constexpr uint32_t NETPROTO_KEY_VERSION = 144;       // sent; 144..159 accepted
constexpr uint32_t NETPROTO_KEY_VERSION_MAX = 159;
