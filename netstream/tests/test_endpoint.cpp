/*
 * Pins the identifiers that nodes derive from an address, an instance id and the network key,
 * mostly against fixed bytes. An endpoint id embeds one of 32 tags and comes in a plain and a
 * keyed form; matching starts from the keyed form and recovers the plain id and its tag. A node
 * group id depends on the address alone, and announces are checked against it. The tag index is
 * state shared by all tests in the process, so a test that expects a particular tag sets the index
 * first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "net/endpoint.h"
#include "net/protocol_constants.h"
#include "netcrypto/crypto.h"
#include "tests/crypto_fixture.h"

namespace {

// Upper case, because the results are compared as text with the pinned strings and with netxid's
// own hex field. 0xC3 gives "C3": 0xC3 >> 4 is 12 and 0xC3 & 15 is 3.
std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string sha256_hex(const uint8_t* p, size_t n)
{
    uint8_t d[32];
    const netcrypto_chunk c[] = {{p, n}};
    netcrypto_sha256(d, c, 1);
    return hex(d, 32);
}

// The pinned ids below were computed from these fixture values, so changing either one in the
// fixture invalidates them.
const uint8_t* key() { return crypto_fixture::network_key; }
const uint8_t* instance() { return crypto_fixture::sender_instance; }

} // namespace

// The fixed tables travel into every identifier: a changed byte splits the
// network, so their digests are pinned here (values computed independently).
TEST(protocol_constants, tables_keep_their_bytes)
{
    // The two 4096-byte tables are pinned by digest, the short constants after them byte for byte,
    // so a failure there shows the differing bytes directly.
    EXPECT_EQ(sha256_hex(netproto_key_salt_table.data(), 4096),
              "7C24FF13F248297C04E4133761E31520A2E9B69B4A90A1734A21F8BC17176DE8");
    EXPECT_EQ(sha256_hex(netproto_group_salt_table.data(), 4096),
              "BBD466C9092928A3B84975499D9A2E1A6E08E4F832C784B2377F84A39AD84379");
    EXPECT_EQ(hex(netproto_identity_mask, 32), "5C1E93A07B2D48F6E0A9C37B14D86F25A3B09E7C61D4F852B7E03A9C5D16F48E");
    EXPECT_EQ(hex(netproto_key_mask, 32), "A4F7128C3E9B60D5F1C27A83E46B09D2C58E1F3A70B92D64E8A13C5F97B02E6D");
    EXPECT_EQ(hex(netproto_group_constant, 16), "7E3A91C45B08D2F6A1E47C39B5D0826F");
    // A set drops duplicates, so two equal tags among the 32 would leave 31 entries or fewer.
    std::set<std::string> tags;
    for (const auto& t : netproto_endpoint_tags)
        tags.insert(hex(t, 6));
    EXPECT_EQ(tags.size(), 32u) << "every tag must differ, or two tags make one id";
}

TEST(endpoint_id, layout_holds_address_port_tag_constant_and_folded_instance)
{
    netaddr4 a = crypto_fixture::sender_address(); // 10.77.0.2:50002
    uint8_t raw[32];
    ASSERT_EQ(netcrypto_endpoint_id_raw(&a, instance(), 5, raw), netresult_ok);
    EXPECT_EQ(hex(raw, 32), "0A4D0002C352" "6F81CBFA0DE6" "3F033E2E" "70707070707070707070707070707010");

    // netcrypto_endpoint_id takes no tag argument but draws one from the shared index. Setting it
    // to 5 makes the result comparable with the raw id built above.
    netcrypto_tag_index_set(5);
    netxid id, keyed;
    ASSERT_EQ(netcrypto_endpoint_id(&a, instance(), key(), &id, &keyed), netresult_ok);
    EXPECT_EQ(0, std::memcmp(id.raw, raw, 32));
    EXPECT_EQ(std::string(id.hex), hex(raw, 32)) << "normalised";
    // SHA-256 of the endpoint id and the network key, as computed elsewhere.
    EXPECT_EQ(std::string(keyed.hex), "570F36E81FE52775E40B19427AAAA44E15F4C93B8DA28B9507FD89A6046D752E");
}

TEST(endpoint_id, successive_draws_change_only_the_tag)
{
    netaddr4 a = netaddr4_make(192, 168, 1, 20, 61000);
    // Starts at the last tag, so that the second draw has to wrap around.
    netcrypto_tag_index_set(31);
    netxid first, second;
    // A null key is accepted as long as no keyed id is asked for; endpoint_bad_input covers the
    // refused combination.
    ASSERT_EQ(netcrypto_endpoint_id(&a, instance(), nullptr, &first, nullptr), netresult_ok);
    ASSERT_EQ(netcrypto_endpoint_id(&a, instance(), nullptr, &second, nullptr), netresult_ok);
    EXPECT_EQ(0, std::memcmp(first.raw + 6, netproto_endpoint_tags[31], 6));
    EXPECT_EQ(0, std::memcmp(second.raw + 6, netproto_endpoint_tags[0], 6)) << "31 wraps to 0";
    EXPECT_EQ(0, std::memcmp(first.raw, second.raw, 6));
    EXPECT_EQ(0, std::memcmp(first.raw + 12, second.raw + 12, 20));
    EXPECT_NE(0, std::memcmp(first.raw + 6, second.raw + 6, 6));
    // A hundred draws go round the 32 tags three times, so the bound is tested across several
    // wraps. The index subscripts a 32-entry table.
    for (int i = 0; i < 100; ++i)
        ASSERT_LT(netcrypto_tag_index_draw(), 32u);
}

TEST(endpoint_id, instance_with_equal_halves_folds_to_zero)
{
    // Both halves get the bytes 0x40 to 0x4F, so folding one onto the other cancels them and bytes
    // 16 to 31 of the id come out zero.
    uint8_t inst[32];
    for (int i = 0; i < 16; ++i)
        inst[i] = inst[16 + i] = static_cast<uint8_t>(0x40 + i);
    netaddr4 a = netaddr4_make(10, 0, 0, 1, 1024);
    uint8_t raw[32];
    ASSERT_EQ(netcrypto_endpoint_id_raw(&a, inst, 0, raw), netresult_ok);
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(raw[i], 0) << i;
}

TEST(endpoint_id, match_finds_any_drawn_tag_for_the_same_endpoint_and_key)
{
    netaddr4 a = netaddr4_make(10, 1, 2, 3, 45000);
    // The first, a middle and the last tag: a search that stopped one short would still find 0 and
    // 17 but miss 31.
    for (uint32_t t : {0u, 17u, 31u}) {
        netcrypto_tag_index_set(t);
        netxid id, keyed, found;
        ASSERT_EQ(netcrypto_endpoint_id(&a, instance(), key(), &id, &keyed), netresult_ok);
        uint8_t tag[6];
        // The matcher is not told the tag. It has to find which one yields the given keyed id,
        // then hands back the plain id and the tag's six bytes.
        ASSERT_EQ(netcrypto_match_endpoint_id(&a, key(), keyed.raw, instance(), &found, tag), netresult_ok);
        EXPECT_EQ(0, std::memcmp(found.raw, id.raw, 32));
        EXPECT_EQ(0, std::memcmp(tag, netproto_endpoint_tags[t], 6));
    }
}

TEST(endpoint_id, match_refuses_another_key_address_or_instance)
{
    netaddr4 a = netaddr4_make(10, 1, 2, 3, 45000);
    netxid id, keyed, found;
    // No tag is set here, because the refusals below must hold for whichever one the shared index
    // gives. Each check then changes a single input and keeps the others right.
    ASSERT_EQ(netcrypto_endpoint_id(&a, instance(), key(), &id, &keyed), netresult_ok);

    uint8_t other_key[32];
    std::memcpy(other_key, key(), 32);
    // Flips one bit in the last key byte, which shows that the key counts to its end.
    other_key[31] ^= 1;
    EXPECT_EQ(netcrypto_match_endpoint_id(&a, other_key, keyed.raw, instance(), &found, nullptr), netresult_refused);
    netaddr4 other_port = netaddr4_make(10, 1, 2, 3, 45001);
    EXPECT_EQ(netcrypto_match_endpoint_id(&other_port, key(), keyed.raw, instance(), &found, nullptr),
              netresult_refused);
    EXPECT_EQ(netcrypto_match_endpoint_id(&a, key(), keyed.raw, crypto_fixture::receiver_instance, &found, nullptr),
              netresult_refused);
}

TEST(endpoint_id, anonymous_ids_match_only_the_anonymous_endpoint)
{
    netaddr4 anon = netaddr4_anonymous();
    uint8_t record[6];
    netaddr4_record(&anon, record);
    EXPECT_EQ(hex(record, 6), "FFFFFFFFFFFF");

    netxid id, keyed, found;
    ASSERT_EQ(netcrypto_endpoint_id(&anon, instance(), key(), &id, &keyed), netresult_ok);
    EXPECT_EQ(netcrypto_match_endpoint_id(&anon, key(), keyed.raw, instance(), &found, nullptr), netresult_ok);
    // Against a real address the anonymous id is refused, so whoever matches an anonymous peer has
    // to pass the anonymous address, not the one the packet came from.
    netaddr4 real = netaddr4_make(10, 77, 0, 2, 50002);
    EXPECT_EQ(netcrypto_match_endpoint_id(&real, key(), keyed.raw, instance(), &found, nullptr), netresult_refused);
}

TEST(node_group_id, is_the_salted_hash_of_address_and_port)
{
    netaddr4 a = crypto_fixture::receiver_address(); // 10.77.0.1:50001
    netxid id;
    ASSERT_EQ(netcrypto_node_group_id(&a, &id), netresult_ok);
    // Fixed for this address and port. No tag enters the hash, so the value does not depend on the
    // shared tag index or on test order.
    EXPECT_EQ(std::string(id.hex), "B7F2963F5C5F8613143C237713C72DC6A7D5020264B42200CB68216E79E31963");

    netxid again, other;
    netaddr4 next_port = netaddr4_make(10, 77, 0, 1, 50002);
    ASSERT_EQ(netcrypto_node_group_id(&a, &again), netresult_ok);
    ASSERT_EQ(netcrypto_node_group_id(&next_port, &other), netresult_ok);
    EXPECT_EQ(0, std::memcmp(id.raw, again.raw, 32)) << "no tag: the same endpoint, the same id";
    EXPECT_NE(0, std::memcmp(id.raw, other.raw, 32));
}

TEST(announce, is_checked_against_its_source)
{
    netaddr4 src = netaddr4_make(192, 168, 7, 9, 51515);
    netaddr4 elsewhere = netaddr4_make(192, 168, 7, 10, 51515);
    netxid own, theirs;
    ASSERT_EQ(netcrypto_node_group_id(&elsewhere, &own), netresult_ok);
    ASSERT_EQ(netcrypto_node_group_id(&src, &theirs), netresult_ok);
    // The right 32 bytes plus a trailing zero, so in the 33-byte case only the length is wrong.
    // The empty case borrows it as a non-null pointer: length 0 is refused, whereas a null body is
    // a bad argument.
    uint8_t long_body[33] = {};
    std::memcpy(long_body, theirs.raw, 32);

    // The "own announce" row pairs our own id with a source it does not belong to and still
    // expects "no": the own id is recognised ahead of the source mismatch.
    struct {
        const char* what;
        const netaddr4* source;
        const uint8_t* body;
        size_t len;
        int32_t expect;
    } cases[] = {
        {"valid", &src, theirs.raw, 32, netresult_ok},
        {"own announce", &src, own.raw, 32, netresult_no},
        {"another source's id", &elsewhere, theirs.raw, 32, netresult_refused},
        {"31 bytes", &src, theirs.raw, 31, netresult_refused},
        {"33 bytes", &src, long_body, 33, netresult_refused},
        {"empty", &src, long_body, 0, netresult_refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netcrypto_announce_verify(c.source, c.body, c.len, own.raw), c.expect) << c.what;
    // Classifying takes no source address, so an ok here does not say that the id belongs to its
    // sender; that needs verify. With a null own id, as in the next line, the own check is left
    // out.
    EXPECT_EQ(netcrypto_announce_classify(theirs.raw, 32, own.raw), netresult_ok);
    EXPECT_EQ(netcrypto_announce_classify(theirs.raw, 32, nullptr), netresult_ok);
    EXPECT_EQ(netcrypto_announce_classify(own.raw, 32, own.raw), netresult_no);
}

TEST(endpoint_bad_input, nulls_and_out_of_range_tags_answer_a_status)
{
    netaddr4 a = netaddr4_make(10, 0, 0, 1, 1);
    uint8_t raw[32] = {};
    netxid id;
    // 32 is the first index past the table, whose last tag is 31.
    EXPECT_EQ(netcrypto_endpoint_id_raw(&a, instance(), 32, raw), netresult_bad_argument);
    EXPECT_EQ(netcrypto_endpoint_id_raw(nullptr, instance(), 0, raw), netresult_bad_argument);
    EXPECT_EQ(netcrypto_endpoint_id(nullptr, instance(), key(), &id, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_endpoint_id(&a, nullptr, key(), &id, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_endpoint_id(&a, instance(), key(), nullptr, nullptr), netresult_bad_argument);
    // Asks for a keyed id without giving a key, which is an error, unlike leaving out both.
    EXPECT_EQ(netcrypto_endpoint_id(&a, instance(), nullptr, &id, &id), netresult_bad_argument);
    EXPECT_EQ(netcrypto_match_endpoint_id(&a, nullptr, raw, instance(), &id, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_match_endpoint_id(&a, key(), nullptr, instance(), &id, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_match_endpoint_id(&a, key(), raw, instance(), nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_node_group_id(nullptr, &id), netresult_bad_argument);
    EXPECT_EQ(netcrypto_node_group_id(&a, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_announce_classify(nullptr, 32, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_announce_verify(nullptr, raw, 32, nullptr), netresult_bad_argument);
    EXPECT_EQ(netcrypto_announce_verify(&a, nullptr, 32, nullptr), netresult_bad_argument);
    // These two calls return nothing to check; the test passes if they come back without crashing
    // on the null.
    netaddr4_record(nullptr, raw);
    netaddr4_record(&a, nullptr);
}
