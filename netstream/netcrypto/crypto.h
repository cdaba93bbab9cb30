// Crypto primitives of the peer-to-peer protocol, over OpenSSL's EVP API.
//
// RSA keys (always RSA-2048, exponent 65537, for the handshake), RSA-OAEP over
// buffers of any length in 256-byte blocks, raw PKCS #1 v1.5 signature blocks
// with recovery, the DER form of public keys, AES in ECB mode over whole
// blocks, SHA-256 and the random bytes of session keys. Every other
// cryptographic step of the protocol (hello and key records, segment
// encryption) is built from these.
//
// Statuses: netresult_ok on success; netresult_bad_argument (-91) for a null
// pointer, a zero size where one is required or an undersized buffer;
// netresult_refused (-100) when OpenSSL fails or the input does not check.
// Nothing throws.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"

// ---- RSA keys -----------------------------------------------------------------

// A new RSA-2048 key pair with public exponent 65537, or nullptr when OpenSSL
// fails. Free it with netcrypto_rsa_free.
EVP_PKEY* netcrypto_rsa_generate();

// Frees *key (private or public only) and clears it. Null or empty is a no-op.
void netcrypto_rsa_free(EVP_PKEY** key);

// Size in bytes of one RSA block of the key (256 for RSA-2048); 0 for a null
// key or one that is not RSA.
size_t netcrypto_rsa_size(const EVP_PKEY* key);

// True when key is an RSA key of exactly 2048 bits: the only size the
// handshake records are laid out for.
bool netcrypto_rsa_is_2048(const EVP_PKEY* key);

// The DER RSAPublicKey (PKCS #1) form of key's public half, 270 bytes for the
// node's keys. *out_len gets the size. netresult_bad_argument when an argument
// is null or capacity is below the size (nothing written); netresult_refused
// when OpenSSL fails.
int32_t netcrypto_rsa_public_der(const EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len);

// Reads a DER RSAPublicKey from at most len bytes of der. Answers a public key
// (free with netcrypto_rsa_free), or nullptr when der is null, len is 0, the
// bytes do not parse, or the key is not RSA-2048.
EVP_PKEY* netcrypto_rsa_public_from_der(const uint8_t* der, size_t len);

// ---- RSA-OAEP in blocks ---------------------------------------------------------

// Plaintext bytes carried by one OAEP block of a key of k bytes: k - 48 (208
// for RSA-2048; OAEP with SHA-1 would allow k - 42, the protocol keeps 48).
constexpr size_t netcrypto_rsa_oaep_chunk(size_t k) { return k > 48 ? k - 48 : 0; }

// Bytes that netcrypto_rsa_encrypt writes for in_len input bytes under key:
// ceil(in_len / chunk) x k. 0 for an empty input or an unusable key.
size_t netcrypto_rsa_encrypted_size(const EVP_PKEY* key, size_t in_len);

// RSA-OAEP (SHA-1, MGF1-SHA-1) of in, cut into chunks of k - 48 bytes (the last
// one holds the remainder), each encrypted with key's public half to k bytes
// placed one after the other in out.
// *out_len: capacity of out on entry; on success the bytes written (n x k),
// 0 on every failure. An empty input writes nothing and answers netresult_ok.
// netresult_bad_argument: key, out_len null, out null with a nonzero input, or
// in null with a nonzero length. netresult_refused: capacity below n x k
// (checked before the first block; nothing written), the key is not RSA, or a
// block does not come out at exactly k bytes.
int32_t netcrypto_rsa_encrypt(EVP_PKEY* key, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);

// The reverse with key's private half: in_len must be a whole number of
// k-byte blocks; every block is OAEP-decrypted and the plaintexts are joined.
// *out_len: capacity on entry, bytes written on success, 0 on failure.
// netresult_bad_argument as above; netresult_refused when in_len is not a
// multiple of k, a block does not decrypt, or the plaintext does not fit.
int32_t netcrypto_rsa_decrypt(EVP_PKEY* key, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);

// ---- Signature blocks (PKCS #1 v1.5, type 1, no digest) ---------------------------

// Signs in directly (no digest) with key's private half: out gets k bytes,
// from which the public key recovers in exactly. in_len must be 1 to k - 11.
// *out_len gets k. netresult_bad_argument for null pointers, in_len 0, or
// capacity below k; netresult_refused when in is too long or OpenSSL fails.
int32_t netcrypto_rsa_sign_block(EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len,
                                 const uint8_t* in, size_t in_len);

// Recovers the signed bytes of one signature block with key's public half.
// sig_len must be exactly k. *out_len gets the recovered length.
// netresult_bad_argument for null pointers; netresult_refused when sig_len is
// not k, the block does not check, or the recovered bytes exceed capacity.
int32_t netcrypto_rsa_recover_block(EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len,
                                    const uint8_t* sig, size_t sig_len);

// ---- AES ------------------------------------------------------------------------

// One AES key with its encryption and decryption schedules, computed once.
// Read-only after creation: one context may encrypt and decrypt on several
// threads at once. Opaque; create and destroy only through these calls.
struct netcrypto_aes_ctx;

// A context for a key of 16, 24 or 32 bytes (AES-128/192/256), or nullptr for
// a null key, any other length, or a failed allocation.
netcrypto_aes_ctx* netcrypto_aes_create(const uint8_t* key, size_t key_len);

// Frees *ctx, wipes its key material and clears *ctx. Null or empty: no-op.
void netcrypto_aes_destroy(netcrypto_aes_ctx** ctx);

// Key length in bits (128, 192, 256), 0 for a null context.
uint64_t netcrypto_aes_key_bits(const netcrypto_aes_ctx* ctx);

// AES-ECB over len bytes: every 16-byte block on its own, no chaining, no
// padding. out may equal in (in place). len 0 does nothing.
// netresult_bad_argument: null ctx, null out or in with len > 0, or
// capacity < len (nothing written); netresult_refused: len not a multiple of
// 16 (nothing written) or OpenSSL fails.
int32_t netcrypto_aes_encrypt(netcrypto_aes_ctx* ctx, uint8_t* out, size_t capacity, const uint8_t* in, size_t len);
int32_t netcrypto_aes_decrypt(netcrypto_aes_ctx* ctx, uint8_t* out, size_t capacity, const uint8_t* in, size_t len);

// ---- Randomness and hashing -------------------------------------------------------

// A fresh session key of 16, 24 or 32 bytes from OpenSSL's RAND_bytes.
// netresult_bad_argument for a null buffer; netresult_refused for any other
// length or when the generator fails (the buffer is then cleared).
int32_t netcrypto_random_key(uint8_t* key, size_t len);

// len random bytes (nonces, random identifiers) from RAND_bytes.
// netresult_bad_argument for a null buffer or len 0; netresult_refused when
// the generator fails.
int32_t netcrypto_random_bytes(uint8_t* out, size_t len);

// One piece of the input of netcrypto_sha256.
struct netcrypto_chunk {
    const void* data; // may be null only when size is 0
    size_t size;
};

// SHA-256 over the pieces in order, into the 32 bytes of digest.
// netresult_bad_argument: digest null, chunks null with count > 0, or a piece
// with null data and a nonzero size; netresult_refused: OpenSSL fails.
int32_t netcrypto_sha256(uint8_t digest[32], const netcrypto_chunk* chunks, size_t count);
