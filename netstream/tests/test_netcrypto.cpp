// labels: threaded
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netcrypto/crypto.h"
#include "runtime/nettime.h"
#include "tests/crypto_fixture.h"

namespace {

// RSA key generation is slow under the sanitizers: one key per program.
class netcrypto_rsa : public ::testing::Test {
protected:
    // gtest runs this once before the suite's first test and the teardown once after its last, so
    // the tests share key_ and must neither change nor free it. The generation test is where a
    // null key_ is asserted; the others take it as given.
    static void SetUpTestSuite() { key_ = netcrypto_rsa_generate(); }
    static void TearDownTestSuite() { netcrypto_rsa_free(&key_); }
    static EVP_PKEY* key_;
};
EVP_PKEY* netcrypto_rsa::key_ = nullptr;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. As 7 is odd, values repeat only
// after 256 bytes, and bytes 208 apart differ by 176, so RSA blocks that came back swapped or
// repeated would not compare equal.
std::vector<uint8_t> crypto_pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Two digits make one byte: "00ff" becomes 0x00, 0xFF. The halved size drops an odd last digit,
// and a pair such as "zz" makes std::stoul throw, which fails the test.
std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

} // namespace

TEST_F(netcrypto_rsa, generate_gives_rsa_2048_with_exponent_65537)
{
    ASSERT_NE(key_, nullptr);
    // The size is that of the modulus in bytes: 2048 / 8 = 256.
    EXPECT_EQ(netcrypto_rsa_size(key_), 256u);
    EXPECT_TRUE(netcrypto_rsa_is_2048(key_));
    // Must start as null: OpenSSL then allocates the number itself, and the caller has to free it.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
}

TEST_F(netcrypto_rsa, oaep_cuts_input_into_208_byte_blocks)
{
    // The lengths sit on both sides of each block boundary. An input of 208 bytes fills one block
    // and gives 256 bytes; 209 needs a second block and gives 512; 417 is 2 * 208 + 1, so three
    // blocks and 768. Empty input makes no block at all, yet succeeds.
    struct {
        size_t in_len;
        size_t out_len;
    } cases[] = {{0, 0}, {1, 256}, {104, 256}, {208, 256}, {209, 512}, {416, 512}, {417, 768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_len);
        auto in = crypto_pattern(c.in_len, 3);
        std::vector<uint8_t> sealed(1024);
        // The length goes in as the capacity of the buffer and comes back as the bytes written, so
        // it has to be set anew before each call.
        size_t sealed_len = sealed.size();
        ASSERT_EQ(netcrypto_rsa_encrypt(key_, sealed.data(), &sealed_len, in.data(), in.size()), netresult_ok);
        EXPECT_EQ(sealed_len, c.out_len);
        EXPECT_EQ(netcrypto_rsa_encrypted_size(key_, c.in_len), c.out_len);

        std::vector<uint8_t> plain(1024);
        size_t plain_len = plain.size();
        ASSERT_EQ(netcrypto_rsa_decrypt(key_, plain.data(), &plain_len, sealed.data(), sealed_len), netresult_ok);
        ASSERT_EQ(plain_len, c.in_len);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), plain.begin()));
    }
}

TEST_F(netcrypto_rsa, oaep_checks_capacity_before_the_first_block)
{
    // 209 bytes need two blocks, 512 bytes. A capacity of 511 has room for the first block but not
    // the second, so a check made block by block would leave the first one written.
    auto in = crypto_pattern(209, 1);
    // The buffer really holds 512 bytes although 511 are announced, so a call that wrongly wrote
    // both blocks would show up in the fill and not overrun memory.
    std::vector<uint8_t> sealed(512, 0xEE);
    size_t sealed_len = 511;
    EXPECT_EQ(netcrypto_rsa_encrypt(key_, sealed.data(), &sealed_len, in.data(), in.size()), netresult_refused);
    EXPECT_EQ(sealed_len, 0u);
    for (uint8_t b : sealed)
        ASSERT_EQ(b, 0xEE) << "nothing may be written";
}

