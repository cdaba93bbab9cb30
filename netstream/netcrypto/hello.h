// Hello records: a node's RSA-2048 public key and signed identity.
//
// Hello record, 558 bytes:
//   0-31     the sender's node group id
//   32-287   the 72-byte identity block signed with the sender's private key
//            (PKCS #1 v1.5 type 1, no digest: one 256-byte block)
//   288-557  the sender's public key, DER RSAPublicKey (270 bytes)
// Identity block, 72 bytes (big-endian numbers):
//   0-3      version, 32 (32..47 accepted)
//   4-35     the sender's keyed endpoint id: of its unicast address and port
//            (bound hello) or of 255.255.255.255:65535 (anonymous hello)
//   36-67    the sender's instance id XOR the identity mask
//   68-71    flags: 0x1 admits hellos, 0x2 takes 32-byte session keys
//
// Building and checking are pure functions over bytes; what the transport
// does with a checked hello (admission, peer records) is its own business.
// Statuses: netresult_ok; netresult_no (1) for the node's own record;
// netresult_bad_argument (-91) for null pointers or an undersized buffer;
// netresult_refused (-100) for a record that does not check or an OpenSSL
// failure.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "net/protocol_constants.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

constexpr size_t NETCRYPTO_IDENTITY_SIZE = 72;
constexpr size_t NETCRYPTO_HELLO_SIGNATURE_AT = 32;
constexpr size_t NETCRYPTO_HELLO_KEY_AT = 288;
constexpr size_t NETCRYPTO_HELLO_KEY_SIZE = 270;

// Bits of the key-capability byte of the node configuration.
constexpr uint8_t NETCRYPTO_CAP_ADMIT = 0x1; // admit hellos; a sender must have it
constexpr uint8_t NETCRYPTO_CAP_KEY32 = 0x2; // 32-byte session keys supported

// Bits of the identity block's flags.
constexpr uint32_t NETCRYPTO_HELLO_FLAG_ADMIT = 0x1;
constexpr uint32_t NETCRYPTO_HELLO_FLAG_KEY32 = 0x2;

// Which form of a record: bound (group mode; the sender's own endpoint is
// checked against the datagram's source) or anonymous (connect mode; the
// anonymous endpoint is checked and the source only named afterwards).
enum netcrypto_variant_e : int32_t {
    netcrypto_bound = 0,
    netcrypto_anonymous = 1,
};

// The decoded identity block.
struct netcrypto_identity {
    uint32_t version;
    uint8_t keyed_endpoint_id[32];
    uint8_t instance_id[32]; // the plain instance id (mask removed)
    uint32_t flags;
};

// What a node says about itself in its hellos and key records.
struct netcrypto_sender {
    uint8_t node_group_id[32];     // its node group id
    uint8_t keyed_endpoint_id[32]; // bound or anonymous keyed endpoint id, per record form
    uint8_t instance_id[32];       // its plain instance id
    uint8_t key_capability;        // NETCRYPTO_CAP_* bits
};

// What a node checks incoming records against.
struct netcrypto_receiver {
    uint8_t network_key[32];           // the deployment's network key
    uint8_t own_keyed_endpoint_id[32]; // own bound keyed endpoint id: spots own records
    uint8_t own_node_group_id[32];     // own node group id: key checks of key records
    bool ignore_own_address;           // drop records whose source is own_address (config flag 0x10)
    netaddr4 own_address;              // the transport's unicast address
};

// Identity flags for a key-capability byte: 0x1 and 0x2 copied, others 0.
uint32_t netcrypto_hello_flags(uint8_t key_capability);

// Encodes id into 72 bytes (instance id masked). netresult_bad_argument for
// null pointers.
int32_t netcrypto_identity_encode(const netcrypto_identity* id, uint8_t out[NETCRYPTO_IDENTITY_SIZE]);

// Decodes 72 bytes (instance id unmasked); no range checks on the values.
// netresult_refused when len is not 72; netresult_bad_argument for nulls.
int32_t netcrypto_identity_decode(const uint8_t* in, size_t len, netcrypto_identity* out);

// Builds the 558-byte hello of self, signed with key, into out.
// *out_len gets 558 on success and 0 on failure (out is cleared first).
// netresult_ok; netresult_bad_argument for null pointers or capacity below
// 558; netresult_refused when key is not an RSA-2048 private key (the layout
// has room for exactly one 256-byte signature block and a 270-byte DER key),
// its DER form is not 270 bytes, or OpenSSL fails.
int32_t netcrypto_hello_build(EVP_PKEY* key, const netcrypto_sender* self, uint8_t* out, size_t capacity,
                              size_t* out_len);

// What a hello that passed every check says about its sender.
struct netcrypto_hello_view {
    EVP_PKEY* public_key; // the sender's key; the caller owns it (netcrypto_rsa_free)
    netxid node_group_id; // bytes 0-31 of the record
    netxid endpoint_id;   // the sender's endpoint id as seen from here (source address)
    netxid instance_id;   // the sender's plain instance id
    uint8_t tag[6];       // the tag that reproduced its keyed endpoint id
    uint32_t version;     // 32..47
    uint32_t flags;       // NETCRYPTO_HELLO_FLAG_* bits
};

// Checks a hello that arrived from source, cheapest refusals first:
// 1. the length must be 558;
// 2. with self->ignore_own_address, a source other than 0.0.0.0:0 whose
//    address is self->own_address answers netresult_no;
// 3. the DER key must parse and be RSA-2048;
// 4. the signature block must recover to exactly 72 bytes;
// 5. version 32..47 and flag 0x1;
// 6. a keyed endpoint id equal to self->own_keyed_endpoint_id answers
//    netresult_no (the node's own hello came back);
// 7. bound: the keyed endpoint id must match source under the network key;
//    anonymous: it must match 255.255.255.255:65535, and the endpoint id is
//    then made for source with a drawn tag.
// netresult_ok fills *out and hands the caller the public key; every other
// answer leaves out->public_key null and allocates nothing.
// netresult_bad_argument for null self, source, out, or a null body.
int32_t netcrypto_hello_verify(const netcrypto_receiver* self, netcrypto_variant_e variant, const netaddr4* source,
                               const uint8_t* body, size_t len, netcrypto_hello_view* out);

// Frees the key of a view (no-op for null or an empty view).
void netcrypto_hello_view_clear(netcrypto_hello_view* view);
