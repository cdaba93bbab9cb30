/*
 * Checks that sample format texts such as "S16LE@48000:2" turn into the right record and print
 * back in one normal form, and that a copied bind descriptor still holds what it was built from.
 * One table drives both directions: each text is parsed, the record is compared with one built by
 * hand, and that same parsed record is then printed. A text that can't be parsed gives an all-zero
 * record, which prints as an empty text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "services/media_records.h"
#include "services/sample_format.h"

namespace {

// Starts from a zeroed record so that whatever isn't assigned here compares equal in same(). An
// order of 0 means that the text named no byte order.
netaudio_format fmt(uint32_t rate, uint8_t channels, uint8_t bits, uint16_t order, char letter)
{
    netaudio_format f{};
    f.rate = rate;
    f.channels = channels;
    f.bits = bits;
    f.order = order;
    f.letter = static_cast<uint8_t>(letter);
    return f;
}

bool same(const netaudio_format& a, const netaudio_format& b)
{
    // Compares whole records, including any padding, so both sides must have been zeroed before
    // their fields were set.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(SampleFormat, TextsParseAndPrint)
{
    const netaudio_format none{};
    // printed may differ from text: "S16@48000:2" parses with order 0 yet prints as S16BE, and
    // "S8LE@8000:1" loses its LE.
    struct Case {
        const char* text;
        netaudio_format parsed;
        const char* printed;
    } cases[] = {
        {"S16LE@48000:2", fmt(48000, 2, 16, NETAUDIO_ORDER_LE, 'S'), "S16LE@48000:2"},
        {"U8@8000:1", fmt(8000, 1, 8, 0, 'U'), "U8@8000:1"},
        {"S16@48000:2", fmt(48000, 2, 16, 0, 'S'), "S16BE@48000:2"},
        {"F32BE@44100:6", fmt(44100, 6, 32, NETAUDIO_ORDER_BE, 'F'), "F32BE@44100:6"},
        // Only the first character names the sample type; text between the
        // parts is skipped.
        {"16LE@48000:2", fmt(48000, 2, 16, NETAUDIO_ORDER_LE, 0), "16LE@48000:2"},
        {"S24 LE, @ 96000 Hz : 2 ch", fmt(96000, 2, 24, NETAUDIO_ORDER_LE, 'S'), "S24LE@96000:2"},
        // 8-bit samples have no byte order to look for.
        {"S8LE@8000:1", fmt(8000, 1, 8, 0, 'S'), "S8@8000:1"},
        // The all-zero cases.
        {"S16LE@48000", none, ""},
        {"S16LE:2", none, ""},
        {"S0LE@48000:2", none, ""},
        {"S16LE@48000:255", none, ""},
        {"S255LE@48000:2", none, ""},
        {"S16LE@4294967295:2", none, ""},
        {"S16LE@:2", none, ""},
        {"S", none, ""},
        {"", none, ""},
        {"SLE@48000:2", none, ""},
    };
    for (const Case& c : cases) {
        netaudio_format f = parse_sample_format(c.text);
        EXPECT_TRUE(same(f, c.parsed)) << c.text << ": " << f.rate << " " << int(f.channels) << " " << int(f.bits)
                                       << " " << f.order << " " << int(f.letter);
        EXPECT_EQ(sample_format_to_text(f), c.printed) << c.text;
    }
}

TEST(MediaRecords, BindDescriptorCopiesItsNames)
{
    uint8_t names[4][32];
    // Each name is 32 equal letters, 'a' to 'd', with no terminator. Swapped arguments or a copy
    // that stops early would show at the positions checked below.
    for (int n = 0; n < 4; ++n)
        std::memset(names[n], 'a' + n, 32);
    ZTMediaBindDescriptor d(names[0], names[1], names[2], names[3], 7, "text");
    ZTMediaBindDescriptor copy = d;
    EXPECT_EQ(copy.channel_name[31], 'a');
    EXPECT_EQ(copy.peer_id[0], 'b');
    EXPECT_EQ(copy.aux_name[5], 'c');
    EXPECT_EQ(copy.sequence_id[17], 'd');
    EXPECT_EQ(copy.kind, 7);
    EXPECT_EQ(copy.text, "text");
}

} // namespace
