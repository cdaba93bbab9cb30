// Stream names, codec tables and the property slots of channel
// descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/binding_names.h"
#include "net/property_slots.h"

namespace {

// Checks the stream name, codec and property slot functions against tables of literal inputs and
// expected results. The name and codec tests work on local records. The slot tests share one
// table, which their fixture initialises before each test. A put takes a selector and a start
// index and returns the index after what it wrote, so puts can be chained, while gets and sets
// find their slots by key. Several tests keep a copy of the table and compare it byte by byte, to
// show that a refused call wrote nothing.
netxid slot_name_of(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}

// The array of five holds four characters and the closing zero, so a literal of any other length
// does not compile.
uint32_t fourcc(const char (&s)[5])
{
    return netfourcc(s);
}

TEST(stream_names, BuiltNamesCarryTheClassInTheirId)
{
    // Class 1 contributes 0x40000000 and class 2 contributes 0x80000000, so class 2 with index 5
    // gives 80000005. Class -1 leaves the index as it is, and class 9 gives id 0 whatever the
    // index. In the last row the index already has the top bit and the result loses it: 0x80000001
    // becomes 00000001, where a plain OR would have kept 80000001.
    const struct {
        uint32_t split;
        int32_t media_class;
        uint32_t index;
        const char* name;
    } cases[] = {
        {0, 2, 5, "stream.80000005"},        {1, 1, 0, "split.stream.40000000"}, {0, 0, 7, "stream.00000007"},
        {0, -1, 0x12345678, "stream.12345678"}, {0, 9, 3, "stream.00000000"},       {0, 2, 0x80000001, "stream.00000001"},
    };
    for (const auto& c : cases) {
        netxid out;
        ASSERT_NE(engine_stream_name_build(&out, c.split, c.media_class, c.index), nullptr);
        EXPECT_STREQ(out.printable, c.name);
    }
    netxid out;
    // The record is filled with 0xAA first, so that an empty result can only come from the call
    // itself.
    std::memset(&out, 0xAA, sizeof out);
    EXPECT_EQ(engine_stream_name_build(&out, 2, 0, 1), nullptr);
    EXPECT_TRUE(netxid_is_empty(out.raw)) << "an unknown split flag leaves the record zero";
}

TEST(stream_names, ParsingTellsTheClassByTheIdAndRefusesOtherForms)
{
    // The ids sit at the edges of the classes: 3FFFFFFF is still class 0, 40000000 is class 1 and
    // 80000000 is class 2. A plain name has exactly 15 characters, "stream." and eight digits. The
    // last row also has 15 characters but the wrong prefix, so length alone does not let a name
    // pass. The kind must agree with the form: 0 for plain, 1 for split.
    const struct {
        const char* name;
        int32_t kind;
        int32_t media_class;
    } cases[] = {
        {"stream.3FFFFFFF", 0, 0},       {"stream.40000000", 0, 1},       {"stream.80000000", 0, 2},
        {"stream.4000000", 0, -1},       // 14 characters
        {"stream.400000000", 0, -1},     {"split.stream.40000000", 1, 1}, {"split.stream.40000000", 0, -1},
        {"stream.40000000", 1, -1},      {"stream.40000000", 2, -1},      {"strea.400000000", 0, -1},
    };
    for (const auto& c : cases) {
        const netxid n = slot_name_of(c.name);
        EXPECT_EQ(engine_parse_stream_name(&n, c.kind), c.media_class) << c.name << " as kind " << c.kind;
    }
}

TEST(codec_tables, NamesFourCCsAndPreferenceOrders)
{
    // One buffer serves all four calls because each result is compared before the next call can
    // overwrite it.
    char buffer[CODEC_NAME_SIZE];
    EXPECT_STREQ(engine_audio_codec_name(4, buffer), "OPUS");
    EXPECT_STREQ(engine_audio_codec_name(6, buffer), "UNKNOWN (subtype 0x00000006)");
    EXPECT_STREQ(engine_video_codec_name(7, buffer), "AV1");
    EXPECT_STREQ(engine_video_codec_name(255, buffer), "UNKNOWN (subtype 0x000000FF)");

    // The blank in "Y16 " is part of the code: all four bytes are compared.
    const char* const raw[] = {"Y16 ", "Y800", "I420", "V210", "Y211", "Y411", "NV21", "IY41", "NV61", "IMC1", "CXY1",
                               "IYU1", "NV12", "YV12", "I422", "V422", "Y422", "NV42", "IMC2", "IYU2", "YUY2", "BXY2",
                               "IMC3", "YV24", "NV24", "I444", "IMC4", "V655", "NV16", "YV16", "IF09", "YVU9", "YUV9",
                               "RGBA", "BGRA", "Y42B", "Y41B", "ARGB", "xRGB", "CLPL", "Y41P", "YUVP", "UYVP", "ABGR",
                               "xBGR", "CLJR", "Y41T", "Y42T", "YVYU", "YUNV", "UYNV", "AYUV", "IUYV", "IYUV", "YUYV",
                               "ISaW", "GREY", "VYUY", "UYVY", "cyuv", "RGBx", "BGRx"};
    // Starts at 1 for the two-character code checked on the next line; the 62 names of the list
    // bring it to 63.
    int raw_count = 1;
    // Codes hold their first character in the lowest byte: 0x59 is 'Y', 0x38 is '8', and 0x20
    // twice is the padding.
    EXPECT_EQ(engine_video_codec_from_fourcc(0x20203859), 0) << "Y8 and two blanks";
    for (const char* r : raw) {
        uint32_t code;
        std::memcpy(&code, r, 4);
        EXPECT_EQ(engine_video_codec_from_fourcc(code), 0) << r;
        ++raw_count;
    }
    EXPECT_EQ(raw_count, 63);
    // Result 255 means no match, while 0 means a raw format, so the code 0 must give 255 and not
    // 0. Case counts: "H264" is codec 1 and "h264" is unknown.
    const struct {
        uint32_t code;
        int32_t codec;
    } codecs[] = {{fourcc("H264"), 1}, {fourcc("H265"), 2}, {fourcc("VP8X"), 3}, {fourcc("VP9X"), 4},
                  {fourcc("MJPG"), 5}, {fourcc("theo"), 6}, {fourcc("av01"), 7}, {fourcc("NONE"), 255},
                  {fourcc("h264"), 255}, {0, 255}};
    for (const auto& c : codecs)
        EXPECT_EQ(engine_video_codec_from_fourcc(c.code), c.codec) << std::hex << c.code;

    // 255 both starts a walk and ends it. With modern set the walk is 7, 2, 4, 1, 3, 5 and then
    // 255. With it clear it begins 1, 3, 2, and 5 is again followed by 255. The codes 0, 6 and 8
    // have no successor in the rows that ask for one, so the walk ends at once.
    const struct {
        uint32_t previous;
        int32_t modern, next;
    } orders[] = {{255, 1, 7}, {7, 1, 2}, {2, 1, 4}, {4, 1, 1}, {1, 1, 3}, {3, 1, 5}, {5, 1, 255}, {255, 0, 1},
                  {1, 0, 3},   {3, 0, 2}, {5, 0, 255}, {0, 1, 255}, {0, 0, 255}, {6, 1, 255}, {8, 0, 255}};
    for (const auto& o : orders)
        EXPECT_EQ(engine_video_codec_next(o.previous, o.modern), o.next) << o.previous << " modern " << o.modern;
}

TEST(codec_tables, CodecStreamNamesCarryTheStreamIdAtCharacter22)
{
    netxid n;
    engine_codec_stream_name_build(&n, 3, 0x40000002);
    EXPECT_STREQ(n.printable, "codec.00000003.stream.40000002");
    // "codec.", eight digits and a dot make 15 characters, "stream." brings them to 22, and the
    // eight digits of the id end at 30.
    EXPECT_EQ(std::strlen(n.printable), 30u);
    uint32_t id = 0;
    ASSERT_EQ(codec_stream_name_id(n.raw, &id), 0);
    EXPECT_EQ(id, 0x40000002u);
    // This name stops after 22 characters, exactly where the id would begin.
    const netxid bad = slot_name_of("codec.00000003.stream.");
    EXPECT_EQ(codec_stream_name_id(bad.raw, &id), -1);
}

class property_slots : public ::testing::Test {
protected:
    void SetUp() override { engine_property_slots_init(&t_); }
    // Counts up to the first zero key, so it is right only for a table filled from the front
    // without gaps. The bound keeps a full table from being read past its end.
    unsigned used() const
    {
        unsigned n = 0;
        while (n < PROPERTY_SLOT_COUNT && t_.slot[n].key != 0)
            ++n;
        return n;
    }
    // Gives the slots consecutive keys from base. No key may come out as 0, or used() would stop
    // there, and n may not exceed the slot count, since nothing here checks it.
    void fill(engine_property_slots* t, unsigned n, int16_t base)
    {
        engine_property_slots_init(t);
        for (unsigned i = 0; i < n; ++i)
            t->slot[i] = {static_cast<int16_t>(base + i), static_cast<int64_t>(i)};
    }
    engine_property_slots t_;
    const netvideo_mode mode_{1920, 1080, 30, 1};
};

TEST_F(property_slots, AModePutAtTheTableEndStopsAtTheLastSlot)
{
    // A mode takes four slots with consecutive keys. From index 62 only two fit, and they stay
    // written although the call returns -1: a failed put is not rolled back.
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, 62), -1);
    EXPECT_EQ(t_.slot[62].key, 0x1000);
    EXPECT_EQ(t_.slot[63].key, 0x1001) << "two slots written before the table ran out";
    SetUp();
    // Index 60 is the last that holds a whole mode. The returned 64 is one past the end, so it
    // marks a full table and is itself refused as a start index below.
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, 60), 64);
    EXPECT_EQ(t_.slot[63].key, 0x1003);
    SetUp();
    const engine_property_slots fresh = t_;
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, 64), -1);
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, -1), -1);
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, -7), -1);
    // A selector that is not accepted returns 0 rather than -1, so this refusal looks different
    // from a bad index.
    EXPECT_EQ(engine_property_put(&t_, &mode_, sizeof mode_, static_cast<property_selector_e>(30), 0), 0)
        << "selector above 17";
    EXPECT_EQ(engine_property_put_audio(&t_, &mode_, 12, property_sel_decoder_mask2, 0), 0) << "not an audio selector";
    EXPECT_EQ(std::memcmp(&t_, &fresh, sizeof t_), 0) << "nothing written";
}