TEST_F(netcrypto_rsa, oaep_decrypt_refuses_damaged_or_partial_blocks)
{
    auto in = crypto_pattern(120, 9);
    uint8_t sealed[256];
    size_t sealed_len = sizeof sealed;
    ASSERT_EQ(netcrypto_rsa_encrypt(key_, sealed, &sealed_len, in.data(), in.size()), netresult_ok);
    uint8_t plain[256];
    size_t plain_len = sizeof plain;
    // Ciphertext must come in whole 256-byte blocks. A refusal also sets the length to 0, so a
    // caller cannot take the old capacity for a plaintext size.
    EXPECT_EQ(netcrypto_rsa_decrypt(key_, plain, &plain_len, sealed, 255), netresult_refused);
    EXPECT_EQ(plain_len, 0u);
    plain_len = 100; // room for less than the 120-byte plaintext
    EXPECT_EQ(netcrypto_rsa_decrypt(key_, plain, &plain_len, sealed, 256), netresult_refused);
    sealed[100] ^= 0x01;
    // Restored to the full capacity, or the call could be refused for lack of room and the flipped
    // bit would go untested.
    plain_len = sizeof plain;
    EXPECT_EQ(netcrypto_rsa_decrypt(key_, plain, &plain_len, sealed, 256), netresult_refused);
    EXPECT_EQ(plain_len, 0u);
}

TEST_F(netcrypto_rsa, signature_block_recovers_exactly_what_was_signed)
{
    // 245 is the longest input one block takes: 256 less the 11 bytes that PKCS #1 v1.5 padding
    // needs at least. 246 is refused below.
    for (size_t n : {1u, 72u, 245u}) {
        SCOPED_TRACE(n);
        auto in = crypto_pattern(n, 5);
        uint8_t sig[256];
        size_t sig_len = 0;
        ASSERT_EQ(netcrypto_rsa_sign_block(key_, sig, sizeof sig, &sig_len, in.data(), n), netresult_ok);
        EXPECT_EQ(sig_len, 256u);
        uint8_t back[256];
        size_t back_len = 0;
        // Recovery hands back the signed bytes themselves, not a yes or no. The block is 256 bytes
        // whatever n was, so the original length has to come out of the padding.
        ASSERT_EQ(netcrypto_rsa_recover_block(key_, back, sizeof back, &back_len, sig, sig_len), netresult_ok);
        ASSERT_EQ(back_len, n);
        EXPECT_EQ(0, std::memcmp(back, in.data(), n));
    }
    auto big = crypto_pattern(246, 0);
    uint8_t sig[256];
    size_t sig_len = 0;
    EXPECT_EQ(netcrypto_rsa_sign_block(key_, sig, sizeof sig, &sig_len, big.data(), big.size()), netresult_refused);
}

TEST_F(netcrypto_rsa, recover_refuses_short_tampered_and_foreign_blocks)
{
    auto in = crypto_pattern(72, 2);
    uint8_t sig[256];
    size_t sig_len = 0;
    ASSERT_EQ(netcrypto_rsa_sign_block(key_, sig, sizeof sig, &sig_len, in.data(), in.size()), netresult_ok);
    uint8_t back[256];
    size_t back_len = 0;
    // A short block would read as a smaller number; it must not be tried.
    EXPECT_EQ(netcrypto_rsa_recover_block(key_, back, sizeof back, &back_len, sig + 1, 255), netresult_refused);
    // One byte less than the 72 that were signed.
    EXPECT_EQ(netcrypto_rsa_recover_block(key_, back, 71, &back_len, sig, 256), netresult_refused);
    // The loaded key belongs to the test, which frees it below. The signature is still intact
    // here, so the wrong key is the sole cause of the refusal.
    EVP_PKEY* other = crypto_fixture::load_pem(crypto_fixture::sender_key_pem);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(netcrypto_rsa_recover_block(other, back, sizeof back, &back_len, sig, 256), netresult_refused);
    netcrypto_rsa_free(&other);
    // Done last because it spoils the signature that the checks above need whole.
    sig[200] ^= 0x40;
    EXPECT_EQ(netcrypto_rsa_recover_block(key_, back, sizeof back, &back_len, sig, 256), netresult_refused);
}

