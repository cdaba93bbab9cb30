/*
 * Turns the engine's raw bytes into values and answers questions about codec records. Audio and
 * video records differ only in size here, so the public overloads are thin fronts for shared
 * templates that work on either array through the MMFW_CODEC offsets. from_report first copies the
 * fixed head, then walks the entry list and sorts each entry into the audio or video tests.
 * Nothing is kept between calls, and the results own copies of what they hold, so the report may
 * go once a call returns.
 */
#include "services/evaluation.h"

#include <cstring>

#include "mmfw_catalogue.h"
#include "runtime/nethash.h"
#include "runtime/netxid.h"
#include "base/text_utils.h"

namespace {

// Copies through memcpy because a value may start at an address that doesn't suit T's alignment.
// There is no bounds check here: the caller must already know that offset plus sizeof T lies
// inside the report.
template <typename T>
T read_at(const uint8_t* report, size_t offset)
{
    T value;
    std::memcpy(&value, report + offset, sizeof value);
    return value;
}

template <typename Record>
Record empty_record()
{
    Record r{};
    // Zero alone would not mark an empty record, since the FourCCs must read "NONE". That code is
    // not in the name table, so both display names of an empty record come out as "Invalid".
    mmfw_codec_write<uint32_t>(r.data(), MMFW_CODEC_IN_FOURCC, netfourcc("NONE"));
    mmfw_codec_write<uint32_t>(r.data(), MMFW_CODEC_OUT_FOURCC, netfourcc("NONE"));
    mmfw_codec_write<int32_t>(r.data(), MMFW_CODEC_DEVICE, -1);
    return r;
}

template <typename Record>
Record read_record(const void* bytes)
{
    if (!bytes)
        return empty_record<Record>();
    Record r;
    std::memcpy(r.data(), bytes, r.size());
    return r;
}

template <typename Record>
std::string fourcc_name(const Record& r, uint64_t offset)
{
    return codec_fourcc_display_name(mmfw_codec_read<uint32_t>(r.data(), offset));
}

} // namespace

ZTAudioCodecDescriptor default_audio_codec_descriptor()
{
    return empty_record<ZTAudioCodecDescriptor>();
}

ZTVideoCodecDescriptor default_video_codec_descriptor()
{
    return empty_record<ZTVideoCodecDescriptor>();
}

std::pair<ZTAudioCodecDescriptor, ZTVideoCodecDescriptor> init_codec_descriptor_pair()
{
    return {default_audio_codec_descriptor(), default_video_codec_descriptor()};
}

ZTAudioCodecDescriptor read_audio_codec_descriptor(const void* bytes)
{
    return read_record<ZTAudioCodecDescriptor>(bytes);
}

ZTVideoCodecDescriptor read_video_codec_descriptor(const void* bytes)
{
    return read_record<ZTVideoCodecDescriptor>(bytes);
}

std::string codec_input_display_name(const ZTAudioCodecDescriptor& r)
{
    return fourcc_name(r, MMFW_CODEC_IN_FOURCC);
}

std::string codec_input_display_name(const ZTVideoCodecDescriptor& r)
{
    return fourcc_name(r, MMFW_CODEC_IN_FOURCC);
}

std::string codec_output_display_name(const ZTAudioCodecDescriptor& r)
{
    return fourcc_name(r, MMFW_CODEC_OUT_FOURCC);
}

std::string codec_output_display_name(const ZTVideoCodecDescriptor& r)
{
    return fourcc_name(r, MMFW_CODEC_OUT_FOURCC);
}

std::string codec_display_name(const ZTVideoCodecDescriptor& r)
{
    const char* name = reinterpret_cast<const char*>(r.data() + MMFW_CODEC_DISPLAY_NAME);
    // The length is bounded by the field size, so a name that fills the field without a zero byte
    // doesn't run on into the bytes behind it.
    return std::string(name, strnlen(name, MMFW_CODEC_TEXT_SIZE));
}

