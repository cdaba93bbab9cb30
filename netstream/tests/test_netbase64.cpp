/*
 * Checks the base64 encoder and decoder against fixed pairs, round trips and wrong arguments. The
 * encode() and decode() helpers copy each result into a string and release the buffer with
 * netmem_free, as the caller owns what the codec returns. Both also check the zero byte behind the
 * result, which the reported length leaves out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/netbase64.h"
#include "runtime/netmem.h"

namespace {

std::string encode(const std::string& bytes)
{
    // Starts at a wrong value, so a length the encoder fails to write shows up in the comparison.
    size_t len = 99;
    char* text = netbase64_encode(bytes.data(), bytes.size(), &len);
    EXPECT_NE(text, nullptr);
    if (!text)
        return "<none>";
    EXPECT_EQ(text[len], '\0');
    std::string s(text, len);
    void* p = text;
    netmem_free(&p);
    return s;
}

std::string decode(const std::string& text)
{
    size_t len = 99;
    uint8_t* bytes = netbase64_decode(text.data(), text.size(), &len);
    EXPECT_NE(bytes, nullptr);
    if (!bytes)
        return "<none>";
    EXPECT_EQ(bytes[len], 0) << "the byte after the decoded ones is zero";
    std::string s(reinterpret_cast<char*>(bytes), len);
    void* p = bytes;
    netmem_free(&p);
    return s;
}

} // namespace

TEST(netbase64, encode_pads_the_last_group)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    // The last row reaches both symbols beyond letters and digits: FB FF BF splits into the
    // six-bit values 62, 63, 62, 63.
    for (const auto& c : cases)
        EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(netbase64, decode_padded_unpadded_and_url_safe)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},          // four characters ending in "==": one byte
        {"Zm8=", "fo"},         // one "=": two bytes
        {"Zm8", "fo"},          // three characters, no padding: two bytes
        {"Zg", "f"},            // two characters: one byte
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"-_-_", std::string("\xfb\xff\xbf", 3)}, // URL-safe
        {".,.,", std::string("\xfb\xff\xbf", 3)}, // legacy
        {"Z", std::string(1, '\x64')},          // a lone last character: one byte
        {"Zm9vZ", std::string("foo\x64", 4)},
        {"Z!==", std::string(1, '\x64')},       // other characters count as 0
        {"Zm=v", std::string("f\x60\x2f", 3)},  // '=' inside an unpadded group is 0
    };
    // A lone "Z" is 25, and 25 << 2 = 0x64. In "Zm=v" the values 25, 38, 0, 47 give 0x66, 0x60,
    // 0x2F, so '=' ends the data only at the end of the text.
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out) << "'" << c.in << "'";
}

TEST(netbase64, round_trip_of_every_length_and_byte)
{
    std::string bytes;
    // 31 is odd, so the first 256 values modulo 256 are all different and every byte value occurs.
    for (int i = 0; i < 300; ++i)
        bytes += char(i * 31 + 7);
    // Lengths 0 to 16 go one by one to meet each remainder modulo 3 several times; then steps of
    // 37 lead up to 275.
    for (size_t n = 0; n <= bytes.size(); n += (n < 16 ? 1 : 37)) {
        std::string b = bytes.substr(0, n);
        std::string text = encode(b);
        // Each started group of three bytes takes four characters: n = 4 gives 4 * (6 / 3) = 8.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(decode(text), b) << n;
        // Dropping the padding decodes to the same bytes.
        std::string bare = text.substr(0, text.find('='));
        // For a multiple of 3 there is no '='; find gives npos and the whole text is decoded
        // again.
        EXPECT_EQ(decode(bare), b) << n;
    }
}

TEST(netbase64, bad_arguments_give_none)
{
    size_t len = 7;
    EXPECT_EQ(netbase64_encode(nullptr, 3, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(netbase64_encode("abc", 3, nullptr), nullptr);
    len = 7;
    EXPECT_EQ(netbase64_decode(nullptr, 4, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(netbase64_decode("Zg==", 4, nullptr), nullptr);
    // A length whose text could not be represented.
    len = 7;
    // The text would need about a third more than SIZE_MAX, so this must be turned down before the
    // one-byte input is read.
    EXPECT_EQ(netbase64_encode("x", SIZE_MAX, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // Empty input with no pointer is fine.
    uint8_t* empty = netbase64_decode(nullptr, 0, &len);
    // Even an empty result is a real buffer that has to be freed, which keeps null free to mean
    // failure.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(len, 0u);
    void* p = empty;
    netmem_free(&p);
}
