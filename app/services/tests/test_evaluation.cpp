/*
 * Builds evaluation reports and codec records byte by byte and checks what the parser and the
 * codec helpers make of them. A report starts with a fixed head, to which entries of equal size
 * are appended while the count in the head is kept in step. The parsed result is then compared
 * with the values that were written, for whole, cut and short reports. The codec tests work on raw
 * records in the same way, writing fields at fixed offsets and comparing hashes, display names and
 * the mode check.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/netmedia.h"
#include "services/evaluation.h"
#include "base/text_utils.h"

namespace {

namespace at = evaluation_report;

// Copies the raw bytes of v, so T decides how many bytes are written; callers name uint64_t
// explicitly because a plain 11 would fill only four bytes of an eight-byte field. Nothing grows
// here: the vector must already reach offset + sizeof v.
template <typename T>
void put(std::vector<uint8_t>& b, size_t offset, const T& v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// A report head with a distinct value in every field.
std::vector<uint8_t> head()
{
    // The vector starts zeroed and the entry count is not set below, so a bare head claims no
    // entries.
    std::vector<uint8_t> b(at::entries);
    // The cast keeps the low eight bits. As 7 is odd, values repeat only after 256 bytes, so a
    // copy shifted by a few bytes fails the comparison; the first bytes are 1, 8, 15.
    for (size_t i = 0; i < MMFW_CODEC_AUDIO_SIZE; ++i)
        b[at::audio_codec + i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < MMFW_CODEC_VIDEO_SIZE; ++i)
        b[at::video_codec + i] = static_cast<uint8_t>(i * 13 + 5);
    put<uint64_t>(b, at::audio_value_a, 11);
    put<uint64_t>(b, at::audio_value_b, 12);
    put(b, at::audio_format, netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}});
    put<uint64_t>(b, at::video_value_a, 21);
    put<uint64_t>(b, at::video_value_b, 22);
    put(b, at::video_mode, netvideo_mode{1920, 1080, 60, 1});
    // Six adjacent 64-bit counters get 100 to 105, so two swapped counters cannot go unnoticed.
    for (uint64_t i = 0; i < 6; ++i)
        put<uint64_t>(b, at::counts + 8 * i, 100 + i);
    return b;
}

// Appends one entry: type at byte 0, result at byte 4, then eight 32-bit words counting up from
// seed. The offset is taken before the resize, so it points at the new entry.
void add_entry(std::vector<uint8_t>& b, int32_t type, int32_t result, uint32_t seed)
{
    size_t o = b.size();
    b.resize(o + at::entry_size);
    put(b, o, type);
    put(b, o + 4, result);
    // The words overlay two formats or two modes, the second starting at word 4. With seed 1000
    // the second format's rate reads 1004; with seed 2000 the last word, the second mode's
    // rate_den, reads 2007.
    for (uint32_t i = 0; i < 8; ++i)
        put<uint32_t>(b, o + 8 + 4 * i, seed + i);
    // The count is derived from the length, so it stays right after each append but also
    // overwrites a count set by hand earlier.
    put<uint64_t>(b, at::entry_count, (b.size() - at::entries) / at::entry_size);
}

// Type 0 goes to the audio list and type 1 to the video list, each in report order; the entry of
// type 7 lands in neither. A nonzero result such as 5 counts as passed, zero as failed.
TEST(ZTEvaluateResults, ReportFieldsAndEntriesInOrder)
{
    auto b = head();
    add_entry(b, 0, 5, 1000);
    add_entry(b, 1, 0, 2000);
    add_entry(b, 0, 0, 3000);
    add_entry(b, 7, 1, 4000);
    auto r = ZTEvaluateResults::from_report(b.data(), b.size());
    EXPECT_EQ(std::memcmp(r.audio_codec.data(), b.data() + at::audio_codec, MMFW_CODEC_AUDIO_SIZE), 0);
    EXPECT_EQ(std::memcmp(r.video_codec.data(), b.data() + at::video_codec, MMFW_CODEC_VIDEO_SIZE), 0);
    EXPECT_EQ(r.audio_value_a, 11u);
    EXPECT_EQ(r.audio_value_b, 12u);
    EXPECT_EQ(r.audio_format.rate, 48000u);
    EXPECT_EQ(r.audio_format.letter, 'S');
    EXPECT_EQ(r.video_value_a, 21u);
    EXPECT_EQ(r.video_value_b, 22u);
    EXPECT_EQ(r.video_mode.height, 1080u);
    EXPECT_EQ(r.video_mode.rate_num, 60u);
    const uint64_t counts[] = {r.audio_encoder_index, r.audio_encoder_count, r.audio_encoder_other,
                               r.video_encoder_index, r.video_encoder_count, r.video_encoder_other};
    for (uint64_t i = 0; i < 6; ++i)
        EXPECT_EQ(counts[i], 100 + i);
    // The sizes are asserted, not just expected, because the lines below index into both lists.
    ASSERT_EQ(r.audio_tests.size(), 2u);
    ASSERT_EQ(r.video_tests.size(), 1u);
    EXPECT_TRUE(r.audio_tests[0].passed);
    EXPECT_EQ(r.audio_tests[0].format_a.rate, 1000u);
    EXPECT_EQ(r.audio_tests[0].format_b.rate, 1004u);
    EXPECT_FALSE(r.audio_tests[1].passed);
    EXPECT_EQ(r.audio_tests[1].format_a.rate, 3000u);
    EXPECT_FALSE(r.video_tests[0].passed);
    EXPECT_EQ(r.video_tests[0].mode_a.width, 2000u);
    EXPECT_EQ(r.video_tests[0].mode_b.rate_den, 2007u);
}

// Only the entries the report's length holds are read.
TEST(ZTEvaluateResults, ClaimedCountBeyondTheLengthAndShortReports)
{
    auto b = head();
    add_entry(b, 0, 1, 1);
    add_entry(b, 1, 1, 2);
    // Has to come after the last add_entry, which would write the true count of 2 over it.
    put<uint64_t>(b, at::entry_count, 1000000);
    b.resize(b.size() - 1); // the second entry is cut
    auto r = ZTEvaluateResults::from_report(b.data(), b.size());
    EXPECT_EQ(r.audio_tests.size(), 1u);
    EXPECT_TRUE(r.video_tests.empty());

    auto none = head();
    r = ZTEvaluateResults::from_report(none.data(), none.size());
    EXPECT_TRUE(r.audio_tests.empty() && r.video_tests.empty());
    // One byte short of a full head, nothing is taken over: the buffer holds 11 for audio_value_a,
    // yet the result has 0 and the default descriptors.
    r = ZTEvaluateResults::from_report(none.data(), at::entries - 1);
    EXPECT_EQ(r.audio_codec, default_audio_codec_descriptor());
    EXPECT_EQ(r.video_codec, default_video_codec_descriptor());
    EXPECT_EQ(r.audio_value_a, 0u);
    EXPECT_EQ(r.video_encoder_other, 0u);
}

// Hashes with OpenSSL directly, so the expected value rests on the bytes the test picked; the
// 32-byte digest becomes 64 hex digits.
std::string sha256_upper(const std::vector<uint8_t>& bytes)
{
    uint8_t d[32];
    SHA256(bytes.data(), bytes.size(), d);
    return bytes_to_hex(d, 32);
}

TEST(CodecHelpers, EntryUuidHashesIndexFieldsCodecIdAndName)
{
    std::vector<uint8_t> record(NETCODEC_VIDEO_SIZE);
    for (uint32_t i = 0; i < 5; ++i)
        put<uint32_t>(record, 4 * i, 0x01020304u * (i + 1));
    put<int32_t>(record, 20, 7);
    std::memcpy(record.data() + 24, "vah264enc", 10);
    std::memcpy(record.data() + 280, "not hashed", 10);

    // Rebuilds the hash input: the index as four bytes, left out when it is -1, then the 20 bytes
    // of fields, the codec id if wanted, and the nine letters of the name without its NUL. For
    // index 0 with an id that is 4 + 20 + 4 + 9 = 37 bytes.
    auto expect = [&](int32_t index, bool with_id) {
        std::vector<uint8_t> in;
        if (index != -1)
            in.insert(in.end(), reinterpret_cast<uint8_t*>(&index), reinterpret_cast<uint8_t*>(&index) + 4);
        in.insert(in.end(), record.begin(), record.begin() + 20);
        if (with_id)
            in.insert(in.end(), record.begin() + 20, record.begin() + 24);
        in.insert(in.end(), record.begin() + 24, record.begin() + 24 + 9);
        return sha256_upper(in);
    };
    std::string at0 = codec_entry_uuid(record.data(), 0);
    EXPECT_EQ(at0, expect(0, true));
    EXPECT_EQ(codec_entry_uuid(record.data(), 1), expect(1, true));
    EXPECT_EQ(codec_entry_uuid(record.data(), -1), expect(-1, true));
    EXPECT_NE(at0, codec_entry_uuid(record.data(), 1));
    // A codec id of -1 is left out of the hash instead of being hashed as four 0xFF bytes.
    put<int32_t>(record, 20, -1);
    EXPECT_EQ(codec_entry_uuid(record.data(), 0), expect(0, false));
    EXPECT_EQ(codec_entry_uuid(nullptr, 0), "");
}

TEST(CodecHelpers, FourccDisplayNames)
{
    // The reference to an array of five chars keeps the literal's length in its type, so a code
    // that is not four characters long does not compile.
    struct Case {
        const char (&fourcc)[5];
        const char* name;
    } cases[] = {{"av01", "AV1"}, {"H264", "H.264"}, {"H265", "H.265"}, {"VP8X", "VP8"}, {"VP9X", "VP9"},
                 {"lpcm", "PCM"}, {"opus", "OPUS"}, {"NONE", "Invalid"}, {"h264", "Invalid"}};
    // The lookup is case-sensitive: "H264" has a display name, while "h264" falls through to
    // "Invalid".
    for (const Case& c : cases)
        EXPECT_EQ(codec_fourcc_display_name(netfourcc(c.fourcc)), c.name) << c.fourcc;
}

TEST(CodecHelpers, EmptyRecordsNamesAndModeCheck)
{
    auto [audio, video] = init_codec_descriptor_pair();
    EXPECT_EQ(audio, read_audio_codec_descriptor(nullptr));
    EXPECT_EQ(mmfw_codec_read<int32_t>(video.data(), MMFW_CODEC_DEVICE), -1);
    // All but 12 bytes of an empty video record are zero; the device index of -1 accounts for four
    // of those, each 0xFF.
    EXPECT_EQ(std::count(video.begin(), video.end(), 0), static_cast<long>(MMFW_CODEC_VIDEO_SIZE - 12));
    EXPECT_EQ(codec_output_display_name(video), "Invalid");
    EXPECT_EQ(codec_input_display_name(audio), "Invalid");

    mmfw_codec_write<uint32_t>(video.data(), MMFW_CODEC_IN_FOURCC, netfourcc("NV12"));
    mmfw_codec_write<uint32_t>(video.data(), MMFW_CODEC_OUT_FOURCC, netfourcc("H265"));
    mmfw_codec_write<uint32_t>(audio.data(), MMFW_CODEC_IN_FOURCC, netfourcc("lpcm"));
    mmfw_codec_write<uint32_t>(audio.data(), MMFW_CODEC_OUT_FOURCC, netfourcc("opus"));
    EXPECT_EQ(codec_output_display_name(video), "H.265");
    // NV12 is a pixel format without a display name, so the input side stays "Invalid" although
    // its field is now filled.
    EXPECT_EQ(codec_input_display_name(video), "Invalid");
    EXPECT_EQ(codec_input_display_name(audio), "PCM");
    EXPECT_EQ(codec_output_display_name(audio), "OPUS");
    EXPECT_EQ(read_video_codec_descriptor(video.data()), video);
    EXPECT_EQ(codec_entry_uuid(video, 3), codec_entry_uuid(video.data(), 3));

    // Two complete and equal modes: nothing left to evaluate.
    const netvideo_mode hd{1920, 1080, 60, 1};
    mmfw_codec_write(video.data(), NETCODEC_VIDEO_EVAL_MODE1_OFFSET, hd);
    mmfw_codec_write(video.data(), NETCODEC_VIDEO_EVAL_MODE2_OFFSET, hd);
    EXPECT_FALSE(video_codec_descriptor_is_valid(video));
    // Byte 8 of a mode is rate_num. Zeroing it leaves the second mode incomplete, and the
    // descriptor counts as valid again, meaning there is still something to evaluate.
    mmfw_codec_write<uint32_t>(video.data(), NETCODEC_VIDEO_EVAL_MODE2_OFFSET + 8, 0);
    EXPECT_TRUE(video_codec_descriptor_is_valid(video));
}

} // namespace
