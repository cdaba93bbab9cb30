/*
 * Exercises the record that carries a session key between nodes: the sender's 32-byte node group
 * id in the clear, then the encrypted plaintext that holds the key. build() makes a record and
 * accept() opens it, while plaintext() and check() run the same rules without encryption, so a
 * test can edit single fields. The RSA key pair is shared by the suite; receiver, source address
 * and key blocks are set anew for each test, which may therefore alter them. The answers are kept
 * apart: ok, refused for a record that does not hold up, no for the node's own record, and
 * bad_argument for misuse by the caller.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/protocol_constants.h"
#include "netcrypto/crypto.h"
#include "netcrypto/keyrecord.h"
#include "tests/crypto_fixture.h"

namespace {

// The sender (10.77.0.2, the keyer) hands the receiver (10.77.0.1) a session
// key. The receiver's key pair is generated once for the program.
class key_records : public ::testing::Test {
protected:
    // RSA key generation is slow, so one pair serves the whole suite; tests must leave it
    // unchanged.
    static void SetUpTestSuite() { receiver_key_ = netcrypto_rsa_generate(); }
    static void TearDownTestSuite() { netcrypto_rsa_free(&receiver_key_); }

    void SetUp() override
    {
        // SetUpTestSuite cannot stop the tests itself when generation fails. A fatal failure here
        // keeps the test body from running with a null key.
        ASSERT_NE(receiver_key_, nullptr);
        receiver_ = crypto_fixture::receiver();
        source_ = crypto_fixture::sender_address();
        ASSERT_EQ(netcrypto_key_block_draw(&key16_, NETCRYPTO_KEY_MODE_16), netresult_ok);
        ASSERT_EQ(netcrypto_key_block_draw(&key32_, NETCRYPTO_KEY_MODE_32), netresult_ok);
    }

    // Encrypts with receiver_key_ even when receiver_ngid names another node. Such a record still
    // decrypts here, so its refusal comes from the key check and not from RSA. The expectations
    // are non-fatal because ASSERT_* needs a function that returns void.
    std::vector<uint8_t> build(netcrypto_variant_e variant, const netstream_key_block& key,
                               const uint8_t* receiver_ngid = nullptr)
    {
        netcrypto_sender s = crypto_fixture::sender(variant);
        std::vector<uint8_t> record(NETPROTO_KEY_RECORD_SIZE);
        size_t len = 0;
        EXPECT_EQ(netcrypto_key_record_build(receiver_key_, &s, receiver_ngid ? receiver_ngid : receiver_.own_node_group_id,
                                             &key, record.data(), record.size(), &len),
                  netresult_ok);
        EXPECT_EQ(len, NETPROTO_KEY_RECORD_SIZE);
        return record;
    }

    // A plaintext as the builder makes it, for edits the builder never makes.
    std::vector<uint8_t> plaintext(const netstream_key_block& key)
    {
        netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
        // 256 bytes leave room for both plaintext sizes, 120 and 136; the resize then cuts the
        // vector to what was written, because the checker judges the length.
        std::vector<uint8_t> plain(256);
        size_t len = 0;
        EXPECT_EQ(netcrypto_key_plaintext_build(&s, receiver_.own_node_group_id, &key, plain.data(), plain.size(),
                                                &len),
                  netresult_ok);
        plain.resize(len);
        return plain;
    }

    // The sender's node group id goes in beside the plaintext, as in a record it stands ahead of
    // the encrypted part. Address and receiver come from the members, so a test changes source_ or
    // receiver_ to move the origin. The local view serves callers that want just the status.
    int32_t check(const std::vector<uint8_t>& plain, netcrypto_key_view* view = nullptr)
    {
        netcrypto_key_view local;
        netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
        return netcrypto_key_plaintext_check(&receiver_, netcrypto_bound, &source_, s.node_group_id, plain.data(),
                                             plain.size(), view ? view : &local);
    }

    // The null argument is the sender id the caller expects; null leaves the sender open, so a
    // refusal here has another cause.
    int32_t accept(const std::vector<uint8_t>& record, netcrypto_variant_e variant = netcrypto_bound,
                   netcrypto_key_view* view = nullptr)
    {
        netcrypto_key_view local;
        return netcrypto_key_record_accept(&receiver_, receiver_key_, variant, &source_, record.data(), record.size(),
                                           nullptr, view ? view : &local);
    }

    static EVP_PKEY* receiver_key_;
    netcrypto_receiver receiver_{};
    netaddr4 source_{};
    netstream_key_block key16_{};
    netstream_key_block key32_{};
};
EVP_PKEY* key_records::receiver_key_ = nullptr;

} // namespace

TEST_F(key_records, session_keys_of_both_modes_travel_intact)
{
    // Both key lengths take the same path, and the trace prints 16 or 32 so that a failure tells
    // which one broke.
    for (const netstream_key_block* key : {&key16_, &key32_}) {
        SCOPED_TRACE(key->key_length);
        std::vector<uint8_t> record = build(netcrypto_bound, *key);
        netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
        EXPECT_EQ(0, std::memcmp(record.data(), s.node_group_id, 32));

        netcrypto_key_view view;
        ASSERT_EQ(accept(record, netcrypto_bound, &view), netresult_ok);
        // Compares the whole block, unused key bytes included, so the accepting side has to zero
        // the tail behind a 16-byte key too.
        EXPECT_EQ(0, std::memcmp(&view.key, key, sizeof *key)) << "mode, length, key and zero tail";
        EXPECT_EQ(view.version, 144u);
        EXPECT_EQ(0, std::memcmp(view.instance_id.raw, crypto_fixture::sender_instance, 32));
        EXPECT_EQ(0, std::memcmp(view.node_group_id.raw, s.node_group_id, 32));
        uint8_t expect_id[32];
        // The expected endpoint id is worked out from the source address together with the
        // sender's instance and tag, so the view must agree with all three.
        netcrypto_endpoint_id_raw(&source_, crypto_fixture::sender_instance, crypto_fixture::sender_tag, expect_id);
        EXPECT_EQ(0, std::memcmp(view.endpoint_id.raw, expect_id, 32));
    }
}

TEST_F(key_records, plaintext_is_120_or_136_bytes_with_the_key_check)
{
    std::vector<uint8_t> p16 = plaintext(key16_);
    std::vector<uint8_t> p32 = plaintext(key32_);
    // The key starts at offset 104, right after the mode byte at 103: 104 + 16 = 120 and 104 + 32
    // = 136.
    ASSERT_EQ(p16.size(), 120u);
    ASSERT_EQ(p32.size(), 136u);
    EXPECT_EQ(p16[3], 144);
    EXPECT_EQ(p16[103], 1);
    EXPECT_EQ(p32[103], 2);
    EXPECT_EQ(0, std::memcmp(p32.data() + 104, key32_.key, 32));
    // D = sender id reversed ^ receiver id ^ key mask; check = SHA-256(D || salt).
    netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
    // Only the sender id is reversed: d[0] takes sender byte 31 and receiver byte 0. Without the
    // reversal the XOR would be symmetric, and a record from A to B would have the same D as one
    // from B to A.
    uint8_t d[32], expect[32];
    for (int i = 0; i < 32; ++i)
        d[i] = s.node_group_id[31 - i] ^ receiver_.own_node_group_id[i] ^ netproto_key_mask[i];
    // The order of the chunks matters: the hash runs over the 32 bytes of D and then the 4096 of
    // the table, 4128 in all.
    const netcrypto_chunk chunks[] = {{d, 32}, {netproto_key_salt_table.data(), 4096}};
    ASSERT_EQ(netcrypto_sha256(expect, chunks, 2), netresult_ok);
    // The check fills offsets 68 to 99 of the plaintext.
    EXPECT_EQ(0, std::memcmp(p16.data() + 68, expect, 32));
}

TEST_F(key_records, record_made_for_another_receiver_fails_its_key_check)
{
    uint8_t elsewhere[32];
    netxid other;
    // A third node's address, whose id takes the receiver's place in D while the encryption stays
    // with this receiver's key.
    netaddr4 third = netaddr4_make(10, 77, 0, 9, 50001);
    ASSERT_EQ(netcrypto_node_group_id(&third, &other), netresult_ok);
    std::memcpy(elsewhere, other.raw, 32);
    EXPECT_EQ(accept(build(netcrypto_bound, key16_, elsewhere)), netresult_refused);
    // And a record whose sender id was swapped on the way.
    std::vector<uint8_t> record = build(netcrypto_bound, key16_);
    // Byte 0 belongs to the clear sender id. Flipping its lowest bit flips the same bit of d[31],
    // so the recomputed hash no longer equals the one inside the encrypted part.
    record[0] ^= 0x01;
    EXPECT_EQ(accept(record), netresult_refused);
}

TEST_F(key_records, plaintext_checks_version_mode_length_and_origin)
{
    // Each row departs from the built plaintext in one respect, so a refusal has one cause.
    // Versions 144 and 159 are the accepted ends, with 143 and 160 just outside. Mode 2 calls for
    // a 32-byte key and so 136 bytes, which 120 cannot hold.
    struct {
        const char* what;
        uint8_t version;
        uint8_t mode;
        size_t len_delta;
        int32_t expect;
    } cases[] = {
        {"as built", 144, 1, 0, netresult_ok},
        {"version 159", 159, 1, 0, netresult_ok},
        {"version 143", 143, 1, 0, netresult_refused},
        {"version 160", 160, 1, 0, netresult_refused},
        {"mode 2 with 120 bytes", 144, 2, 0, netresult_refused},
        {"mode 0", 144, 0, 0, netresult_refused},
        {"mode 3", 144, 3, 0, netresult_refused},
        {"121 bytes", 144, 1, 1, netresult_refused},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> plain = plaintext(key16_);
        plain[3] = c.version;
        plain[103] = c.mode;
        plain.resize(plain.size() + c.len_delta);
        EXPECT_EQ(check(plain), c.expect) << c.what;
    }
    std::vector<uint8_t> head_only = plaintext(key16_);
    // 103 bytes end just before the mode byte, so the length has to be tested before the mode is
    // read.
    head_only.resize(103);
    EXPECT_EQ(check(head_only), netresult_refused);

    std::vector<uint8_t> plain = plaintext(key16_);
    // Same host, other port: the origin covers the port as well as the address.
    source_ = netaddr4_make(10, 77, 0, 2, 50003);
    EXPECT_EQ(check(plain), netresult_refused) << "another source";
    // The right source goes back first, so that the next refusal is due to the network key alone.
    source_ = crypto_fixture::sender_address();
    receiver_.network_key[5] ^= 0x10;
    EXPECT_EQ(check(plain), netresult_refused) << "another network key";
}

TEST_F(key_records, anonymous_record_checks_as_anonymous_only)
{
    std::vector<uint8_t> record = build(netcrypto_anonymous, key32_);
    netcrypto_key_view view;
    ASSERT_EQ(accept(record, netcrypto_anonymous, &view), netresult_ok);
    EXPECT_EQ(view.key.key_length, 32u);
    EXPECT_EQ(0, std::memcmp(view.endpoint_id.raw, "\x0A\x4D\x00\x02\xC3\x52", 6)) << "made for the source";
    // The variant must match in both directions: neither kind of record passes when the other is
    // asked for.
    EXPECT_EQ(accept(record, netcrypto_bound), netresult_refused);
    EXPECT_EQ(accept(build(netcrypto_bound, key32_), netcrypto_anonymous), netresult_refused);
}

TEST_F(key_records, own_record_damaged_or_misaddressed_records_are_refused)
{
    std::vector<uint8_t> record = build(netcrypto_bound, key16_);
    // Giving the receiver the sender's keyed endpoint id makes the record look like its own. The
    // answer is no and not refused, so a caller can tell an echo of its own record from a bad one.
    std::memcpy(receiver_.own_keyed_endpoint_id, crypto_fixture::sender(netcrypto_bound).keyed_endpoint_id, 32);
    EXPECT_EQ(accept(record), netresult_no) << "own record";
    // Undoes the borrowed id; otherwise the records below could be answered as the node's own.
    receiver_ = crypto_fixture::receiver();

    // The record size is exact: 287 and 289 bytes are both refused.
    std::vector<uint8_t> shorter(record.begin(), record.end() - 1), longer = record;
    longer.push_back(0);
    EXPECT_EQ(accept(shorter), netresult_refused);
    EXPECT_EQ(accept(longer), netresult_refused);
    std::vector<uint8_t> damaged = record;
    // Offset 200 lies past the 32-byte clear id, so this damages the encrypted part.
    damaged[200] ^= 0x04;
    EXPECT_EQ(accept(damaged), netresult_refused);

    netcrypto_key_view view;
    uint8_t other_sender[32] = {1};
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, receiver_key_, netcrypto_bound, &source_, record.data(),
                                          record.size(), other_sender, &view),
              netresult_refused)
        << "not from the peer the caller expects";
    // The record's own first 32 bytes are the sender id, so passing them as the expected peer
    // matches.
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, receiver_key_, netcrypto_bound, &source_, record.data(),
                                          record.size(), record.data(), &view),
              netresult_ok);

    // Decrypting with another node's key fails.
    EVP_PKEY* other = crypto_fixture::load_pem(crypto_fixture::sender_key_pem);
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, other, netcrypto_bound, &source_, record.data(), record.size(),
                                          nullptr, &view),
              netresult_refused);
    netcrypto_rsa_free(&other);
}

TEST_F(key_records, key_mode_and_key_blocks)
{
    struct {
        uint32_t flags;
        uint8_t caps;
        uint32_t mode;
    } cases[] = {{0x3, 0x3, 2}, {0x1, 0x3, 1}, {0x3, 0x1, 1}, {0x2, 0x2, 2}, {0x0, 0x0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(netcrypto_key_mode_choose(c.flags, c.caps), c.mode) << c.flags << " " << int(c.caps);

    EXPECT_EQ(key16_.key_mode, 1u);
    EXPECT_EQ(key16_.key_length, 16u);
    EXPECT_EQ(key32_.key_length, 32u);
    // The tail behind a 32-byte key must be zero, since blocks are compared as a whole elsewhere.
    for (size_t i = 32; i < sizeof key32_.key; ++i)
        ASSERT_EQ(key32_.key[i], 0);
    netstream_key_block again;
    ASSERT_EQ(netcrypto_key_block_draw(&again, NETCRYPTO_KEY_MODE_32), netresult_ok);
    EXPECT_NE(0, std::memcmp(again.key, key32_.key, 32)) << "fresh bytes per draw";
    EXPECT_EQ(netcrypto_key_block_draw(&again, 3), netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_block_draw(nullptr, 1), netresult_bad_argument);
}

TEST_F(key_records, bad_arguments_answer_a_status)
{
    netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
    uint8_t out[NETPROTO_KEY_RECORD_SIZE];
    size_t len = 0;
    const uint8_t* ngid = receiver_.own_node_group_id;
    EXPECT_EQ(netcrypto_key_record_build(nullptr, &s, ngid, &key16_, out, sizeof out, &len), netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_build(receiver_key_, nullptr, ngid, &key16_, out, sizeof out, &len),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_build(receiver_key_, &s, nullptr, &key16_, out, sizeof out, &len),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_build(receiver_key_, &s, ngid, nullptr, out, sizeof out, &len),
              netresult_bad_argument);
    // One byte less than the 288 a record takes.
    EXPECT_EQ(netcrypto_key_record_build(receiver_key_, &s, ngid, &key16_, out, 287, &len), netresult_bad_argument);
    netstream_key_block odd = key16_;
    odd.key_length = 32; // mode 1 with a 32-byte length
    EXPECT_EQ(netcrypto_key_record_build(receiver_key_, &s, ngid, &odd, out, sizeof out, &len),
              netresult_bad_argument);
    // None of the failed builds above reported a length.
    EXPECT_EQ(len, 0u);
    EVP_PKEY* big = crypto_fixture::load_pem(crypto_fixture::rsa3072_key_pem);
    // A 3072-bit key is a valid argument but gives 384 bytes of ciphertext, more than a whole
    // record, hence refused and not bad_argument.
    EXPECT_EQ(netcrypto_key_record_build(big, &s, ngid, &key16_, out, sizeof out, &len), netresult_refused);
    netcrypto_rsa_free(&big);

    netcrypto_key_view view;
    EXPECT_EQ(netcrypto_key_record_accept(nullptr, receiver_key_, netcrypto_bound, &source_, out, 288, nullptr, &view),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, nullptr, netcrypto_bound, &source_, out, 288, nullptr, &view),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, receiver_key_, netcrypto_bound, nullptr, out, 288, nullptr,
                                          &view),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_record_accept(&receiver_, receiver_key_, netcrypto_bound, &source_, nullptr, 288,
                                          nullptr, &view),
              netresult_bad_argument);
    // The null here is the sender's node group id; 120 is a proper length, so the size is not what
    // fails.
    EXPECT_EQ(netcrypto_key_plaintext_check(&receiver_, netcrypto_bound, &source_, nullptr, out, 120, &view),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_key_check(nullptr, ngid, out), netresult_bad_argument);
}
