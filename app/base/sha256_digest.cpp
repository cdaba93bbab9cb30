/*
 * Wraps OpenSSL's digest context so that one caller-held pointer can be reused from digest to
 * digest.
 */
#include "base/sha256_digest.h"

#include "base/text_utils.h"

int sha256_begin(EVP_MD_CTX** ctx)
{
    if (!ctx)
        return -1;
    // Frees what an earlier run left, so *ctx must be null or a live context on entry, not
    // uninitialised.
    sha256_free(ctx);
    *ctx = EVP_MD_CTX_new();
    if (!*ctx)
        return -1;
    if (EVP_DigestInit_ex(*ctx, EVP_sha256(), nullptr) != 1) {
        sha256_free(ctx);
        return -1;
    }
    return 0;
}

std::string sha256_hex(EVP_MD_CTX** ctx)
{
    if (!ctx || !*ctx)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(*ctx, digest, &length) != 1 || length != 32)
        return {};
    return bytes_to_hex(digest, length);
}

void sha256_free(EVP_MD_CTX** ctx)
{
    if (!ctx || !*ctx)
        return;
    EVP_MD_CTX_free(*ctx);
    *ctx = nullptr;
}