TEST_F(property_slots, ModesPairsFormatsAndScalarsReadBackAsStored)
{
    int32_t at = engine_property_put(&t_, &mode_, sizeof mode_, property_sel_encoder_limit, 0);
    const uint32_t steps[2] = {16, 8};
    at = engine_property_put(&t_, steps, sizeof steps, property_sel_encoder_steps, at);
    const int64_t level = 0x0102030405060708;
    at = engine_property_put(&t_, &level, sizeof level, property_sel_video_send_level, at);
    const netaudio_format f{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    at = engine_property_put_audio(&t_, &f, sizeof f, property_sel_send_format, at);
    // The index moves from 0 to 4 after the mode, to 6 after the pair, to 7 after the scalar and
    // to 12 after the five slots of the audio format.
    EXPECT_EQ(at, 4 + 2 + 1 + 5);
    EXPECT_EQ(used(), 12u);

    netvideo_mode m{};
    EXPECT_EQ(engine_property_get_mode(&m, &t_, property_key_encoder_limit), 1);
    EXPECT_EQ(std::memcmp(&m, &mode_, sizeof m), 0);
    uint32_t pair[2] = {};
    EXPECT_EQ(engine_property_get_pair(pair, &t_, property_key_encoder_steps), 1);
    EXPECT_EQ(pair[1], 8u);
    EXPECT_EQ(engine_property_get(&t_, property_key_video_send_level), level);
    netaudio_format g{};
    EXPECT_EQ(engine_property_get_audio_format(&g, &t_, property_key_send_format), 1);
    EXPECT_EQ(std::memcmp(&g, &f, sizeof g), 0);

    // Two bytes are stored into an eight-byte value. They land at the low end, and the rest reads
    // 0x8000000000000000, so a short input is not zero-extended.
    const uint16_t short_level = 0x7777;
    engine_property_put(&t_, &short_level, sizeof short_level, property_sel_video_receive_level, at);
    EXPECT_EQ(engine_property_get(&t_, property_key_video_receive_level), static_cast<int64_t>(0x8000000000007777))
        << "low bytes only";
    const netvideo_mode wrong[2] = {};
    // The put above did not update at, so its slot is skipped by hand here.
    engine_property_put(&t_, wrong, sizeof wrong, property_sel_source_mode, at + 1);
    // The mode's third key: its rate numerator.
    EXPECT_EQ(engine_property_get(&t_, static_cast<property_key_e>(property_key_source_mode + 2)), 0)
        << "a mode of the wrong size is written as zeros";
}

TEST_F(property_slots, IncompleteOrMissingValuesReadAsNotComplete)
{
    const netvideo_mode wide{0xFFFFFFFF, 1080, 30, 1};
    engine_property_put(&t_, &wide, sizeof wide, property_sel_receive_mode, 0);
    netvideo_mode m{};
    // The return value is 0 although all four keys are there, because a width of 0xFFFFFFFF does
    // not count as complete. The output is filled all the same.
    EXPECT_EQ(engine_property_get_mode(&m, &t_, property_key_receive_mode), 0);
    EXPECT_EQ(m.width, 0xFFFFFFFFu) << "the full mode is read back, zero-extended";
    // Read as a signed 64-bit value this is 4294967295 and not -1.
    EXPECT_EQ(engine_property_get(&t_, property_key_receive_mode), int64_t{0xFFFFFFFF});
    t_.slot[3].key = 0x7000;  // the fourth key gone
    netvideo_mode kept{1, 2, 3, 4};
    // Also returns 0, but this time the output is untouched, so a caller cannot tell the two cases
    // apart by the result alone.
    EXPECT_EQ(engine_property_get_mode(&kept, &t_, property_key_receive_mode), 0);
    EXPECT_EQ(kept.width, 1u) << "the output stays as it was";
}

TEST_F(property_slots, SettersOnlyOverwriteKeysThatExist)
{
    const engine_property_slots fresh = t_;
    // On a table without the key a set returns 0 and adds nothing; only a put creates keys.
    EXPECT_EQ(engine_property_set_mode(&t_, &mode_, property_key_receive_mode), 0);
    EXPECT_EQ(std::memcmp(&t_, &fresh, sizeof t_), 0);
    engine_property_put(&t_, &mode_, sizeof mode_, property_sel_receive_mode, 0);
    const netvideo_mode other{640, 480, 25, 1};
    EXPECT_EQ(engine_property_set_mode(&t_, &other, property_key_receive_mode), 1);
    netvideo_mode m{};
    EXPECT_EQ(engine_property_get_mode(&m, &t_, property_key_receive_mode), 1);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(used(), 4u) << "no key added";
    const netaudio_format f{44100, 1, 16, NETAUDIO_ORDER_LE, 'S', {}};
    EXPECT_EQ(engine_property_set_audio_format(&t_, &f, property_key_encoder_format), 0);
}

TEST_F(property_slots, AppendingAllFitsOrChangesNothing)
{
    engine_property_slots source;
    fill(&t_, 40, 0x100);
    // 40 and 30 make 70, more than the 64 slots, so not even the 24 that would fit are copied.
    fill(&source, 30, 0x200);
    const engine_property_slots before = t_;
    EXPECT_EQ(engine_property_append_all(&t_, &source), nullptr);
    EXPECT_EQ(std::memcmp(&t_, &before, sizeof t_), 0);
    // 40 and 24 fill the table exactly. The source lands in order from slot 40, which puts its
    // last key, 0x217, in slot 63.
    fill(&source, 24, 0x200);
    EXPECT_EQ(engine_property_append_all(&t_, &source), &t_);
    EXPECT_EQ(used(), 64u);
    EXPECT_EQ(t_.slot[40].key, 0x200);
    EXPECT_EQ(t_.slot[63].key, 0x200 + 23);
    engine_property_slots full;
    // By count 64 slots would fit into the empty table, yet the append is refused: a source
    // without an unused slot is not accepted.
    fill(&full, 64, 0x300);
    engine_property_slots empty;
    engine_property_slots_init(&empty);
    EXPECT_EQ(engine_property_append_all(&empty, &full), nullptr) << "a source of 64 used slots";
}

} // namespace
