#include "netcrypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "net/protocol_constants.h"

namespace {

// OpenSSL gives every thread that draws random bytes a generator of its own
// (a segment's nonce is drawn on whatever thread sends it, GStreamer's
// among them), freed as the thread ends through a thread-exit hook. Its own
// clean-up at the process's exit deletes that hook's key first: a thread
// that ended after it (a pool thread of a pipeline, one joined by a static
// destructor) kept its generator for good, and the leak check at exit named
// it. The library is set up before anything uses it, without that clean-up:
// a thread frees its generator whenever it ends, and the rest goes with the
// process.
[[maybe_unused]] const bool openssl_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Algorithms are fetched once: an implicit fetch per call (EVP_sha256() and
// friends) takes a lock and a table look-up every time in OpenSSL 3.
EVP_MD* sha256_md()
{
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_CIPHER* aes_ecb_cipher(size_t key_len)
{
    static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    static EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
    static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    switch (key_len) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
    }
}

struct pkey_ctx_holder {
    EVP_PKEY_CTX* ctx = nullptr;
    explicit pkey_ctx_holder(EVP_PKEY* key) : ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr) {}
    ~pkey_ctx_holder() { EVP_PKEY_CTX_free(ctx); }
    pkey_ctx_holder(const pkey_ctx_holder&) = delete;
    pkey_ctx_holder& operator=(const pkey_ctx_holder&) = delete;
};

bool is_rsa(const EVP_PKEY* key)
{
    return key && EVP_PKEY_is_a(key, "RSA");
}

// OAEP as the protocol's peers do it: SHA-1 for the label hash and for MGF1.
bool set_oaep(EVP_PKEY_CTX* ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

} // namespace

// ---- RSA keys -----------------------------------------------------------------

EVP_PKEY* netcrypto_rsa_generate()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* key = nullptr;
    bool ok = ctx && e && BN_set_word(e, NETPROTO_RSA_EXPONENT) == 1 && EVP_PKEY_keygen_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, NETPROTO_RSA_BITS) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 && EVP_PKEY_generate(ctx, &key) > 0;
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

void netcrypto_rsa_free(EVP_PKEY** key)
{
    if (!key || !*key)
        return;
    EVP_PKEY_free(*key);
    *key = nullptr;
}