TEST_F(netcrypto_rsa, public_der_is_270_bytes_and_reads_back_as_public_key)
{
    uint8_t der[512];
    size_t der_len = 0;
    ASSERT_EQ(netcrypto_rsa_public_der(key_, der, sizeof der, &der_len), netresult_ok);
    // The size adds up as 4 bytes of SEQUENCE header, 261 for the modulus (4 of header, a leading
    // zero and 256 of value) and 5 for the exponent 65537.
    ASSERT_EQ(der_len, 270u);
    EXPECT_EQ(der[0], 0x30); // SEQUENCE of n and e
    // One byte too few. The next step reads der again, so the failed call must leave the encoding
    // as it was; der_len is not relied on after it, hence the literal 270.
    EXPECT_EQ(netcrypto_rsa_public_der(key_, der, 269, &der_len), netresult_bad_argument);

    EVP_PKEY* pub = netcrypto_rsa_public_from_der(der, 270);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(pub, key_), 1);
    // The public half encrypts for the private half.
    uint8_t sealed[256], plain[256];
    size_t sealed_len = sizeof sealed, plain_len = sizeof plain;
    const uint8_t msg[] = "session key";
    // sizeof counts the terminating null, so 12 bytes go through the round trip.
    ASSERT_EQ(netcrypto_rsa_encrypt(pub, sealed, &sealed_len, msg, sizeof msg), netresult_ok);
    ASSERT_EQ(netcrypto_rsa_decrypt(key_, plain, &plain_len, sealed, sealed_len), netresult_ok);
    EXPECT_EQ(plain_len, sizeof msg);
    netcrypto_rsa_free(&pub);
    EXPECT_EQ(pub, nullptr);

    EXPECT_EQ(netcrypto_rsa_public_from_der(der, 100), nullptr);
    // Offset 10 lies inside the modulus, where a changed byte still leaves well-formed DER. The
    // tag 0x31 on the next line, a SET in place of a SEQUENCE, is what breaks the structure.
    der[10] ^= 0xFF;
    der[0] = 0x31;
    EXPECT_EQ(netcrypto_rsa_public_from_der(der, 270), nullptr);
}

// gtest does not let TEST and TEST_F share a suite name, so this test has its own and does without
// key_.
TEST(netcrypto_rsa_sizes, only_2048_bit_keys_are_accepted_from_der)
{
    EVP_PKEY* big = crypto_fixture::load_pem(crypto_fixture::rsa3072_key_pem);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(netcrypto_rsa_size(big), 384u);
    EXPECT_FALSE(netcrypto_rsa_is_2048(big));
    uint8_t der[600];
    size_t der_len = 0;
    // Writing DER works for a 3072-bit key too; the limit to 2048 bits applies on reading, so the
    // refusal below is about size and not about a bad encoding.
    ASSERT_EQ(netcrypto_rsa_public_der(big, der, sizeof der, &der_len), netresult_ok);
    EXPECT_EQ(netcrypto_rsa_public_from_der(der, der_len), nullptr);
    netcrypto_rsa_free(&big);
}

TEST(netcrypto_aes, create_accepts_16_24_32_byte_keys_only)
{
    // As long as the longest length tried, so even a wrongly accepted 40 reads inside the array.
    uint8_t key[40] = {};
    for (size_t len : {0u, 8u, 15u, 20u, 31u, 40u})
        EXPECT_EQ(netcrypto_aes_create(key, len), nullptr) << len;
    EXPECT_EQ(netcrypto_aes_create(nullptr, 16), nullptr);
    for (size_t len : {16u, 24u, 32u}) {
        netcrypto_aes_ctx* ctx = netcrypto_aes_create(key, len);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(netcrypto_aes_key_bits(ctx), len * 8);
        netcrypto_aes_destroy(&ctx);
        EXPECT_EQ(ctx, nullptr);
    }
    netcrypto_aes_destroy(nullptr);
}

TEST(netcrypto_aes, matches_the_fips_197_vectors)
{
    // FIPS-197 appendix C: one plaintext under 128, 192 and 256-bit keys.
    struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    auto plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        auto key = from_hex(c.key);
        netcrypto_aes_ctx* ctx = netcrypto_aes_create(key.data(), key.size());
        ASSERT_NE(ctx, nullptr);
        uint8_t out[16], back[16];
        // Checked against the published ciphertext before decrypting: a round trip alone would
        // also pass for a cipher that is wrong the same way in both directions.
        ASSERT_EQ(netcrypto_aes_encrypt(ctx, out, sizeof out, plain.data(), 16), netresult_ok);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), from_hex(c.cipher)) << c.key;
        ASSERT_EQ(netcrypto_aes_decrypt(ctx, back, sizeof back, out, 16), netresult_ok);
        EXPECT_EQ(0, std::memcmp(back, plain.data(), 16));
        netcrypto_aes_destroy(&ctx);
    }
}

