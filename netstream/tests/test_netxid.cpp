/*
 * Checks the 32-byte name type and the status codes against fixed values. The name tests fill raw
 * bytes, through a builder or by hand, and then compare either those bytes or the printable and
 * hex forms derived from them. Code that writes `raw` by hand has to call netxid_normalize before
 * it reads the derived forms. The last test pins the status numbers and the rule that a status is
 * a failure exactly when it is negative.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

TEST(netxid, format_keeps_first_32_characters_and_derives_forms)
{
    netxid x;
    netxid_format(&x, "%s", "0123456789abcdefghijklmnopqrstuvwxyzABCD");
    EXPECT_EQ(0, std::memcmp(x.raw, "0123456789abcdefghijklmnopqrstuv", 32));
    EXPECT_EQ(std::string(x.printable), "0123456789abcdefghijklmnopqrstuv");
    EXPECT_EQ(std::strlen(x.hex), 64u);
    // Stepping by two keeps each pair on one byte: none of the 32 kept characters is NUL, so no
    // byte may print as 00.
    for (int i = 0; i < 64; i += 2)
        EXPECT_FALSE(x.hex[i] == '0' && x.hex[i + 1] == '0') << "no 00 pair at " << i;
}

TEST(netxid, printable_masks_control_and_high_bytes)
{
    netxid x{};
    x.raw[0] = 'a';
    x.raw[1] = 0x7F;
    x.raw[2] = 0x1B;
    x.raw[3] = 0xFF;
    x.raw[5] = 'z';
    netxid_normalize(&x);
    EXPECT_STREQ(x.printable, "a???");
    // Byte 4 is zero and stays NUL in the printable form, which ends the string after four
    // characters, yet position 5 is still filled in.
    EXPECT_EQ(x.printable[5], 'z');
    EXPECT_EQ(std::string(x.hex), "617F1BFF007A" + std::string(52, '0'));
    EXPECT_EQ(netxid_normalize(nullptr), nullptr);
}

TEST(netxid, from_u64_is_big_endian)
{
    netxid x;
    netxid_from_u64(&x, 1);
    uint8_t expect[32] = {};
    expect[7] = 1;
    EXPECT_EQ(0, std::memcmp(x.raw, expect, 32));
    EXPECT_EQ(std::string(x.hex), std::string(15, '0') + "1" + std::string(48, '0'));
    netxid_from_u64(&x, 0x0102030405060708ull);
    EXPECT_EQ(x.raw[0], 1);
    EXPECT_EQ(x.raw[7], 8);
}

TEST(netxid, hex_round_trip_and_odd_digits)
{
    // A leftover odd digit becomes the low half of its byte, so "ABC" ends in 0x0C, and a pair
    // that is not hex gives 0 without stopping the digits after it.
    struct {
        const char* text;
        uint8_t b0, b1, b2;
    } cases[] = {
        {"ABC", 0xAB, 0x0C, 0x00},
        {"abcd", 0xAB, 0xCD, 0x00},
        {"zz12", 0x00, 0x12, 0x00},
        {"", 0x00, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        uint8_t raw[32];
        // The 0x55 fill shows that the conversion writes the whole output: raw[31] must come back
        // 0 even when the text covers two bytes.
        std::memset(raw, 0x55, sizeof raw);
        netxid_from_hex(raw, c.text);
        EXPECT_EQ(raw[0], c.b0) << c.text;
        EXPECT_EQ(raw[1], c.b1) << c.text;
        EXPECT_EQ(raw[2], c.b2) << c.text;
        EXPECT_EQ(raw[31], 0) << c.text;
    }
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i)
        raw[i] = static_cast<uint8_t>(i * 7 + 1);
    char text[68];
    netxid_to_hex(raw, text, sizeof text);
    uint8_t back[32];
    netxid_from_hex(back, text);
    EXPECT_EQ(0, std::memcmp(raw, back, 32));
    char small[9];
    // Nine bytes hold eight digits and the NUL, so output stops after four bytes: 1, 8, 15 and 22
    // print as 01080F16.
    netxid_to_hex(raw, small, sizeof small);
    EXPECT_EQ(std::strlen(small), 8u);
    EXPECT_STREQ(small, "01080F16");
}

TEST(netxid, parse_hex_field)
{
    netxid x;
    netxid_format(&x, "p2p.bnd.%08X.chnl", 26u);
    uint64_t v = 0;
    // "p2p.bnd." fills bytes 0 to 7, so the eight digits 0000001A start at 8 and read back as 26.
    EXPECT_EQ(netxid_parse_hex_field(&v, x.raw, 8, 8), 0);
    EXPECT_EQ(v, 26u);
    EXPECT_EQ(netxid_parse_hex_field(&v, x.raw, 30, 4), -1);
    EXPECT_EQ(netxid_parse_hex_field(&v, x.raw, 33, 0), -1);
    EXPECT_EQ(netxid_parse_hex_field(&v, x.raw, 22, 4), -1) << "field starting at NUL";
}

TEST(netxid, compare_str_xor_reverse)
{
    netxid x;
    netxid_format(&x, "ops.seq.");
    EXPECT_EQ(netxid_compare_str(x.raw, "ops.seq."), 0);
    EXPECT_NE(netxid_compare_str(x.raw, "ops.seq"), 0);
    EXPECT_EQ(netxid_compare_str(x.raw, std::string(33, 'o').c_str()), -1);

    uint8_t a[32], b[32];
    for (int i = 0; i < 32; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = 0xFF;
    }
    // The result lands in the first argument: a[31] is 0x1F ^ 0xFF = 0xE0, which the reversal then
    // moves to a[0].
    netxid_xor(a, b);
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[31], 0xFF - 31);
    netxid_reverse(a);
    EXPECT_EQ(a[0], 0xFF - 31);
    EXPECT_EQ(a[31], 0xFF);

    // A missing name sorts first and is no name.
    EXPECT_LT(netxid_compare(nullptr, x.raw), 0);
    EXPECT_GT(netxid_compare(x.raw, nullptr), 0);
    EXPECT_EQ(netxid_compare(nullptr, nullptr), 0);
    EXPECT_TRUE(netxid_is_empty(nullptr));
    EXPECT_FALSE(netxid_is_empty(x.raw));
}

TEST(netresult, status_table)
{
    struct {
        netresult_e code;
        int32_t value;
    } table[] = {
        {netresult_ok, 0},          {netresult_no, 1},           {netresult_exists, 2},
        {netresult_nothing_now, 3}, {netresult_not_mine, 4},     {netresult_again, 5},
        {netresult_failed, -1},     {netresult_already, -79},    {netresult_duplicate, -81},
        {netresult_no_resource, -82}, {netresult_mismatch, -83}, {netresult_missing, -84},
        {netresult_unsupported, -85}, {netresult_no_space, -89}, {netresult_old_peer, -90},
        {netresult_bad_argument, -91}, {netresult_busy, -92},    {netresult_deleted, -99},
        {netresult_refused, -100},
    };
    for (const auto& row : table) {
        EXPECT_EQ(static_cast<int32_t>(row.code), row.value);
        EXPECT_EQ(netresult_failed_p(row.code), row.value < 0);
    }
}
