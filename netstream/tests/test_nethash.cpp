#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/nethash.h"

namespace {

std::string hash_hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string core_sha256(const std::string& data)
{
    uint8_t d[32];
    EXPECT_EQ(netsha256_digest(data.data(), data.size(), d), netresult_ok);
    return hash_hex(d, 32);
}

std::string openssl_sha256(const void* data, size_t n)
{
    uint8_t d[32];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data, n, d, &len, EVP_sha256(), nullptr), 1);
    return hash_hex(d, 32);
}

// Every digest test runs on the portable compression and on the processor's
// SHA instructions (where the machine has none, both runs are portable).
class netsha256_impl : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { netsha256_force_portable(GetParam()); }
    void TearDown() override { netsha256_force_portable(false); }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(compression, netsha256_impl, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("portable") : std::string("fastest");
                         });

TEST_P(netsha256_impl, public_test_vectors)
{
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits, so padding takes a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_sha256(c.input), c.digest) << "length " << c.input.size();
    EXPECT_EQ(netsha256_accelerated() && GetParam(), false);
}

TEST_P(netsha256_impl, block_edges_match_openssl)
{
    // 55 bytes pad into one final block, 56 to 63 need two, 64 ends exactly
    // on a block; the neighbours of each multiple of 64 are covered too.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    for (size_t n : {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 300}) {
        uint8_t d[32];
        ASSERT_EQ(netsha256_digest(data.data(), n, d), netresult_ok);
        EXPECT_EQ(hash_hex(d, 32), openssl_sha256(data.data(), n)) << "length " << n;
    }
}

TEST_P(netsha256_impl, split_updates_give_the_one_shot_digest)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ (i >> 3));
    const std::string expect = openssl_sha256(data.data(), data.size());
    for (size_t step : {1, 3, 55, 63, 64, 65, 200}) {
        netsha256 ctx;
        ASSERT_EQ(netsha256_init(&ctx), netresult_ok);
        for (size_t off = 0; off < data.size(); off += step)
            ASSERT_EQ(netsha256_update(&ctx, data.data() + off, std::min(step, data.size() - off)), netresult_ok);
        EXPECT_EQ(ctx.bit_count, (data.size() / 64) * 512u) << "step " << step;
        EXPECT_EQ(ctx.fill, data.size() % 64) << "step " << step;
        uint8_t d[32];
        ASSERT_EQ(netsha256_final(&ctx, d), netresult_ok);
        EXPECT_EQ(hash_hex(d, 32), expect) << "step " << step;
    }
}

TEST_P(netsha256_impl, transform_is_the_bare_compression_function)
{
    // "abc" padded by hand into one block: transform from the initial state
    // must give the standard digest, and leave fill and bit_count alone.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    netsha256 ctx;
    netsha256_init(&ctx);
    ASSERT_EQ(netsha256_transform(&ctx, block), netresult_ok);
    EXPECT_EQ(ctx.fill, 0u);
    EXPECT_EQ(ctx.bit_count, 0u);
    EXPECT_EQ(ctx.state[0], 0xba7816bfu);
    EXPECT_EQ(ctx.state[7], 0xf20015adu);
}