TEST(netcrypto_aes, ecb_blocks_stand_alone_and_work_in_place)
{
    uint8_t key[16] = {1, 2, 3};
    netcrypto_aes_ctx* ctx = netcrypto_aes_create(key, sizeof key);
    ASSERT_NE(ctx, nullptr);
    uint8_t in[48];
    // The first two blocks are equal and the third differs, which lets the test see that a block's
    // position has no effect on its ciphertext.
    for (int i = 0; i < 16; ++i)
        in[i] = in[16 + i] = static_cast<uint8_t>(i * 3);
    std::memset(in + 32, 0x5A, 16);
    uint8_t out[48];
    ASSERT_EQ(netcrypto_aes_encrypt(ctx, out, sizeof out, in, sizeof in), netresult_ok);
    EXPECT_EQ(0, std::memcmp(out, out + 16, 16)) << "equal blocks give equal blocks";
    EXPECT_NE(0, std::memcmp(out, in, 16));

    uint8_t buf[48];
    std::memcpy(buf, in, sizeof buf);
    // Input and output are the same buffer. No block depends on another, so each may be
    // overwritten once it is done, and the result must match the one made out of place.
    ASSERT_EQ(netcrypto_aes_encrypt(ctx, buf, sizeof buf, buf, sizeof buf), netresult_ok);
    EXPECT_EQ(0, std::memcmp(buf, out, sizeof buf));
    ASSERT_EQ(netcrypto_aes_decrypt(ctx, buf, sizeof buf, buf, sizeof buf), netresult_ok);
    EXPECT_EQ(0, std::memcmp(buf, in, sizeof buf));
    netcrypto_aes_destroy(&ctx);
}

TEST(netcrypto_aes, refuses_partial_blocks_small_outputs_and_nulls)
{
    uint8_t key[32] = {};
    netcrypto_aes_ctx* ctx = netcrypto_aes_create(key, sizeof key);
    ASSERT_NE(ctx, nullptr);
    uint8_t in[32] = {}, out[32];
    std::memset(out, 0xC3, sizeof out);
    EXPECT_EQ(netcrypto_aes_encrypt(ctx, out, sizeof out, in, 17), netresult_refused);
    EXPECT_EQ(netcrypto_aes_decrypt(ctx, out, sizeof out, in, 31), netresult_refused);
    // The input is two whole blocks, so only the output size is wrong. That answers bad_argument,
    // while a partial block answers refused.
    EXPECT_EQ(netcrypto_aes_encrypt(ctx, out, 16, in, 32), netresult_bad_argument);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xC3) << "nothing may be written";
    // Zero bytes count as a whole number of blocks and succeed.
    EXPECT_EQ(netcrypto_aes_encrypt(ctx, out, sizeof out, in, 0), netresult_ok);
    EXPECT_EQ(netcrypto_aes_encrypt(nullptr, out, sizeof out, in, 16), netresult_bad_argument);
    EXPECT_EQ(netcrypto_aes_encrypt(ctx, nullptr, 16, in, 16), netresult_bad_argument);
    EXPECT_EQ(netcrypto_aes_decrypt(ctx, out, sizeof out, nullptr, 16), netresult_bad_argument);
    EXPECT_EQ(netcrypto_aes_key_bits(nullptr), 0u);
    netcrypto_aes_destroy(&ctx);
}

