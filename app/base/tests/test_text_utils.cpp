/*
 * Checks the text helpers against exact expected results, most of them in tables of one input and
 * one answer per row. The loops use EXPECT, so a failing row is reported and the rows after it
 * still run. Inputs that hold zero bytes are built with an explicit length, because a plain
 * literal would end at the first zero. The locale test changes a setting of the whole process and
 * puts it back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_utils.h"

namespace {

// Pads the given bytes with zeros to the 32 that id_to_text may read. The copy does not check its
// room, so head must hold at most 32 bytes.
std::vector<uint8_t> raw_name(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> id(32, 0);
    std::copy(head.begin(), head.end(), id.begin());
    return id;
}

TEST(IdToText, PrintableFormOfRawNames)
{
    std::vector<uint8_t> alice = raw_name({'A', 'l', 'i', 'c', 'e'});
    std::vector<uint8_t> control = raw_name({0x41, 0x0A, 0x42});
    // No zero byte anywhere, so only the limit of 32 can stop the reading; the "y" in the last
    // place shows that byte 31 is still included.
    std::vector<uint8_t> full(32, 'x');
    full[31] = 'y';
    // Puts both edges of the printable range side by side: 31 and 127 become "?", while 32 (the
    // blank) and 126 ("~") stay.
    std::vector<uint8_t> high = raw_name({'a', 127, 'b', 255, 'c', 128, 31, 32, 126});
    std::vector<uint8_t> after_zero = raw_name({'a', 0, 'b'});

    struct Case {
        const char* what;
        const uint8_t* id;
        std::string expect;
    } cases[] = {
        {"word and zeros", alice.data(), "Alice"},
        {"control byte", control.data(), "A?B"},
        {"null pointer", nullptr, ""},
        {"32 bytes without a zero", full.data(), std::string(31, 'x') + "y"},
        {"127 and bytes above", high.data(), "a?b?c?? ~"},
        {"text ends at the first zero", after_zero.data(), "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(id_to_text(c.id), c.expect) << c.what;
}

TEST(BytesToHex, UpperCaseTwoDigitsPerByte)
{
    // Counts from 0 to 31 so that a swapped or skipped byte shows in the text, and leaves out the
    // length to cover the default of 32.
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(bytes_to_hex(bytes), "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    // 0xA0 and 0x0B have a zero half each, which must still give a digit: "A0" and "0B", not "A"
    // or "B".
    const uint8_t edge[] = {0xFF, 0xA0, 0x0B};
    EXPECT_EQ(bytes_to_hex(edge, 3), "FFA00B");
    EXPECT_EQ(bytes_to_hex(nullptr), "");
}

TEST(SplitString, PiecesBetweenSeparators)
{
    using V = std::vector<std::string>;
    // The four dashes in "x--y----z" are two separators in a row, hence one empty piece between
    // "y" and "z".
    struct Case {
        std::string text, separator;
        V expect;
    } cases[] = {
        {"a::b:", ":", {"a", "", "b", ""}},
        {"", ":", {""}},
        {"no separator", ",", {"no separator"}},
        {":lead", ":", {"", "lead"}},
        {"x--y----z", "--", {"x", "y", "", "z"}},
        {"www.example.com/file/d/ID/view", "/", {"www.example.com", "file", "d", "ID", "view"}},
        // An empty separator would match at the same place for ever.
        {"a:b", "", {"a:b"}},
        {"", "", {""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_string(c.text, c.separator), c.expect) << '"' << c.text << "\" at \"" << c.separator << '"';
}

TEST(ToLowerCopy, FoldsAsciiLettersOnlyWhateverTheLocale)
{
    // "@", "[", "`" and "{" are the direct neighbours of the two letter ranges, so a comparison
    // that is off by one would change them. The last bytes are a two-byte letter and a lone 0xFF,
    // which must pass as they are.
    const std::string text = "AZaz09@[`{ Straße ÀÉÎ İ \xC3\x80\xFF";
    const std::string expect = "azaz09@[`{ straße ÀÉÎ İ \xC3\x80\xFF";
    // The fold must not follow the locale, so the same answer is expected under both. setlocale
    // returns null for a locale the system lacks, which ends the test here.
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
        EXPECT_EQ(to_lower_copy(text), expect) << locale;
    }
    std::setlocale(LC_ALL, "C");
}

TEST(IsValidNameText, LengthAndAlphabet)
{
    // Apart from the rows about length, the refused texts are 6 to 32 bytes long, so the alphabet
    // alone refuses them. The row with a zero byte passes its length of 6, as a bare literal would
    // shrink to "abc" and fail for being short.
    struct Case {
        std::string text;
        bool expect;
    } cases[] = {
        {"abcde", false},
        {"abc de", true},
        {"abc%de", false},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"Linux box1", true},
        {"caf\xC3\xA9 bar", false},
        {std::string("abc\0de", 6), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_name_text(c.text), c.expect) << '"' << c.text << '"';

    // Every character of the alphabet passes, in a name of six of it.
    ASSERT_EQ(display_name_alphabet.size(), 87u);
    // Six is the shortest allowed length, so the result depends on the character alone.
    for (char ch : display_name_alphabet)
        EXPECT_TRUE(is_valid_name_text(std::string(6, ch))) << '"' << ch << '"';
    // And every other byte fails.
    int others = 0;
    // "abcde" holds allowed characters only and is one byte too short; the added byte makes the
    // length valid and is the only one that can fail.
    for (int b = 0; b < 256; ++b) {
        if (display_name_alphabet.find(static_cast<char>(b)) != std::string_view::npos)
            continue;
        ++others;
        EXPECT_FALSE(is_valid_name_text("abcde" + std::string(1, static_cast<char>(b)))) << b;
    }
    // Together with the size of 87 this shows that the alphabet repeats no character: a duplicate
    // would leave more than 169 bytes outside it.
    EXPECT_EQ(others, 256 - 87);
}

TEST(ComposeUserAgent, CommentsInParentheses)
{
    struct Case {
        std::string a, b, c, expect;
    } cases[] = {
        {"", "", "", "prod/1.2"},
        {"x", "", "", "prod/1.2 (x)"},
        {"", "y", "", "prod/1.2 (; y)"},
        {"x", "y", "z", "prod/1.2 (x; y; z)"},
        {"x", "", "z", "prod/1.2 (x; z)"},
        {"", "", "z", "prod/1.2 (; z)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compose_user_agent("prod", "1.2", c.a, c.b, c.c), c.expect);
}

TEST(StripUrlScheme, OneHttpPrefixAtMost)
{
    struct Case {
        std::string url, expect;
    } cases[] = {
        {"https://drive.example/file/d/1/view", "drive.example/file/d/1/view"},
        {"http://a.example/x", "a.example/x"},
        {"ftp://a.example/", "ftp://a.example/"},
        {"http://https://a", "https://a"},
        {"HTTP://a", "HTTP://a"},
        {"a.example/http://", "a.example/http://"},
        {"https:/", "https:/"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip_url_scheme(c.url), c.expect) << c.url;
}

TEST(Utf8ToWide, ConvertsAndReplacesBadBytes)
{
    // The bad sequences expect one U+FFFD for each byte, not one for each sequence: the two bytes
    // of the cut sequence give two units. The literals "a\xFF" and "b" are split because a
    // hexadecimal escape would take the "b" as another digit.
    struct Case {
        const char* what;
        std::string text;
        std::u16string expect;
    } cases[] = {
        {"empty", "", u""},
        {"ascii", "abc", u"abc"},
        {"e acute", "\xC3\xA9", u"\u00E9"},
        {"emoji", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"stray byte", "a\xFF" "b", u"a\xFFFD" "b"},
        {"cut sequence", "a\xE2\x82", u"a\xFFFD\xFFFD"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"zero byte kept", std::string("a\0\xC3\xA9", 4), std::u16string(u"a\0\u00E9", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_to_wide(c.text), c.expect) << c.what;
}

TEST(HexToNumber, ReadsLeadingHexDigits)
{
    // Twenty zeros before "abc" show that the value decides about overflow, not the number of
    // digits. Sixteen "f" are the largest number that fits; "1" with sixteen zeros is 2^64 and
    // gives the same result by saturation.
    struct Case {
        std::string text;
        uint64_t expect;
    } cases[] = {
        {"ff", 255},
        {"FF", 255},
        {"  1A", 26},
        {"\t\n1a", 26},
        {"ffz", 255},
        {"zz", 0},
        {"", 0},
        {"   ", 0},
        {"-1", 0},
        {"+1", 0},
        {"0x1A", 0},
        {"8000000000000000", 0x8000000000000000ull},
        {"ffffffffffffffff", 0xffffffffffffffffull},
        {"00000000000000000000abc", 0xabc},
        {"10000000000000000", 0xffffffffffffffffull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex_to_number(c.text), c.expect) << '"' << c.text << '"';
}

}  // namespace