TEST(netsha256, bad_arguments_answer_a_status_and_change_nothing)
{
    uint8_t d[32] = {};
    uint8_t block[64] = {};
    netsha256 ctx;
    EXPECT_EQ(netsha256_init(nullptr), netresult_bad_argument);
    EXPECT_EQ(netsha256_update(nullptr, "x", 1), netresult_bad_argument);
    EXPECT_EQ(netsha256_transform(nullptr, block), netresult_bad_argument);
    EXPECT_EQ(netsha256_final(nullptr, d), netresult_bad_argument);
    EXPECT_EQ(netsha256_digest(nullptr, 5, d), netresult_bad_argument);
    EXPECT_EQ(netsha256_digest("x", 1, nullptr), netresult_bad_argument);

    netsha256_init(&ctx);
    netsha256_update(&ctx, "ab", 2);
    EXPECT_EQ(netsha256_update(&ctx, nullptr, 3), netresult_bad_argument);
    EXPECT_EQ(netsha256_update(&ctx, nullptr, 0), netresult_ok);
    EXPECT_EQ(netsha256_transform(&ctx, nullptr), netresult_bad_argument);
    EXPECT_EQ(netsha256_final(&ctx, nullptr), netresult_bad_argument);
    EXPECT_EQ(ctx.fill, 2u);
    netsha256_update(&ctx, "c", 1);
    ASSERT_EQ(netsha256_final(&ctx, d), netresult_ok);
    EXPECT_EQ(hash_hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A context with a fill out of range (never initialised) is refused
    // instead of writing past its block.
    std::memset(&ctx, 0xEE, sizeof ctx);
    EXPECT_EQ(netsha256_update(&ctx, "x", 1), netresult_bad_argument);
    EXPECT_EQ(netsha256_final(&ctx, d), netresult_bad_argument);
}

namespace {

struct codec_record {
    uint8_t bytes[888] = {};

    codec_record(uint32_t direction, uint32_t kind, uint32_t origin, uint32_t in, uint32_t out, int32_t position)
    {
        const uint32_t words[6] = {direction, kind, origin, in, out, static_cast<uint32_t>(position)};
        for (int w = 0; w < 6; ++w)
            for (int b = 0; b < 4; ++b)
                bytes[4 * w + b] = uint8_t(words[w] >> (8 * b));
    }
};

std::string id_hex(const codec_record& r, int32_t prefix)
{
    netxid out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_EQ(netxid_from_sha256(r.bytes, prefix, &out), &out);
    // The rest of the record is cleared and normalised from the digest.
    EXPECT_EQ(std::string(out.hex), netxid_normalize(&out)->hex);
    EXPECT_EQ(out.hex[64], '\0');
    return hash_hex(out.raw, 32);
}

} // namespace

TEST(netxid_from_sha256, hashes_fields_prefix_position_and_name)
{
    codec_record r(1, 1, 2, 0x6D63706C /* 'lpcm' */, 0x7375704F, -1);

    // Prefix -1 and position -1: exactly the 20 field bytes (and the empty name).
    EXPECT_EQ(id_hex(r, -1), openssl_sha256(r.bytes, 20));

    // Prefix 0: four zero bytes in front.
    std::vector<uint8_t> expect(4, 0);
    expect.insert(expect.end(), r.bytes, r.bytes + 20);
    EXPECT_EQ(id_hex(r, 0), openssl_sha256(expect.data(), expect.size()));
    EXPECT_NE(id_hex(r, 0), id_hex(r, -1));

    // Prefix 0x01020304 least significant first, position 3, a codec name.
    codec_record p(1, 1, 2, 0x6D63706C, 0x7375704F, 3);
    std::memcpy(p.bytes + 24, "opusenc", 7);
    expect = {0x04, 0x03, 0x02, 0x01};
    expect.insert(expect.end(), p.bytes, p.bytes + 24);
    expect.insert(expect.end(), p.bytes + 24, p.bytes + 31);
    EXPECT_EQ(id_hex(p, 0x01020304), openssl_sha256(expect.data(), expect.size()));
}

TEST(netxid_from_sha256, name_that_fills_its_field_is_not_read_past)
{
    codec_record r(2, 2, 1, 1, 2, -1);
    std::memset(r.bytes + 24, 'n', 256);
    std::memset(r.bytes + 280, 'd', 256); // the display name that follows
    std::vector<uint8_t> expect(r.bytes, r.bytes + 20);
    expect.insert(expect.end(), r.bytes + 24, r.bytes + 280);
    EXPECT_EQ(id_hex(r, -1), openssl_sha256(expect.data(), expect.size()));
}

TEST(netxid_from_sha256, bad_arguments_give_none)
{
    codec_record r(1, 1, 1, 1, 1, -1);
    netxid out;
    EXPECT_EQ(netxid_from_sha256(nullptr, -1, &out), nullptr);
    EXPECT_EQ(netxid_from_sha256(r.bytes, -1, nullptr), nullptr);
}

TEST(netcrc32, unusual_table_applies_polynomial_on_even_values)
{
    // Seven rounds with 0xEDB88320 on even values, an eighth with 0x12B88320
    // on even values and 0xFF000000 on odd ones.
    struct {
        unsigned index;
        uint32_t entry;
    } entries[] = {{0, 0xD202EF8Du}, {1, 0xA505DF1Bu}, {2, 0x3C0C8EA1u}, {128, 0x3FBA6CADu}, {255, 0xFF000000u}};
    for (const auto& e : entries)
        EXPECT_EQ(netcrc32_table_entry(e.index), e.entry) << "entry " << e.index;
    // Not the common CRC-32 table (whose entry 1 is 0x77073096).
    EXPECT_NE(netcrc32_table_entry(1), 0x77073096u);

    struct {
        uint64_t value;
        uint32_t check;
    } values[] = {
        {0, 0x6522DF69u},
        {1, 0xA988DFF7u},
        {0x0123456789ABCDEFull, 0x443BE247u},
        {0xFFFFFFFFFFFFFFFFull, 0x2144DF1Cu},
        {0x00007F0012345678ull, 0x80F427F5u},
    };
    for (const auto& v : values)
        EXPECT_EQ(netcrc32(v.value), v.check) << std::hex << v.value;
}