bool video_codec_descriptor_is_valid(const ZTVideoCodecDescriptor& r)
{
    // The call gets a copy, so the caller's record stays as it is.
    ZTVideoCodecDescriptor copy = r;
    return netcodec_video_modes_differ(copy.data()) != 0;
}

ZTEvaluateResults ZTEvaluateResults::from_report(const uint8_t* report, size_t size)
{
    namespace at = evaluation_report;
    ZTEvaluateResults r;
    // This one test covers all reads at fixed offsets below, as they end before at::entries. It
    // also keeps the subtraction for held from wrapping below zero.
    if (!report || size < at::entries)
        return r;
    r.audio_codec = read_audio_codec_descriptor(report + at::audio_codec);
    r.video_codec = read_video_codec_descriptor(report + at::video_codec);
    r.audio_value_a = read_at<uint64_t>(report, at::audio_value_a);
    r.audio_value_b = read_at<uint64_t>(report, at::audio_value_b);
    r.audio_format = read_at<netaudio_format>(report, at::audio_format);
    r.video_value_a = read_at<uint64_t>(report, at::video_value_a);
    r.video_value_b = read_at<uint64_t>(report, at::video_value_b);
    r.video_mode = read_at<netvideo_mode>(report, at::video_mode);
    // The order of these pointers is the order of the words in the report. The last one, i = 5, is
    // read at 1864 + 40 = 1904 and ends at 1912, where the entry count starts.
    uint64_t* counts[] = {&r.audio_encoder_index, &r.audio_encoder_count, &r.audio_encoder_other,
                          &r.video_encoder_index, &r.video_encoder_count, &r.video_encoder_other};
    for (size_t i = 0; i < 6; ++i)
        *counts[i] = read_at<uint64_t>(report, at::counts + 8 * i);

    uint64_t claimed = read_at<uint64_t>(report, at::entry_count);
    // Division rounds down, so a cut-off last entry is not read: 2010 bytes leave 90 after the
    // head, which hold two entries. With a claimed count of 5, n is then 2.
    uint64_t held = (size - at::entries) / at::entry_size;
    uint64_t n = claimed < held ? claimed : held;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* entry = report + at::entries + at::entry_size * i;
        int32_t type = read_at<int32_t>(entry, 0);
        bool passed = read_at<int32_t>(entry, 4) != 0;
        if (type == 0)
            r.audio_tests.push_back({passed, read_at<netaudio_format>(entry, 8), read_at<netaudio_format>(entry, 24)});
        else if (type == 1)
            r.video_tests.push_back({passed, read_at<netvideo_mode>(entry, 8), read_at<netvideo_mode>(entry, 24)});
    }
    return r;
}

std::string codec_entry_uuid(const void* record, int32_t index)
{
    netxid id;
    // A failed call leaves no identifier to print, so the answer is the empty string instead of 64
    // digits.
    if (!netxid_from_sha256(record, index, &id))
        return {};
    return bytes_to_hex(id.raw, sizeof id.raw);
}

std::string codec_entry_uuid(const ZTAudioCodecDescriptor& record, int32_t index)
{
    return codec_entry_uuid(record.data(), index);
}

std::string codec_entry_uuid(const ZTVideoCodecDescriptor& record, int32_t index)
{
    return codec_entry_uuid(record.data(), index);
}

std::string codec_fourcc_display_name(uint32_t fourcc)
{
    static const struct {
        uint32_t fourcc;
        const char* name;
    } names[] = {
        {netfourcc("av01"), "AV1"}, {netfourcc("H264"), "H.264"}, {netfourcc("H265"), "H.265"},
        {netfourcc("VP8X"), "VP8"}, {netfourcc("VP9X"), "VP9"},   {netfourcc("lpcm"), "PCM"},
        {netfourcc("opus"), "OPUS"},
    };
    // The match is on the exact 32-bit code, so letter case counts: "H264" is found, "h264" is
    // not.
    for (const auto& n : names)
        if (n.fourcc == fourcc)
            return n.name;
    return "Invalid";
}