size_t netcrypto_rsa_size(const EVP_PKEY* key)
{
    if (!is_rsa(key))
        return 0;
    int size = EVP_PKEY_get_size(key);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool netcrypto_rsa_is_2048(const EVP_PKEY* key)
{
    return is_rsa(key) && EVP_PKEY_get_bits(key) == NETPROTO_RSA_BITS &&
           netcrypto_rsa_size(key) == NETPROTO_RSA_BYTES;
}

int32_t netcrypto_rsa_public_der(const EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len)
{
    if (!key || !out || !out_len)
        return netresult_bad_argument;
    *out_len = 0;
    if (!is_rsa(key))
        return netresult_refused;
    // One encoding into a buffer OpenSSL allocates: every call runs the whole
    // encoder machinery, so a separate size query would double the cost.
    unsigned char* der = nullptr;
    int size = i2d_PublicKey(key, &der);
    int32_t result = netresult_refused;
    if (size > 0 && der) {
        if (static_cast<size_t>(size) > capacity) {
            result = netresult_bad_argument;
        } else {
            std::memcpy(out, der, static_cast<size_t>(size));
            *out_len = static_cast<size_t>(size);
            result = netresult_ok;
        }
    }
    OPENSSL_free(der);
    return result;
}

EVP_PKEY* netcrypto_rsa_public_from_der(const uint8_t* der, size_t len)
{
    if (!der || len == 0 || len > LONG_MAX)
        return nullptr;
    const unsigned char* p = der;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
    if (!key)
        return nullptr;
    if (!netcrypto_rsa_is_2048(key)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// ---- RSA-OAEP in blocks ---------------------------------------------------------

size_t netcrypto_rsa_encrypted_size(const EVP_PKEY* key, size_t in_len)
{
    size_t k = netcrypto_rsa_size(key);
    size_t chunk = netcrypto_rsa_oaep_chunk(k);
    if (chunk == 0 || in_len == 0)
        return 0;
    size_t blocks = in_len / chunk + (in_len % chunk ? 1 : 0);
    return blocks * k;
}

int32_t netcrypto_rsa_encrypt(EVP_PKEY* key, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len)
{
    if (!key || !out_len || (in_len > 0 && (!in || !out)))
        return netresult_bad_argument;
    size_t capacity = *out_len;
    *out_len = 0;
    if (in_len == 0)
        return netresult_ok;
    size_t k = netcrypto_rsa_size(key);
    size_t chunk = netcrypto_rsa_oaep_chunk(k);
    if (chunk == 0)
        return netresult_refused;
    size_t total = netcrypto_rsa_encrypted_size(key, in_len);
    if (capacity < total)
        return netresult_refused;

    pkey_ctx_holder holder(key);
    if (!holder.ctx || EVP_PKEY_encrypt_init(holder.ctx) <= 0 || !set_oaep(holder.ctx))
        return netresult_refused;
    size_t done = 0;
    for (size_t pos = 0; pos < in_len; pos += chunk) {
        size_t piece = in_len - pos < chunk ? in_len - pos : chunk;
        size_t block_len = k;
        if (EVP_PKEY_encrypt(holder.ctx, out + done, &block_len, in + pos, piece) <= 0 || block_len != k)
            return netresult_refused;
        done += k;
    }
    *out_len = done;
    return netresult_ok;
}

int32_t netcrypto_rsa_decrypt(EVP_PKEY* key, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len)
{
    if (!key || !out_len || (in_len > 0 && (!in || !out)))
        return netresult_bad_argument;
    size_t capacity = *out_len;
    *out_len = 0;
    if (in_len == 0)
        return netresult_ok;
    size_t k = netcrypto_rsa_size(key);
    if (k == 0 || k > 2048 || in_len % k != 0)
        return netresult_refused;

    pkey_ctx_holder holder(key);
    if (!holder.ctx || EVP_PKEY_decrypt_init(holder.ctx) <= 0 || !set_oaep(holder.ctx))
        return netresult_refused;
    // One block's plaintext lands here first, so that a plaintext longer than
    // the caller's room never touches the caller's buffer.
    uint8_t plain[2048];
    size_t done = 0;
    int32_t result = netresult_ok;
    for (size_t pos = 0; pos < in_len; pos += k) {
        size_t plain_len = sizeof plain;
        if (EVP_PKEY_decrypt(holder.ctx, plain, &plain_len, in + pos, k) <= 0 || plain_len > capacity - done) {
            result = netresult_refused;
            break;
        }
        std::memcpy(out + done, plain, plain_len);
        done += plain_len;
    }
    OPENSSL_cleanse(plain, sizeof plain);
    if (result != netresult_ok) {
        OPENSSL_cleanse(out, done);
        return result;
    }
    *out_len = done;
    return netresult_ok;
}

// ---- Signature blocks -----------------------------------------------------------

int32_t netcrypto_rsa_sign_block(EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len,
                                 const uint8_t* in, size_t in_len)
{
    if (!key || !out || !out_len || !in || in_len == 0)
        return netresult_bad_argument;
    *out_len = 0;
    size_t k = netcrypto_rsa_size(key);
    if (k == 0)
        return netresult_refused;
    if (capacity < k)
        return netresult_bad_argument;
    if (in_len + 11 > k)
        return netresult_refused;
    pkey_ctx_holder holder(key);
    size_t sig_len = capacity;
    // No signature digest set: the provider signs the bytes as they are, which
    // is RSA_private_encrypt with PKCS #1 type 1 padding.
    if (!holder.ctx || EVP_PKEY_sign_init(holder.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(holder.ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(holder.ctx, out, &sig_len, in, in_len) <= 0 || sig_len != k)
        return netresult_refused;
    *out_len = k;
    return netresult_ok;
}

int32_t netcrypto_rsa_recover_block(EVP_PKEY* key, uint8_t* out, size_t capacity, size_t* out_len,
                                    const uint8_t* sig, size_t sig_len)
{
    if (!key || !out || !out_len || !sig)
        return netresult_bad_argument;
    *out_len = 0;
    size_t k = netcrypto_rsa_size(key);
    // A shorter block would be read as a smaller number and still recover.
    if (k == 0 || k > 2048 || sig_len != k)
        return netresult_refused;
    pkey_ctx_holder holder(key);
    uint8_t recovered[2048];
    size_t recovered_len = k;
    if (!holder.ctx || EVP_PKEY_verify_recover_init(holder.ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(holder.ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(holder.ctx, recovered, &recovered_len, sig, sig_len) <= 0 ||
        recovered_len > capacity)
        return netresult_refused;
    std::memcpy(out, recovered, recovered_len);
    *out_len = recovered_len;
    return netresult_ok;
}

// ---- AES ------------------------------------------------------------------------

// EVP cipher contexts carry per-call state, so concurrent callers cannot share
// one. The context keeps the keyed templates and a small stack of idle copies:
// a call borrows a copy (made once from the template, schedule included) and
// gives it back, so schedules are never recomputed per segment.
struct alignas(64) netcrypto_aes_ctx {
    uint64_t key_bits = 0;             // 128, 192 or 256
    uint8_t key[32] = {};              // the key bytes, tail zero for short keys
    EVP_CIPHER_CTX* encrypt_template = nullptr;
    EVP_CIPHER_CTX* decrypt_template = nullptr;
    std::mutex idle_lock;              // guards the two idle stacks
    std::vector<EVP_CIPHER_CTX*> idle_encrypt;
    std::vector<EVP_CIPHER_CTX*> idle_decrypt;
};

namespace {

// Idle copies kept per direction; more concurrent callers than this make
// short-lived copies instead of growing the stacks.
constexpr size_t aes_idle_limit = 16;

EVP_CIPHER_CTX* make_template(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return nullptr;
    if (EVP_CipherInit_ex2(c, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    return c;
}

EVP_CIPHER_CTX* borrow(netcrypto_aes_ctx* ctx, bool encrypt)
{
    auto& idle = encrypt ? ctx->idle_encrypt : ctx->idle_decrypt;
    {
        std::lock_guard<std::mutex> guard(ctx->idle_lock);
        if (!idle.empty()) {
            EVP_CIPHER_CTX* c = idle.back();
            idle.pop_back();
            return c;
        }
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c && EVP_CIPHER_CTX_copy(c, encrypt ? ctx->encrypt_template : ctx->decrypt_template) != 1) {
        EVP_CIPHER_CTX_free(c);
        c = nullptr;
    }
    return c;
}

void give_back(netcrypto_aes_ctx* ctx, bool encrypt, EVP_CIPHER_CTX* c)
{
    auto& idle = encrypt ? ctx->idle_encrypt : ctx->idle_decrypt;
    {
        std::lock_guard<std::mutex> guard(ctx->idle_lock);
        if (idle.size() < aes_idle_limit) {
            // push_back cannot throw here: the capacity was reserved at creation.
            idle.push_back(c);
            return;
        }
    }
    EVP_CIPHER_CTX_free(c);
}

int32_t aes_run(netcrypto_aes_ctx* ctx, bool encrypt, uint8_t* out, size_t capacity, const uint8_t* in, size_t len)
{
    if (!ctx || (len > 0 && (!out || !in)))
        return netresult_bad_argument;
    if (len % 16 != 0)
        return netresult_refused;
    if (capacity < len)
        return netresult_bad_argument;
    if (len == 0)
        return netresult_ok;
    if (len > static_cast<size_t>(INT_MAX) - 16)
        return netresult_refused;
    EVP_CIPHER_CTX* c = borrow(ctx, encrypt);
    if (!c)
        return netresult_refused;
    int written = 0;
    bool ok = EVP_CipherUpdate(c, out, &written, in, static_cast<int>(len)) == 1 &&
              static_cast<size_t>(written) == len;
    give_back(ctx, encrypt, c);
    return ok ? netresult_ok : netresult_refused;
}

} // namespace

netcrypto_aes_ctx* netcrypto_aes_create(const uint8_t* key, size_t key_len)
{
    const EVP_CIPHER* cipher = aes_ecb_cipher(key_len);
    if (!key || !cipher)
        return nullptr;
    auto* ctx = new (std::align_val_t{64}, std::nothrow) netcrypto_aes_ctx();
    if (!ctx)
        return nullptr;
    ctx->key_bits = key_len * 8;
    std::memcpy(ctx->key, key, key_len);
    ctx->encrypt_template = make_template(cipher, ctx->key, true);
    ctx->decrypt_template = make_template(cipher, ctx->key, false);
    bool ok = ctx->encrypt_template && ctx->decrypt_template;
    if (ok) {
        try {
            ctx->idle_encrypt.reserve(aes_idle_limit);
            ctx->idle_decrypt.reserve(aes_idle_limit);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok)
        netcrypto_aes_destroy(&ctx);
    return ctx;
}

void netcrypto_aes_destroy(netcrypto_aes_ctx** ctx)
{
    if (!ctx || !*ctx)
        return;
    netcrypto_aes_ctx* c = *ctx;
    for (EVP_CIPHER_CTX* e : c->idle_encrypt)
        EVP_CIPHER_CTX_free(e);
    for (EVP_CIPHER_CTX* d : c->idle_decrypt)
        EVP_CIPHER_CTX_free(d);
    EVP_CIPHER_CTX_free(c->encrypt_template);
    EVP_CIPHER_CTX_free(c->decrypt_template);
    OPENSSL_cleanse(c->key, sizeof c->key);
    c->~netcrypto_aes_ctx();
    ::operator delete(c, std::align_val_t{64});
    *ctx = nullptr;
}

uint64_t netcrypto_aes_key_bits(const netcrypto_aes_ctx* ctx)
{
    return ctx ? ctx->key_bits : 0;
}

int32_t netcrypto_aes_encrypt(netcrypto_aes_ctx* ctx, uint8_t* out, size_t capacity, const uint8_t* in, size_t len)
{
    return aes_run(ctx, true, out, capacity, in, len);
}

int32_t netcrypto_aes_decrypt(netcrypto_aes_ctx* ctx, uint8_t* out, size_t capacity, const uint8_t* in, size_t len)
{
    return aes_run(ctx, false, out, capacity, in, len);
}

// ---- Randomness and hashing -------------------------------------------------------

int32_t netcrypto_random_key(uint8_t* key, size_t len)
{
    if (!key)
        return netresult_bad_argument;
    if (len != 16 && len != 24 && len != 32)
        return netresult_refused;
    if (RAND_bytes(key, static_cast<int>(len)) != 1) {
        OPENSSL_cleanse(key, len);
        return netresult_refused;
    }
    return netresult_ok;
}

int32_t netcrypto_random_bytes(uint8_t* out, size_t len)
{
    if (!out || len == 0)
        return netresult_bad_argument;
    while (len > 0) {
        int piece = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(out, piece) != 1)
            return netresult_refused;
        out += piece;
        len -= static_cast<size_t>(piece);
    }
    return netresult_ok;
}

int32_t netcrypto_sha256(uint8_t digest[32], const netcrypto_chunk* chunks, size_t count)
{
    if (!digest || (count > 0 && !chunks))
        return netresult_bad_argument;
    for (size_t i = 0; i < count; ++i)
        if (!chunks[i].data && chunks[i].size > 0)
            return netresult_bad_argument;
    // One digest context per thread, reset by every init: the endpoint match
    // runs 32 short hashes per record, and an allocation each would cost as
    // much as the hashing.
    struct thread_ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~thread_ctx() { EVP_MD_CTX_free(ctx); }
    };
    thread_local thread_ctx local;
    EVP_MD* md = sha256_md();
    EVP_MD_CTX* ctx = local.ctx;
    bool ok = md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    for (size_t i = 0; ok && i < count; ++i)
        if (chunks[i].size > 0)
            ok = EVP_DigestUpdate(ctx, chunks[i].data, chunks[i].size) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 32;
    return ok ? netresult_ok : netresult_refused;
}
