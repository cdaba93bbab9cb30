// SHA-256 digests as upper-case hexadecimal, over OpenSSL's EVP interface.
//
// A digest runs in three steps: `sha256_begin` gives the caller a fresh
// context, the caller feeds it with `EVP_DigestUpdate`, and `sha256_hex`
// finishes it. The caller owns the context: `sha256_free` releases it, and a
// new `sha256_begin` on the same pointer releases the one it held.
#pragma once

#include <openssl/evp.h>

#include <string>

// Releases the context *ctx holds (if any) and makes a new one, ready for
// SHA-256. Returns 0; -1 when ctx is null, or when the context cannot be
// made or initialised (*ctx is then null).
int sha256_begin(EVP_MD_CTX** ctx);

// Finishes the digest of *ctx and returns its 32 bytes as 64 upper-case
// hexadecimal digits. Empty when ctx or *ctx is null or finishing fails.
// The context stays with the caller; finish it once per `sha256_begin`.
std::string sha256_hex(EVP_MD_CTX** ctx);

// Releases the context *ctx holds and sets *ctx to null; nothing for a null
// ctx or *ctx.
void sha256_free(EVP_MD_CTX** ctx);
