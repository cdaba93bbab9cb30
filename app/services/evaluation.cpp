#include "services/evaluation.h"

#include <cstring>

#include "runtime/nethash.h"
#include "runtime/netxid.h"
#include "shell/base/text_utils.h"

namespace {

template <typename T>
T read_at(const uint8_t* report, size_t offset)
{
    T value;
    std::memcpy(&value, report + offset, sizeof value);
    return value;
}

} // namespace

ZTEvaluateResults ZTEvaluateResults::from_report(const uint8_t* report, size_t size)
{
    namespace at = evaluation_report;
    ZTEvaluateResults r;
    if (!report || size < at::entries)
        return r;
    r.audio_value_a = read_at<uint64_t>(report, at::audio_value_a);
    r.audio_value_b = read_at<uint64_t>(report, at::audio_value_b);
    r.audio_format = read_at<netaudio_format>(report, at::audio_format);
    r.video_value_a = read_at<uint64_t>(report, at::video_value_a);
    r.video_value_b = read_at<uint64_t>(report, at::video_value_b);
    r.video_mode = read_at<netvideo_mode>(report, at::video_mode);
    uint64_t* counts[] = {&r.audio_encoder_index, &r.audio_encoder_count, &r.audio_encoder_other,
                          &r.video_encoder_index, &r.video_encoder_count, &r.video_encoder_other};
    for (size_t i = 0; i < 6; ++i)
        *counts[i] = read_at<uint64_t>(report, at::counts + 8 * i);

    uint64_t claimed = read_at<uint64_t>(report, at::entry_count);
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
    if (!netxid_from_sha256(record, index, &id))
        return {};
    return bytes_to_hex(id.raw, sizeof id.raw);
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
    for (const auto& n : names)
        if (n.fourcc == fourcc)
            return n.name;
    return "Invalid";
}
