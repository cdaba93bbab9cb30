/*
 * Checks how setting values and their containers turn into text and back, mostly with tables of
 * input and expected result. The kinds of value differ in how they treat unusable text: some
 * replace it with a fallback, some become empty, and others throw and keep what they had, so code
 * that loads settings has to expect all three. Containers reach their values by name, and an array
 * object grows containers from key paths, one index after the other.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "services/runtime_config.h"
#include "settings/containers.h"
#include "settings/values.h"

namespace {

netvideo_mode mode(uint32_t w, uint32_t h, uint32_t num, uint32_t den)
{
    return netvideo_mode{w, h, num, den};
}

// Compares the stored numbers without reducing the rate, so 60/1 and 120/2 count as different
// modes.
bool same_mode(const netvideo_mode& a, const netvideo_mode& b)
{
    return a.width == b.width && a.height == b.height && a.rate_num == b.rate_num && a.rate_den == b.rate_den;
}

TEST(Values, BooleanIsTrueOnlyForYes)
{
    struct {
        const char* text;
        bool value;
    } cases[] = {{"YES", true}, {"yes", false}, {"Yes", false}, {"YES ", false}, {"", false}, {"NO", false}};
    for (const auto& c : cases) {
        // Starts from the opposite of the expected value, so a from_string that did nothing would
        // fail every row.
        ZTXMLBooleanObject b(!c.value);
        b.from_string(c.text);
        EXPECT_EQ(b.value(), c.value) << c.text;
        EXPECT_EQ(b.to_string(), c.value ? "YES" : "NO");
    }
}

TEST(Values, NumberReadsLikeStollAndKeepsItsValueOnErrors)
{
    // As with stoll, leading blanks and a plus sign are accepted and text after the digits is
    // dropped, so "12abc" reads as 12.
    struct {
        const char* text;
        int64_t value;
    } good[] = {{"  -5", -5}, {"12abc", 12}, {"-9223372036854775808", INT64_MIN}, {"+7", 7}};
    for (const auto& c : good) {
        ZTXMLNumberObject n(99);
        n.from_string(c.text);
        EXPECT_EQ(n.value(), c.value) << c.text;
    }
    // The magnitude of INT64_MIN does not fit in int64_t, so a conversion that negates first and
    // then prints would overflow.
    EXPECT_EQ(ZTXMLNumberObject(INT64_MIN).to_string(), "-9223372036854775808");
    EXPECT_EQ(ZTXMLNumberObject(-42).to_string(), "-42");

    ZTXMLNumberObject n(99);
    EXPECT_THROW(n.from_string("abc"), std::invalid_argument);
    EXPECT_THROW(n.from_string(""), std::invalid_argument);
    // One more than INT64_MAX.
    EXPECT_THROW(n.from_string("9223372036854775808"), std::out_of_range);
    // Still 99 after three failed reads: the text has to be converted completely before the member
    // is assigned.
    EXPECT_EQ(n.value(), 99);
}

TEST(Values, ChoiceKindsRepairUnlistedWords)
{
    // Base class pointers let one table hold three kinds. Matching is exact, with no trimming or
    // case folding, and each kind has its own fallback: "low", "adaptive" and "3000".
    struct {
        std::shared_ptr<ZTXMLObject> object;
        const char* text;
        const char* stored;
    } cases[] = {
        {std::make_shared<ZTXMLResolutionProfileObject>(), "high", "high"},
        {std::make_shared<ZTXMLResolutionProfileObject>(), "High", "low"},
        {std::make_shared<ZTXMLResolutionProfileObject>(), " high", "low"},
        {std::make_shared<ZTXMLResolutionProfileObject>(), "ultra", "low"},
        {std::make_shared<ZTXMLResolutionProfileObject>(), "", "low"},
        {std::make_shared<ZTXMLBitratePolicyObject>(), "constant", "constant"},
        {std::make_shared<ZTXMLBitratePolicyObject>(), "", "adaptive"},
        {std::make_shared<ZTXMLPlaybackObject>(), "750", "3000"},
        {std::make_shared<ZTXMLPlaybackObject>(), "", "3000"},
        {std::make_shared<ZTXMLPlaybackObject>(), "0", "0"},
    };
    for (const auto& c : cases) {
        c.object->from_string(c.text);
        EXPECT_EQ(c.object->to_string(), c.stored) << c.text;
        // The size follows the stored word, not the input: "ultra" has five characters, but "low"
        // is kept and gives 3.
        EXPECT_EQ(c.object->size(), std::string(c.stored).size());
    }
    // Construction goes through the same repair, and copies are separate.
    ZTXMLPlaybackObject a("42");
    EXPECT_EQ(a.to_string(), "3000");
    ZTXMLPlaybackObject b = a;
    b.from_string("250");
    a = b;
    EXPECT_EQ(a.to_string(), "250");
}

TEST(Values, WordListsAndIndices)
{
    // The order matters as well as the words, because the index functions below return positions
    // in such lists.
    EXPECT_EQ(resolution_profile_names(),
              (std::vector<std::string>{"automatic", "maximum", "super", "high", "medium", "classic", "low"}));
    EXPECT_EQ(bitrate_policy_names(), (std::vector<std::string>{"adaptive", "constant"}));
    EXPECT_EQ(playback_delay_names().size(), 8u);
    // An unlisted word gets the last index, here 1 of two and below 7 of eight. For the bitrate
    // policy that is the place of "constant", while the value object repairs the same word to
    // "adaptive", so the index cannot tell whether a word is listed.
    EXPECT_EQ(bitrate_policy_index("x"), 1u);
    EXPECT_EQ(bitrate_policy_index("adaptive"), 0u);
    EXPECT_EQ(playback_delay_index("250"), 1u);
    EXPECT_EQ(playback_delay_index(""), 7u);
}

// The engine's records carry the policy as a number whose 0 means adaptive;
// the settings file carries a word.
TEST(Values, BitratePolicyWordsAndEngineValuesTurnIntoEachOther)
{
    const struct {
        const char* word;
        engine_bitrate_policy_e policy;
    } cases[] = {{"adaptive", engine_bitrate_adaptive}, {"constant", engine_bitrate_constant}};
    for (const auto& c : cases) {
        EXPECT_EQ(bitrate_policy_of(c.word), c.policy) << c.word;
        EXPECT_EQ(bitrate_policy_word(c.policy), c.word) << c.word;
    }
    // Pinned as plain numbers because the engine's records carry them. Renumbering the enum would
    // pass the loop above and still change the meaning of a record.
    EXPECT_EQ(int32_t(engine_bitrate_adaptive), 0) << "the start record's adaptive value";
    EXPECT_EQ(int32_t(engine_bitrate_constant), 1) << "the start record's constant value";
    EXPECT_EQ(bitrate_policy_of("fast"), engine_bitrate_adaptive) << "an unknown word falls back as the setting does";
    EXPECT_EQ(bitrate_policy_of(""), engine_bitrate_adaptive);
}

TEST(Values, IdentifierReadsHexTwoDigitsPerByte)
{
    // 64 digits make 32 bytes. Both letter cases are read, and the text comes back in upper case.
    const std::string digits64 = "00112233445566778899AABBCCDDEEFF0123456789abcdefFEDCBA9876543210";
    ZTXMLUUIDObject full(digits64);
    EXPECT_EQ(full.to_string(), "00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");

    // Digits are taken in pairs from the left. The single C at the end becomes the low half of its
    // byte, 0x0C and not 0xC0, and the other 30 bytes stay zero, which gives the 60 zeros below.
    ZTXMLUUIDObject odd("ABC");
    EXPECT_EQ(odd.raw()[0], 0xAB);
    EXPECT_EQ(odd.raw()[1], 0x0C);
    EXPECT_EQ(odd.to_string(), "AB0C" + std::string(60, '0'));

    // A character that is no hex digit counts as 0, so "G1" becomes 0x01 instead of an error.
    EXPECT_EQ(ZTXMLUUIDObject("G1").raw()[0], 0x01);
    // Digits after the 64th are ignored.
    EXPECT_EQ(ZTXMLUUIDObject(digits64 + "FFFFFF").to_string(), full.to_string());
    ZTXMLUUIDObject empty("");
    EXPECT_EQ(empty.to_string(), std::string(64, '0'));
    // data() points to the text with its closing NUL, not to the raw bytes, which is why size() is
    // 64 and not 32.
    EXPECT_EQ(std::string(static_cast<const char*>(full.data())), full.to_string());
    EXPECT_EQ(full.size(), 64u);
}

TEST(Values, VideoModeTexts)
{
    // A text lacking the rate or the " Hz" ending gives the all-zero mode without an exception. A
    // rate of 0 also gives a denominator of 0, and a width of 4294967295 is refused although it
    // fits in 32 bits.
    struct {
        const char* text;
        netvideo_mode mode;
    } cases[] = {
        {"1920x1080@60 Hz", mode(1920, 1080, 60, 1)},
        {"0x0@0 Hz", mode(0, 0, 0, 0)},
        {"1280x720@30", mode(0, 0, 0, 0)},
        {"1920x1080", mode(0, 0, 0, 0)},
        {"4294967295x10@30 Hz", mode(0, 0, 0, 0)},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same_mode(parse_resolution(c.text), c.mode)) << c.text;

    ZTXMLResolutionObject r;
    r.from_string("1920x1080@60 Hz");
    EXPECT_EQ(r.to_string(), "1920x1080@60 Hz");
    // A missing width throws, and so does 4294967296, the first number beyond 32 bits. The object
    // keeps its earlier mode in both cases.
    EXPECT_THROW(r.from_string("x720@30 Hz"), std::invalid_argument);
    EXPECT_THROW(r.from_string("4294967296x720@30 Hz"), std::out_of_range);
    EXPECT_EQ(r.to_string(), "1920x1080@60 Hz");
    EXPECT_EQ(ZTXMLResolutionObject().to_string(), "0x0@0 Hz");

    // The rate is divided as integers and rounded down: 25/2 gives 12 and 30000/1001 gives 29. A
    // denominator of 0 must not be divided by; the numerator is then used as it is.
    EXPECT_EQ(format_resolution(mode(1280, 720, 25, 2), true), "1280x720@12 Hz");
    EXPECT_EQ(format_resolution(mode(1280, 720, 30000, 1001), true), "1280x720@29 Hz");
    EXPECT_EQ(format_resolution(mode(1280, 720, 30, 0), true), "1280x720@30 Hz");
    EXPECT_EQ(format_resolution(mode(1280, 720, 30, 1), false), "1280x720");
    // Written in full this would be 35 characters: three numbers of ten digits, "x", "@" and "
    // Hz". The text therefore has to be cut to stay within 31.
    EXPECT_LE(format_resolution(mode(UINT32_MAX, UINT32_MAX, UINT32_MAX, 1), true).size(), 31u);
}

TEST(Values, SampleFormatAndData)
{
    ZTXMLDimensionObject d;
    EXPECT_EQ(d.to_string(), "");
    d.from_string("S16LE@48000:2");
    EXPECT_EQ(d.to_string(), "S16LE@48000:2");
    // Unusable text clears the format; the earlier one is not kept.
    d.from_string("nonsense");
    EXPECT_EQ(d.to_string(), "");

    ZTXMLDataObject data(std::vector<uint8_t>{1, 2, 3});
    // Empty text leaves the bytes as they were, so it cannot be used to clear the data.
    data.from_string("");
    EXPECT_EQ(data.bytes(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ZTXMLDataObject().to_string(), "");
    EXPECT_EQ(ZTXMLDataObject().data(), nullptr);
    // Padding is optional. Q stands for the six bits 010000, and the first eight of the twelve
    // bits from "QQ" are 01000001, or 0x41.
    for (const char* text : {"QQ", "QQ=="}) {
        data.from_string(text);
        EXPECT_EQ(data.bytes(), (std::vector<uint8_t>{0x41})) << text;
    }
    // Covers all byte values, and since 256 is 85 groups of three plus one byte, the round trip
    // also ends in a padded group.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    ZTXMLDataObject source(all), back;
    back.from_string(source.to_string());
    EXPECT_EQ(back.bytes(), all);
}

TEST(Containers, DefaultsAndEntries)
{
    ZTXMLAudioContainer audio;
    auto entries = audio.entries();
    std::vector<std::string> names;
    for (const auto& [name, object] : entries)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"maximum", "minimum", "uuid"}));
    EXPECT_EQ(audio.get("uuid")->to_string(), "4644343836323444433545413446464538443332353046464442383735414643");
    EXPECT_EQ(audio.get("minimum")->to_string(), "");
    EXPECT_EQ(audio.get("MAXIMUM"), nullptr);
    // The result tells whether the name exists, not whether the text was a usable value.
    EXPECT_TRUE(audio.set("maximum", "whatever"));
    EXPECT_FALSE(audio.set("colour", "red"));
    EXPECT_EQ(ZTXMLVideoContainer().get("maximum")->to_string(), "0x0@0 Hz");

    // The arguments are uuid, minimum and maximum, in that order, unlike entries(), which lists
    // them by name.
    ZTXMLVideoContainer filled("AB", "1280x720@30 Hz", "1920x1080@60 Hz");
    EXPECT_EQ(filled.get("maximum")->to_string(), "1920x1080@60 Hz");
    // create() gives a new container of the same kind with default values; it does not copy the
    // filled ones.
    auto fresh = filled.create();
    EXPECT_EQ(fresh->get("maximum")->to_string(), "0x0@0 Hz");
    EXPECT_EQ(fresh->get("uuid")->to_string(), audio.get("uuid")->to_string());
}

TEST(Containers, ArrayRoutesKeysToElements)
{
    const std::string digits(64, 'A');
    // The rows run in order on one array, so count_after builds up. An unknown name below a free
    // index returns false and still adds the element, which is why encoder.0/colour leaves a count
    // of 1. "01" is read as the number 1, the next free index at that point, while 3 is refused
    // because only 0 and 1 exist.
    struct {
        const char* key;
        bool result;
        size_t count_after;
    } cases[] = {
        {"codecs/video/encoders/encoder.0/uuid", false, 0},
        {"codecs/audio/encoders/encoder.0", false, 0},
        {"codecs/audio/encoders/encoder.0/", false, 0},
        {"codecs/audio/encoders/encoder.1048576/uuid", false, 0},
        {"codecs/audio/encoders/encoder.-1/uuid", false, 0},
        // The index must be the next free one: never past the end.
        {"codecs/audio/encoders/encoder.5/uuid", false, 0},
        {"codecs/audio/encoders/encoder.0/colour", false, 1},
        {"codecs/audio/encoders/encoder.0/uuid", true, 1},
        {"codecs/audio/encoders/encoder.01/uuid", true, 2},
        {"codecs/audio/encoders/encoder.1/minimum", true, 2},
        {"codecs/audio/encoders/encoder.3/uuid", false, 2},
    };
    ZTXMLArrayObject array(std::make_shared<ZTXMLAudioContainer>(), "audio");
    for (const auto& c : cases) {
        EXPECT_EQ(array.set_by_path(c.key, digits), c.result) << c.key;
        EXPECT_EQ(array.elements().size(), c.count_after) << c.key;
    }
    EXPECT_EQ(array.elements()[0]->get("uuid")->to_string(), digits);
    EXPECT_EQ(array.elements()[1]->get("uuid")->to_string(), digits);
    // An index that is no number, or too large to convert, throws instead of returning false, so a
    // caller has to handle both. No element is added either way.
    EXPECT_THROW(array.set_by_path("codecs/audio/encoders/encoder./uuid", digits), std::invalid_argument);
    EXPECT_THROW(array.set_by_path("codecs/audio/encoders/encoder.x/uuid", digits), std::invalid_argument);
    EXPECT_THROW(array.set_by_path("codecs/audio/encoders/encoder.99999999999/uuid", digits), std::out_of_range);
    EXPECT_EQ(array.elements().size(), 2u);
    EXPECT_EQ(array.prefix(), "audio");
    EXPECT_EQ(array.plural_name(), "encoders");
    EXPECT_EQ(array.singular_name(), "encoder");
    EXPECT_EQ(array.to_string(), "");
    EXPECT_EQ(array.size(), 0u);
}

} // namespace
