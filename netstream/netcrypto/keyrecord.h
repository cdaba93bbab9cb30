// Key records: a fresh AES session key handed to a peer under its RSA key.
//
// Key record, 288 bytes: 0-31 the sender's node group id; 32-287 the key
// plaintext encrypted with the receiver's public key (RSA-OAEP, one block).
// Key plaintext, 104 + 16 or 104 + 32 bytes (big-endian numbers):
//   0-3      version, 144 (144..159 accepted)
//   4-35     the sender's keyed endpoint id (bound, or of the anonymous endpoint)
//   36-67    the sender's instance id XOR the identity mask
//   68-99    key check: SHA-256(D || key salt table), D = the sender's node
//            group id reversed XOR the receiver's node group id XOR the key mask
//   100-103  key mode: 1 = 16-byte session key, 2 = 32-byte session key
//   104-     the session key
//
// The key check binds a record to one sender and one receiver: a record made
// for another node fails it there. Building and checking are pure functions
// over bytes. Statuses: netresult_ok; netresult_no (1) for the node's own
// record; netresult_bad_argument (-91) for null pointers, an undersized buffer
// or a bad key block; netresult_refused (-100) for a record that does not
// check or an OpenSSL failure.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "netcrypto/hello.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

constexpr uint32_t NETCRYPTO_KEY_MODE_16 = 1;
constexpr uint32_t NETCRYPTO_KEY_MODE_32 = 2;
constexpr size_t NETCRYPTO_KEY_PLAINTEXT_HEAD = 104;
constexpr size_t NETCRYPTO_KEY_PLAINTEXT_16 = 120;
constexpr size_t NETCRYPTO_KEY_PLAINTEXT_32 = 136;

// A session key as the session layer and the channels receive it.
struct netstream_key_block {
    uint64_t key_mode;   // 1 for a 16-byte key, 2 for a 32-byte key
    uint64_t key_length; // 16 or 32
    uint8_t key[1024];   // the key in the first key_length bytes, zeros after
};
static_assert(sizeof(netstream_key_block) == 1040, "netstream_key_block layout");

// The session key mode between two nodes: 2 (32 bytes) when the peer's hello
// flags hold 0x2 and the own key-capability byte holds 0x2, else 1.
uint32_t netcrypto_key_mode_choose(uint32_t peer_hello_flags, uint8_t own_key_capability);

// Fills *out with mode (1 or 2), its length and a fresh random key
// (RAND_bytes); the rest of the key area is zero.
// netresult_bad_argument for a null block or another mode; netresult_refused
// when the generator fails (the block is then cleared).
int32_t netcrypto_key_block_draw(netstream_key_block* out, uint32_t mode);

// The key check of a record from the node with sender_ngid to the node with
// receiver_ngid, into 32 bytes. netresult_bad_argument for nulls;
// netresult_refused when SHA-256 fails.
int32_t netcrypto_key_check(const uint8_t sender_ngid[32], const uint8_t receiver_ngid[32], uint8_t out[32]);

// Writes the key plaintext of self for the receiver with peer_ngid carrying
// key (104 + key length bytes) into out. *out_len gets its length.
// netresult_bad_argument for nulls, capacity too small, or a key block whose
// mode and length are not (1, 16) or (2, 32); netresult_refused when SHA-256
// fails.
int32_t netcrypto_key_plaintext_build(const netcrypto_sender* self, const uint8_t peer_ngid[32],
                                      const netstream_key_block* key, uint8_t* out, size_t capacity,
                                      size_t* out_len);

// Builds the 288-byte key record of self for the peer whose public key is
// peer_key and whose node group id is peer_ngid. *out_len gets 288 on
// success, 0 on failure (out is cleared).
// netresult_bad_argument as for the plaintext, or capacity below 288;
// netresult_refused when peer_key is not RSA-2048 or encryption fails.
int32_t netcrypto_key_record_build(EVP_PKEY* peer_key, const netcrypto_sender* self, const uint8_t peer_ngid[32],
                                   const netstream_key_block* key, uint8_t* out, size_t capacity, size_t* out_len);

// What a key record that passed every check carries.
struct netcrypto_key_view {
    netstream_key_block key; // the session key
    netxid endpoint_id;      // the sender's endpoint id as seen from here
    netxid instance_id;      // the sender's plain instance id
    netxid node_group_id;    // the sender's node group id (bytes 0-31 of the record)
    uint32_t version;        // 144..159
};

// Checks a decrypted key plaintext from source whose record named the sender
// sender_ngid, in this order: version 144..159; a keyed endpoint id equal to
// self->own_keyed_endpoint_id answers netresult_no; mode 1 with 120 bytes or
// mode 2 with 136 bytes; the keyed endpoint id must match (bound: source;
// anonymous: 255.255.255.255:65535, then the endpoint id is made for source
// with a drawn tag); the key check must equal the one computed from
// sender_ngid and self->own_node_group_id.
// netresult_ok fills *out; otherwise *out is cleared.
// netresult_bad_argument for null pointers or an unknown variant.
int32_t netcrypto_key_plaintext_check(const netcrypto_receiver* self, netcrypto_variant_e variant,
                                      const netaddr4* source, const uint8_t sender_ngid[32], const uint8_t* plain,
                                      size_t plain_len, netcrypto_key_view* out);

// The whole acceptance of a key record from source: the length must be 288;
// when expected_sender_ngid is not null, bytes 0-31 must equal it; the block
// must decrypt with own_key (private); then netcrypto_key_plaintext_check.
// Answers as netcrypto_key_plaintext_check, netresult_refused for the extra
// checks. Decrypted key material is wiped from the stack.
int32_t netcrypto_key_record_accept(const netcrypto_receiver* self, EVP_PKEY* own_key, netcrypto_variant_e variant,
                                    const netaddr4* source, const uint8_t* record, size_t len,
                                    const uint8_t* expected_sender_ngid, netcrypto_key_view* out);
