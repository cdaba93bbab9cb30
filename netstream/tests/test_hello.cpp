/*
 * Builds hello records, runs them through the receiver's check and pins down their byte layout,
 * the inputs that are refused and the status each case answers. The tests share one RSA key pair,
 * while the receiver and the source address start afresh for each test, so a test may change them.
 * A good record comes from build, craft replaces its signed block, and verify reduces a check to
 * its status. Many cases alter one thing in a good record, so that a refusal has a single cause.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/protocol_constants.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "tests/crypto_fixture.h"

namespace {

// Two nodes on one LAN: the receiver (10.77.0.1) checks hellos of the
// sender (10.77.0.2). The sender's key is generated once for the program.
class hello_records : public ::testing::Test {
protected:
    // Generating an RSA key is slow, so it is done once for the suite. Tests borrow this key and
    // free only the keys they load or parse themselves.
    static void SetUpTestSuite() { sender_key_ = netcrypto_rsa_generate(); }
    static void TearDownTestSuite() { netcrypto_rsa_free(&sender_key_); }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // key.
        ASSERT_NE(sender_key_, nullptr);
        receiver_ = crypto_fixture::receiver();
        source_ = crypto_fixture::sender_address();
    }

    // The buffer has eight bytes more than a record needs, so the length reported must be the
    // record's 558 and not the capacity. The spare bytes are cut off before the record is
    // returned.
    std::vector<uint8_t> build(netcrypto_variant_e variant, uint8_t caps = NETCRYPTO_CAP_ADMIT)
    {
        netcrypto_sender s = crypto_fixture::sender(variant);
        s.key_capability = caps;
        std::vector<uint8_t> hello(NETPROTO_HELLO_SIZE + 8, 0xAA);
        size_t len = 0;
        EXPECT_EQ(netcrypto_hello_build(sender_key_, &s, hello.data(), hello.size(), &len), netresult_ok);
        EXPECT_EQ(len, NETPROTO_HELLO_SIZE);
        hello.resize(len);
        return hello;
    }

    // A hello signed over any identity bytes, for the cases the builder never
    // makes (other versions, flags, block lengths).
    std::vector<uint8_t> craft(const uint8_t* identity, size_t identity_len)
    {
        // The group id and the public key of a good bound record stay as they are. Only the
        // signature block is replaced, so a refusal can be put down to the identity bytes.
        std::vector<uint8_t> hello = build(netcrypto_bound);
        size_t sig_len = 0;
        // The block starts at 32 and may take 256 bytes, which ends it at 288, exactly where the
        // public key begins.
        EXPECT_EQ(netcrypto_rsa_sign_block(sender_key_, hello.data() + 32, 256, &sig_len, identity, identity_len),
                  netresult_ok);
        return hello;
    }

    // Keeps the sender's real ids and varies only version and flags, then has the other overload
    // sign the encoded 72 bytes.
    std::vector<uint8_t> craft(uint32_t version, uint32_t flags)
    {
        netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
        netcrypto_identity id{};
        id.version = version;
        id.flags = flags;
        std::memcpy(id.keyed_endpoint_id, s.keyed_endpoint_id, 32);
        std::memcpy(id.instance_id, s.instance_id, 32);
        uint8_t block[72];
        netcrypto_identity_encode(&id, block);
        return craft(block, sizeof block);
    }

    // Each status other than ok must also leave the view without a public key, so every refusal
    // tested through here checks that too. The view is cleared on both paths, and callers have
    // nothing to release.
    int32_t verify(const std::vector<uint8_t>& hello, netcrypto_variant_e variant = netcrypto_bound)
    {
        netcrypto_hello_view view;
        int32_t r = netcrypto_hello_verify(&receiver_, variant, &source_, hello.data(), hello.size(), &view);
        if (r != netresult_ok) {
            EXPECT_EQ(view.public_key, nullptr);
        }
        netcrypto_hello_view_clear(&view);
        return r;
    }

    // Static because SetUpTestSuite runs before any fixture object exists.
    static EVP_PKEY* sender_key_;
    netcrypto_receiver receiver_{};
    netaddr4 source_{};
};
EVP_PKEY* hello_records::sender_key_ = nullptr;

} // namespace

TEST_F(hello_records, bound_hello_is_558_bytes_and_verifies)
{
    std::vector<uint8_t> hello = build(netcrypto_bound, NETCRYPTO_CAP_ADMIT | NETCRYPTO_CAP_KEY32);
    netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
    EXPECT_EQ(0, std::memcmp(hello.data(), s.node_group_id, 32));
    uint8_t der[300];
    size_t der_len = 0;
    ASSERT_EQ(netcrypto_rsa_public_der(sender_key_, der, sizeof der, &der_len), netresult_ok);
    // The record is 32 bytes of group id, 256 of signature and 270 of DER key: the key starts at
    // 32 + 256 = 288 and ends at 558.
    EXPECT_EQ(0, std::memcmp(hello.data() + 288, der, 270));

    netcrypto_hello_view view;
    ASSERT_EQ(netcrypto_hello_verify(&receiver_, netcrypto_bound, &source_, hello.data(), hello.size(), &view),
              netresult_ok);
    EXPECT_EQ(view.version, 32u);
    EXPECT_EQ(view.flags, 3u);
    EXPECT_EQ(0, std::memcmp(view.node_group_id.raw, s.node_group_id, 32));
    EXPECT_EQ(0, std::memcmp(view.instance_id.raw, crypto_fixture::sender_instance, 32));
    // The endpoint id is compared with one computed here from the source address, the instance id
    // and the tag, so it depends on where the record came from.
    uint8_t expect_id[32];
    netcrypto_endpoint_id_raw(&source_, crypto_fixture::sender_instance, crypto_fixture::sender_tag, expect_id);
    EXPECT_EQ(0, std::memcmp(view.endpoint_id.raw, expect_id, 32));
    // EVP_PKEY_eq answers 1 for equal keys but may answer a negative value for an error or unlike
    // types, so a plain truth test would not do.
    EXPECT_EQ(EVP_PKEY_eq(view.public_key, sender_key_), 1);
    netcrypto_hello_view_clear(&view);
    EXPECT_EQ(view.public_key, nullptr);
}

TEST_F(hello_records, identity_hides_the_instance_id_and_carries_capability_flags)
{
    // Only the two low capability bits reach the flags: 0xFF gives 0x3, and 0x02 stays 0x2 without
    // the other bit.
    struct {
        uint8_t caps;
        uint32_t flags;
    } cases[] = {{0x01, 0x1}, {0x03, 0x3}, {0x02, 0x2}, {0xFF, 0x3}, {0x00, 0x0}};
    for (const auto& c : cases)
        EXPECT_EQ(netcrypto_hello_flags(c.caps), c.flags) << int(c.caps);

    std::vector<uint8_t> hello = build(netcrypto_bound);
    uint8_t block[256];
    size_t len = 0;
    // The key is taken from the record itself, which is all a receiver has to recover the block
    // with.
    EVP_PKEY* pub = netcrypto_rsa_public_from_der(hello.data() + 288, 270);
    ASSERT_EQ(netcrypto_rsa_recover_block(pub, block, sizeof block, &len, hello.data() + 32, 256), netresult_ok);
    netcrypto_rsa_free(&pub);
    ASSERT_EQ(len, 72u);
    // The block is 4 bytes of version, two ids of 32 and 4 bytes of flags, 72 in all. Numbers are
    // big-endian, so the low byte of the version is at 3 and that of the flags at 71.
    EXPECT_EQ(block[3], 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(block[36 + i], crypto_fixture::sender_instance[i] ^ netproto_identity_mask[i]);
    EXPECT_EQ(block[71], 0x1);
}

TEST_F(hello_records, anonymous_hello_names_its_source_only_after_the_check)
{
    std::vector<uint8_t> hello = build(netcrypto_anonymous);
    netcrypto_hello_view view;
    ASSERT_EQ(netcrypto_hello_verify(&receiver_, netcrypto_anonymous, &source_, hello.data(), hello.size(), &view),
              netresult_ok);
    EXPECT_EQ(0, std::memcmp(view.endpoint_id.raw, "\x0A\x4D\x00\x02\xC3\x52", 6)) << "made for the source";
    netcrypto_hello_view_clear(&view);
    // Each form checks only as itself.
    EXPECT_EQ(verify(hello, netcrypto_bound), netresult_refused);
    EXPECT_EQ(verify(build(netcrypto_bound), netcrypto_anonymous), netresult_refused);
}

TEST_F(hello_records, wrong_length_version_or_flags_are_refused)
{
    std::vector<uint8_t> hello = build(netcrypto_bound);
    // One byte to either side of the right length: 557 here and 559 below.
    std::vector<uint8_t> shorter(hello.begin(), hello.end() - 1);
    std::vector<uint8_t> longer = hello;
    longer.push_back(0);
    EXPECT_EQ(verify(shorter), netresult_refused);
    EXPECT_EQ(verify(longer), netresult_refused);

    // Versions 32 and 47 pass while 31 and 48 do not, which marks both ends of the accepted range.
    // Bit 0 of the flags must be set: 0 and 2 are refused, and further bits beside it do no harm.
    struct {
        uint32_t version;
        uint32_t flags;
        int32_t expect;
    } cases[] = {
        {31, 1, netresult_refused}, {32, 1, netresult_ok},      {47, 1, netresult_ok},
        {48, 1, netresult_refused}, {32, 0, netresult_refused}, {32, 2, netresult_refused},
        {32, 0xFFFFFFFF, netresult_ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify(craft(c.version, c.flags)), c.expect) << c.version << " " << c.flags;
}

TEST_F(hello_records, identity_block_must_recover_to_exactly_72_bytes)
{
    std::vector<uint8_t> hello = build(netcrypto_bound);
    EVP_PKEY* pub = netcrypto_rsa_public_from_der(hello.data() + 288, 270);
    uint8_t block[256];
    size_t len = 0;
    ASSERT_EQ(netcrypto_rsa_recover_block(pub, block, sizeof block, &len, hello.data() + 32, 256), netresult_ok);
    netcrypto_rsa_free(&pub);
    // The same good identity with a byte cut off or one added.
    EXPECT_EQ(verify(craft(block, 71)), netresult_refused);
    block[72] = 0;
    EXPECT_EQ(verify(craft(block, 73)), netresult_refused);
    // The control case: the same bytes signed again at their proper length pass, so the two
    // refusals above come from the length alone.
    EXPECT_EQ(verify(craft(block, 72)), netresult_ok);
}

TEST_F(hello_records, bad_signature_key_or_network_key_is_refused)
{
    std::vector<uint8_t> hello = build(netcrypto_bound);
    std::vector<uint8_t> bad_sig = hello;
    // Offset 100 lies inside the signature, which covers bytes 32 to 287.
    bad_sig[100] ^= 0x01;
    EXPECT_EQ(verify(bad_sig), netresult_refused);

    std::vector<uint8_t> bad_der = hello;
    // A DER key opens with the SEQUENCE tag 0x30; 0x31 is the tag of a SET, so the key no longer
    // parses.
    bad_der[288] = 0x31;
    EXPECT_EQ(verify(bad_der), netresult_refused);

    // Another node's key in place of the signer's.
    EVP_PKEY* other = crypto_fixture::load_pem(crypto_fixture::receiver_key_pem);
    std::vector<uint8_t> swapped = hello;
    size_t der_len = 0;
    // This key is well formed and fills the same 270 bytes, so the refusal must come from the
    // signature not matching it.
    ASSERT_EQ(netcrypto_rsa_public_der(other, swapped.data() + 288, 270, &der_len), netresult_ok);
    netcrypto_rsa_free(&other);
    EXPECT_EQ(verify(swapped), netresult_refused);

    // A node of another deployment, or one claiming another address.
    receiver_.network_key[0] ^= 0x80;
    EXPECT_EQ(verify(hello), netresult_refused);
    // The receiver is put back before the address changes, so that the next refusal has only the
    // address as its cause.
    receiver_ = crypto_fixture::receiver();
    source_ = netaddr4_make(10, 77, 0, 3, 50002);
    EXPECT_EQ(verify(hello), netresult_refused);
    source_ = crypto_fixture::sender_address();
    // With everything restored the untouched record passes, which shows that the record itself was
    // never at fault.
    EXPECT_EQ(verify(hello), netresult_ok);
}

TEST_F(hello_records, own_hello_coming_back_answers_1)
{
    // Own keyed endpoint id: the node hears its own broadcast hello.
    std::vector<uint8_t> hello = build(netcrypto_bound);
    std::memcpy(receiver_.own_keyed_endpoint_id, crypto_fixture::sender(netcrypto_bound).keyed_endpoint_id, 32);
    EXPECT_EQ(verify(hello), netresult_no);

    // Records from the own address are ignored before any RSA work when asked.
    receiver_ = crypto_fixture::receiver();
    source_ = netaddr4_make(10, 77, 0, 1, 40000);
    std::vector<uint8_t> garbage(NETPROTO_HELLO_SIZE, 0);
    EXPECT_EQ(verify(garbage), netresult_no);
    receiver_.ignore_own_address = false;
    // Same bytes and same source as before; only the setting differs, so the earlier answer came
    // from the address and not from the content.
    EXPECT_EQ(verify(garbage), netresult_refused);
    receiver_.ignore_own_address = true;
    source_ = netaddr4{0, 0};
    EXPECT_EQ(verify(garbage), netresult_refused) << "0.0.0.0:0 is never own";
}

TEST_F(hello_records, builder_accepts_rsa_2048_private_keys_only)
{
    netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
    std::vector<uint8_t> out(2048, 0xAA);
    // Starts at a value other than 0, so the zero expected below must have been written by the
    // builder.
    size_t len = 99;
    // A 3072-bit key's signature block would run over the key and past 558.
    EVP_PKEY* big = crypto_fixture::load_pem(crypto_fixture::rsa3072_key_pem);
    ASSERT_NE(big, nullptr);
    // A 3072-bit signature takes 384 bytes and would end at 32 + 384 = 416, well past 288. The
    // output has ample room, so the refusal is not about capacity.
    EXPECT_EQ(netcrypto_hello_build(big, &s, out.data(), out.size(), &len), netresult_refused);
    EXPECT_EQ(len, 0u);
    for (size_t i = 0; i < NETPROTO_HELLO_SIZE; ++i)
        ASSERT_EQ(out[i], 0) << "cleared, at " << i;
    EXPECT_EQ(out[NETPROTO_HELLO_SIZE], 0xAA) << "nothing beyond the record";
    netcrypto_rsa_free(&big);

    uint8_t der[300];
    size_t der_len = 0;
    ASSERT_EQ(netcrypto_rsa_public_der(sender_key_, der, sizeof der, &der_len), netresult_ok);
    // Made from the suite's own key, so its size is right and only the private half is lacking.
    EVP_PKEY* pub = netcrypto_rsa_public_from_der(der, der_len);
    EXPECT_EQ(netcrypto_hello_build(pub, &s, out.data(), out.size(), &len), netresult_refused) << "no private half";
    netcrypto_rsa_free(&pub);
}

TEST_F(hello_records, bad_arguments_answer_a_status)
{
    netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
    uint8_t out[NETPROTO_HELLO_SIZE];
    size_t len = 0;
    EXPECT_EQ(netcrypto_hello_build(nullptr, &s, out, sizeof out, &len), netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_build(sender_key_, nullptr, out, sizeof out, &len), netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_build(sender_key_, &s, nullptr, sizeof out, &len), netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_build(sender_key_, &s, out, sizeof out, nullptr), netresult_bad_argument);
    // One byte less than a record needs counts as the caller's mistake, not as a refusal.
    EXPECT_EQ(netcrypto_hello_build(sender_key_, &s, out, 557, &len), netresult_bad_argument);

    netcrypto_hello_view view;
    EXPECT_EQ(netcrypto_hello_verify(nullptr, netcrypto_bound, &source_, out, 558, &view), netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_verify(&receiver_, netcrypto_bound, nullptr, out, 558, &view), netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_verify(&receiver_, netcrypto_bound, &source_, nullptr, 558, &view),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_verify(&receiver_, netcrypto_bound, &source_, out, 558, nullptr),
              netresult_bad_argument);
    EXPECT_EQ(netcrypto_hello_verify(&receiver_, static_cast<netcrypto_variant_e>(7), &source_, out, 558, &view),
              netresult_bad_argument);
    netcrypto_identity id;
    // A wrong block length is refused like any bad record, whereas a null pointer is a bad
    // argument.
    EXPECT_EQ(netcrypto_identity_decode(out, 71, &id), netresult_refused);
    EXPECT_EQ(netcrypto_identity_decode(nullptr, 72, &id), netresult_bad_argument);
    EXPECT_EQ(netcrypto_identity_encode(nullptr, out), netresult_bad_argument);
    // There is no status to compare; the call only has to return when given null.
    netcrypto_hello_view_clear(nullptr);
}