TEST(netcrypto_aes, one_context_serves_many_threads_at_once)
{
    uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    netcrypto_aes_ctx* ctx = netcrypto_aes_create(key, sizeof key);
    ASSERT_NE(ctx, nullptr);
    // 90 blocks of 16 bytes.
    std::vector<uint8_t> plain(1440);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> expect(plain.size());
    ASSERT_EQ(netcrypto_aes_encrypt(ctx, expect.data(), expect.size(), plain.data(), plain.size()), netresult_ok);

    // One counter per thread, so none needs a lock, and they are read only after the joins. Keep
    // the element type int: the elements of a vector<bool> share storage, and the threads would
    // race.
    std::vector<int> bad(6, 0);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; everything else is
    // captured by reference and outlives the threads through the joins.
    for (size_t t = 0; t < bad.size(); ++t)
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(plain.size());
            for (int round = 0; round < 300; ++round) {
                if (netcrypto_aes_encrypt(ctx, buf.data(), buf.size(), plain.data(), plain.size()) != 0 ||
                    buf != expect)
                    ++bad[t];
                // Decrypts in place the ciphertext made just above, so both directions run on the
                // shared context at the same time.
                if (netcrypto_aes_decrypt(ctx, buf.data(), buf.size(), buf.data(), buf.size()) != 0 ||
                    buf != plain)
                    ++bad[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
    // Only after the joins, since the threads use ctx until they end.
    netcrypto_aes_destroy(&ctx);
}

TEST(netcrypto_random, session_keys_are_16_24_or_32_fresh_bytes)
{
    for (size_t len : {16u, 24u, 32u}) {
        // Zeroed so that the loop below can spot a write past len; for 32 there is no tail to
        // check.
        uint8_t a[32] = {}, b[32] = {};
        // The thread's own generator, seeded alike, plays no part in keys.
        netrand_seed(1);
        ASSERT_EQ(netcrypto_random_key(a, len), netresult_ok);
        netrand_seed(1);
        ASSERT_EQ(netcrypto_random_key(b, len), netresult_ok);
        EXPECT_NE(0, std::memcmp(a, b, len)) << len;
        for (size_t i = len; i < 32; ++i)
            EXPECT_EQ(a[i], 0) << "only len bytes are written";
    }
    uint8_t big[48];
    for (size_t len : {0u, 8u, 17u, 48u})
        EXPECT_EQ(netcrypto_random_key(big, len), netresult_refused) << len;
    EXPECT_EQ(netcrypto_random_key(nullptr, 16), netresult_bad_argument);
    // Unlike the key call, this one takes lengths that are no AES key size, such as 48, but not
    // zero.
    EXPECT_EQ(netcrypto_random_bytes(big, 0), netresult_bad_argument);
    EXPECT_EQ(netcrypto_random_bytes(big, sizeof big), netresult_ok);
}

TEST(netcrypto_sha256, hashes_pieces_as_one_message)
{
    uint8_t digest[32];
    // A null piece is fine as long as its length is 0; the digest must be that of "abc" in one go.
    const netcrypto_chunk abc[] = {{"a", 1}, {nullptr, 0}, {"bc", 2}};
    ASSERT_EQ(netcrypto_sha256(digest, abc, 3), netresult_ok);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // No pieces at all hash as the empty message, whereas a null list with a count of 2 is refused
    // below.
    ASSERT_EQ(netcrypto_sha256(digest, nullptr, 0), netresult_ok);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32),
              from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const netcrypto_chunk bad[] = {{nullptr, 4}};
    EXPECT_EQ(netcrypto_sha256(digest, bad, 1), netresult_bad_argument);
    EXPECT_EQ(netcrypto_sha256(nullptr, abc, 3), netresult_bad_argument);
    EXPECT_EQ(netcrypto_sha256(digest, nullptr, 2), netresult_bad_argument);
}

TEST(netcrypto_bad_input, rsa_calls_answer_a_status_for_nulls)
{
    // One buffer can serve as input and output, as each call must stop at the null key.
    uint8_t buf[256] = {};
    size_t len = sizeof buf;
    EXPECT_EQ(netcrypto_rsa_encrypt(nullptr, buf, &len, buf, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_decrypt(nullptr, buf, &len, buf, 256), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_sign_block(nullptr, buf, sizeof buf, &len, buf, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_recover_block(nullptr, buf, sizeof buf, &len, buf, 256), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_public_der(nullptr, buf, sizeof buf, &len), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_public_from_der(nullptr, 270), nullptr);
    EXPECT_EQ(netcrypto_rsa_public_from_der(buf, 0), nullptr);
    EXPECT_EQ(netcrypto_rsa_size(nullptr), 0u);
    EXPECT_FALSE(netcrypto_rsa_is_2048(nullptr));
    EXPECT_EQ(netcrypto_rsa_encrypted_size(nullptr, 10), 0u);
    netcrypto_rsa_free(nullptr);
    EVP_PKEY* none = nullptr;
    netcrypto_rsa_free(&none);
}

// The key is valid here, so each status comes from the one argument that is wrong.
TEST_F(netcrypto_rsa, null_buffers_with_lengths_answer_a_status)
{
    uint8_t buf[256] = {};
    size_t len = sizeof buf;
    EXPECT_EQ(netcrypto_rsa_encrypt(key_, nullptr, &len, buf, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_encrypt(key_, buf, nullptr, buf, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_encrypt(key_, buf, &len, nullptr, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_decrypt(key_, buf, &len, nullptr, 256), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_sign_block(key_, buf, sizeof buf, &len, nullptr, 10), netresult_bad_argument);
    // Signing nothing is an error, although encrypting nothing succeeds.
    EXPECT_EQ(netcrypto_rsa_sign_block(key_, buf, sizeof buf, &len, buf, 0), netresult_bad_argument);
    // The signature takes the full 256 bytes even for a 10-byte input, so 255 is too small.
    EXPECT_EQ(netcrypto_rsa_sign_block(key_, buf, 255, &len, buf, 10), netresult_bad_argument);
    EXPECT_EQ(netcrypto_rsa_recover_block(key_, buf, sizeof buf, &len, nullptr, 256), netresult_bad_argument);
}
