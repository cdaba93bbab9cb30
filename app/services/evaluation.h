// Results of a performance evaluation and helpers on codec records.
//
// The engine reports each step of an evaluation as a raw report: the tested
// audio and video encoders, their figures, and a list of 40-byte test
// entries. `ZTEvaluateResults::from_report` turns it into the record the
// evaluation dialog keeps and the codec table is built from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mmfw_codec.h"
#include "runtime/netmedia.h"

// Codec records of the catalogue (the media framework's layout), held as
// plain values.
using ZTAudioCodecDescriptor = std::array<uint8_t, MMFW_CODEC_AUDIO_SIZE>;
using ZTVideoCodecDescriptor = std::array<uint8_t, MMFW_CODEC_VIDEO_SIZE>;

// The empty record: all zero but both FourCCs "NONE" and the codec id -1.
ZTAudioCodecDescriptor default_audio_codec_descriptor();
ZTVideoCodecDescriptor default_video_codec_descriptor();
// Both empty: what an engine call that reads an encoder pair answers on failure.
std::pair<ZTAudioCodecDescriptor, ZTVideoCodecDescriptor> init_codec_descriptor_pair();

// Copies of a whole record out of an engine reply (888 or 912 bytes from
// bytes); the empty record for nullptr.
ZTAudioCodecDescriptor read_audio_codec_descriptor(const void* bytes);
ZTVideoCodecDescriptor read_video_codec_descriptor(const void* bytes);

struct ZTAudioTestEntry {
    bool passed = false;
    netaudio_format format_a{};
    netaudio_format format_b{};
};

struct ZTVideoTestEntry {
    bool passed = false;
    netvideo_mode mode_a{};
    netvideo_mode mode_b{};
};

// Byte offsets of the raw report (little-endian).
namespace evaluation_report {
constexpr size_t audio_codec = 0;      // 888-byte audio codec record
constexpr size_t audio_value_a = 888;
constexpr size_t audio_value_b = 896;
constexpr size_t audio_format = 904;   // netaudio_format, 4 bytes padding
constexpr size_t video_codec = 920;    // 912-byte video codec record
constexpr size_t video_value_a = 1832;
constexpr size_t video_value_b = 1840;
constexpr size_t video_mode = 1848;    // netvideo_mode
constexpr size_t counts = 1864;        // six uint64: audio index, count, other; video index, count, other
constexpr size_t entry_count = 1912;   // uint64 n
constexpr size_t entries = 1920;       // n entries
constexpr size_t entry_size = 40;      // int32 type, int32 result, two formats or modes at 8 and 24
} // namespace evaluation_report

struct ZTEvaluateResults {
    ZTAudioCodecDescriptor audio_codec = default_audio_codec_descriptor(); // the tested audio encoder
    uint64_t audio_value_a = 0;
    uint64_t audio_value_b = 0;
    netaudio_format audio_format{};
    ZTVideoCodecDescriptor video_codec = default_video_codec_descriptor(); // the tested video encoder
    uint64_t video_value_a = 0;
    uint64_t video_value_b = 0;
    netvideo_mode video_mode{};
    uint64_t audio_encoder_index = 0;
    uint64_t audio_encoder_count = 0;
    uint64_t audio_encoder_other = 0;
    uint64_t video_encoder_index = 0;
    uint64_t video_encoder_count = 0;
    uint64_t video_encoder_other = 0;
    std::vector<ZTAudioTestEntry> audio_tests; // type-0 entries, in report order
    std::vector<ZTVideoTestEntry> video_tests; // type-1 entries, in report order

    // The results of a report of `size` bytes. Only the entries the size
    // holds are read, whatever count the report claims; a report shorter
    // than its 1920-byte head gives the default results. Entries of other
    // types are skipped; a non-zero result is a pass.
    static ZTEvaluateResults from_report(const uint8_t* report, size_t size);
};

// The identifier text of a codec record at a catalogue index (-1: no index):
// 64 upper-case hexadecimal digits of the SHA-256 over the index, the
// record's five leading fields, its codec id (unless -1) and its name. The
// codec table stores it to find the encoder again after a restart.
// `record` is an 888- or 912-byte codec record; "" for nullptr.
std::string codec_entry_uuid(const void* record, int32_t index);
std::string codec_entry_uuid(const ZTAudioCodecDescriptor& record, int32_t index);
std::string codec_entry_uuid(const ZTVideoCodecDescriptor& record, int32_t index);

// The display name of a codec FourCC (first letter in the lowest byte):
// "AV1", "H.264", "H.265", "VP8", "VP9", "PCM", "OPUS", else "Invalid".
std::string codec_fourcc_display_name(uint32_t fourcc);

// Display names of a record's input FourCC and of its output FourCC (the
// codec an encoder produces).
std::string codec_input_display_name(const ZTAudioCodecDescriptor& record);
std::string codec_input_display_name(const ZTVideoCodecDescriptor& record);
std::string codec_output_display_name(const ZTAudioCodecDescriptor& record);
std::string codec_output_display_name(const ZTVideoCodecDescriptor& record);

// The name the catalogue gives a video codec record to show ("x264",
// "OpenH264", "VA-API"): its display-name field up to its first zero byte.
std::string codec_display_name(const ZTVideoCodecDescriptor& record);

// False when the record's two evaluated video modes are both complete and
// equal, true otherwise.
bool video_codec_descriptor_is_valid(const ZTVideoCodecDescriptor& record);
